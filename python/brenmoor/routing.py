"""Routes that send plain JSON answers as bytes written in one walk.

FastAPI's generic answer path first rebuilds the returned value with ``jsonable_encoder``,
then encodes it with ``json.dumps``. For an answer made only of dicts, lists, tuples,
strings, numbers, booleans and None, those two steps give the bytes of
``json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))``; the routes
here write exactly those bytes in one walk of the value and send them as the answer's body.
Any other answer (another type, a NaN, a response object) takes the generic path unchanged.
"""

import dataclasses
import functools
import inspect

import fastapi
import fastapi.routing
from fastapi.datastructures import DefaultPlaceholder
from fastapi.responses import JSONResponse
from starlette.responses import Response

_json_bytes = None


def encoded_json(value):
    """The answer's body, or None where the generic path must encode the value."""
    global _json_bytes
    if _json_bytes is None:
        try:
            from tessivar._core.text import json_bytes
        except ImportError:
            def json_bytes(value):
                return None
        _json_bytes = json_bytes
    return _json_bytes(value)


def _answering(call):
    @functools.wraps(call)
    async def answer(**values):
        value = await call(**values)
        if isinstance(value, Response):
            return value
        body = encoded_json(value)
        if body is None:
            return value
        return Response(content=body, media_type=JSONResponse.media_type)

    return answer


def _takes_plain_answers(route, dependant):
    """A route whose answer is the returned value alone: an async endpoint, no response model,
    status code or response class of its own, no response object handed to the endpoint."""
    return (
        dependant is not None
        and dependant.call is not None
        and inspect.iscoroutinefunction(dependant.call)
        and dependant.response_param_name is None
        and getattr(route, "response_field", None) is None
        and getattr(route, "status_code", None) is None
        and isinstance(getattr(route, "response_class", None), DefaultPlaceholder)
        and not getattr(route, "is_sse_stream", False)
        and not getattr(route, "is_json_stream", False)
        and getattr(route, "stream_item_type", None) is None
    )


class APIRoute(fastapi.routing.APIRoute):
    """An APIRoute whose plain JSON answers skip the generic rebuild of the value."""

    def get_route_handler(self):
        # An included route builds its handler from its inclusion's copy of the route state.
        context_var = getattr(fastapi.routing, "_effective_route_context_var", None)
        context = context_var.get() if context_var is not None else None
        route = context if context is not None and context.original_route is self else self
        dependant = getattr(route, "dependant", None)
        if not _takes_plain_answers(route, dependant):
            return super().get_route_handler()
        route.dependant = dataclasses.replace(dependant, call=_answering(dependant.call))
        try:
            return super().get_route_handler()
        finally:
            route.dependant = dependant


class APIRouter(fastapi.APIRouter):
    """FastAPI's APIRouter with routes of the class above."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("route_class", APIRoute)
        super().__init__(*args, **kwargs)
