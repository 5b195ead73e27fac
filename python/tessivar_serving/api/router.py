from brenmoor.shutdown import on_graceful_timeout
from tessivar import _admission, _budget
from tessivar._offload import cancel_running
from tessivar._parallel import check_thread_setting
from tessivar_serving.api.demo.demo import router as demo_router
from tessivar_serving.api.qubit.orrelv2 import router as orrel_router

TASKS_NAME = "tasks"
TAGS = ["defined_tasks"]

# When a stopping server's graceful timeout passes, the files still being analysed end with
# their failure entries, and their requests are answered.
on_graceful_timeout(cancel_running)

ROUTERS = {
    "/demo": demo_router,
    "/orrel": orrel_router,
}


# Options of ``brenmoor run`` for the budgets of the analysis and the requests analysed at once,
# each put in its environment variable for every server process.
OPTIONS = {**_budget.OPTIONS, **_admission.OPTIONS}


def check_settings(report):
    """Called by ``brenmoor run`` before the service starts: an unusable TESSIVAR_THREADS,
    budget or request count stops the start through ``report`` rather than fail every file
    later."""
    check_thread_setting(report)
    _budget.check_settings(report)
    _admission.check_settings(report)
