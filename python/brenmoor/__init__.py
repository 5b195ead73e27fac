"""A small serving layer: route collections mounted by path prefix, served by uvicorn.

Routes are declared with FastAPI's own markers; ``brenmoor run`` loads a router table
(a mapping from path prefix to ``APIRouter``) by its dotted path and serves it.
"""
from fastapi import APIRouter, Depends, Path, Query, UploadFile

from .app import create_app, load_table
