import json
import subprocess
import sys
import textwrap

import pytest


def in_fresh_interpreter(code):
    """Runs ``code`` in a new interpreter (nothing preloaded) and returns what it
    prints as JSON."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


LOADED = """
import json, sys
import {target}
names = ["tessivar.pipeline", "tessivar.task", "tessivar.task.base.base",
         "tessivar.task.base.debug_utils", "tessivar.fit", "tessivar.cli", "tessivar.utils",
         "tessivar_serving.api.router", "starlette.datastructures"]
print(json.dumps({{n: n in sys.modules for n in names}}))
"""


@pytest.mark.parametrize("target, loaded, not_loaded", [
    ("tessivar", ["tessivar.pipeline"],
     ["tessivar.task", "tessivar.fit", "tessivar.cli", "tessivar.utils"]),
    ("tessivar.task", ["tessivar.pipeline", "tessivar.task.base.base"],
     ["tessivar.task.base.debug_utils", "tessivar.fit", "tessivar.cli"]),
    ("tessivar.cli", ["tessivar.pipeline"], ["tessivar.task", "tessivar_serving.api.router"]),
])
def test_what_each_import_loads(target, loaded, not_loaded):
    state = in_fresh_interpreter(LOADED.format(target=target))
    assert all(state[n] for n in loaded), state
    assert not any(state[n] for n in not_loaded), state


def test_reexports_are_the_defining_objects():
    state = in_fresh_interpreter("""
        import json
        import tessivar, tessivar.pipeline, tessivar.task, tessivar.task.base
        import tessivar.task.base.base, tessivar.cli, brenmoor.cli
        class P(tessivar.task.BaseAnalysis):
            pass
        print(json.dumps([
            tessivar.process_pipeline is tessivar.pipeline.process_pipeline,
            tessivar.task.BaseAnalysis is tessivar.task.base.BaseAnalysis
                is tessivar.task.base.base.BaseAnalysis,
            issubclass(P, tessivar.task.base.base.BaseAnalysis),
            tessivar.cli.orrel_main is brenmoor.cli.main,
        ]))
    """)
    assert state == [True] * 4


def test_placeholders_bind_nothing():
    state = in_fresh_interpreter("""
        import json
        import tessivar.client, tessivar.utils
        own = lambda m: sorted(n for n in vars(m) if not n.startswith("__"))
        try:
            from tessivar.client import anything
            refused = False
        except ImportError:
            refused = True
        print(json.dumps([own(tessivar.client), own(tessivar.utils), refused]))
    """)
    assert state == [[], [], True]


def test_library_and_service_load_without_cvxpy():
    # A finder that refuses cvxpy stands in for an installation without it.
    state = in_fresh_interpreter("""
        import json, sys
        class NoCvxpy:
            def find_spec(self, name, path=None, target=None):
                if name == "cvxpy" or name.startswith("cvxpy."):
                    raise ImportError("no cvxpy here")
        sys.meta_path.insert(0, NoCvxpy())
        import tessivar.task, tessivar_serving.api.router
        print(json.dumps(list(tessivar_serving.api.router.ROUTERS)))
    """)
    assert state == ["/demo", "/orrel"]
