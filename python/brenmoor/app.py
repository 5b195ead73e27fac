import importlib
from collections.abc import Mapping

from fastapi import APIRouter, FastAPI


def load_table(path: str) -> Mapping:
    """Loads a router table given as "package.module.ATTR"."""
    module_name, sep, attr = path.rpartition(".")
    if not sep or not module_name or not attr:
        raise ValueError(f"router table must be given as module.ATTR, got {path!r}")
    table = getattr(importlib.import_module(module_name), attr)
    if not isinstance(table, Mapping):
        raise TypeError(f"{path} is not a mapping from path prefix to APIRouter")
    return table


def create_app(table: Mapping | str) -> FastAPI:
    """An application serving every router of ``table`` under its prefix."""
    if isinstance(table, str):
        table = load_table(table)
    app = FastAPI()
    for prefix, router in table.items():
        if not isinstance(router, APIRouter):
            raise TypeError(f"router table entry {prefix!r} is not an APIRouter")
        app.include_router(router, prefix=prefix)
    return app
