from tessivar_serving.api.demo.demo import router as demo_router
from tessivar_serving.api.qubit.orrelv2 import router as orrel_router

TASKS_NAME = "tasks"
TAGS = ["defined_tasks"]

ROUTERS = {
    "/demo": demo_router,
    "/orrel": orrel_router,
}
