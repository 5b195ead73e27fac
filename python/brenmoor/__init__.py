"""A small serving layer: route collections mounted by path prefix, served by uvicorn.

Routes are declared with FastAPI's own markers; ``brenmoor run`` loads a router table
(a mapping from path prefix to ``APIRouter``) by its dotted path and serves it. Its
``APIRouter`` sends answers made of plain JSON values as bytes written in one walk.
"""
from fastapi import Depends, Path, Query, UploadFile

from .routing import APIRouter

from .app import create_app, load_table
