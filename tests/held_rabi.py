"""The task service's own router table, in a server whose Rabi analyses last as long as a test
wants: each one writes ``started`` into the server's working directory, then analyses its file
again and again until a file ``release`` appears there (or two minutes pass, so that a failed
test does not hold the server), and answers as usual."""
import time
from pathlib import Path

from tessivar.task.rabi import RabiFitPipeline
# The table the server loads, with its options.
from tessivar_serving.api.router import ROUTERS, OPTIONS, check_settings  # noqa: F401

_analyse = RabiFitPipeline.run


def _held(self, *args, **kwargs):
    Path("started").touch()
    deadline = time.monotonic() + 120
    while True:
        result = _analyse(self, *args, **kwargs)
        if Path("release").exists() or time.monotonic() > deadline:
            return result


RabiFitPipeline.run = _held
