"""The task service's own router table, in a server whose Rabi analyses hold their file as long
as a test wants while costing no processor: each one writes ``started`` into the server's
working directory, then sleeps until a file ``release`` appears there (or two minutes pass, so
that a failed test does not hold the server), and answers as usual."""
import time
from pathlib import Path

from tessivar.task.rabi import RabiFitPipeline
# The table the server loads, with its options.
from tessivar_serving.api.router import ROUTERS, OPTIONS, check_settings  # noqa: F401

_analyse = RabiFitPipeline.run


def _slept(self, *args, **kwargs):
    Path("started").touch()
    deadline = time.monotonic() + 120
    while not Path("release").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    return _analyse(self, *args, **kwargs)


RabiFitPipeline.run = _slept
