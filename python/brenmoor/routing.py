"""Routes that send plain JSON answers as bytes written in one walk.

FastAPI's generic answer path first rebuilds the returned value with ``jsonable_encoder``,
then encodes it with ``json.dumps``. For an answer made only of dicts, lists, tuples,
strings, numbers, booleans and None, those two steps give the bytes of
``json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))``; the routes
here write exactly those bytes in one walk of the value and send them as the answer's body.
Any other answer (another type, a NaN, a response object) takes the generic path unchanged.

While a route runs, code it calls may hand over the bytes it already wrote for a part of the
answer (``encoded_as``); the walk then copies those bytes wherever that very part still holds
what it held then, checked against a snapshot of the part taken at that moment.
"""

import contextvars
import dataclasses
import functools
import inspect

import fastapi
import fastapi.routing
from fastapi.datastructures import DefaultPlaceholder
from fastapi.responses import JSONResponse
from starlette.responses import Response

_text = None

# The parts of the answer being built whose bytes are known: id -> (part, bytes, copy).
_known_parts = contextvars.ContextVar("brenmoor_known_parts", default=None)


def _core_text():
    global _text
    if _text is None:
        try:
            from tessivar._core import text
        except ImportError:
            text = False
        _text = text
    return _text


def encoded_json(value, known=None):
    """The answer's body, or None where the generic path must encode the value."""
    text = _core_text()
    return text.json_bytes(value, known) if text else None


def encoded_as(part, body):
    """Tells the route being answered that the dict or list ``part`` is written as ``body`` as
    it stands now: its JSON bytes, as ``encoded_json`` writes them, or the ``WrittenJson`` that
    ``tessivar._core.text.record_texts`` gave for it (its bytes and what it held). Outside a
    route, or for anything else, nothing happens."""
    known = _known_parts.get()
    text = _core_text()
    if known is None or not text or type(part) not in (dict, list):
        return
    written = text.written(part, body) if isinstance(body, bytes) else body
    if isinstance(written, text.WrittenJson):
        known[id(part)] = (part, written)


class _WrittenAnswer(Response):
    """An answer sent as bytes written beforehand. It holds what they were written from until
    it is itself let go, after it is sent: freeing the values of a large answer takes a while,
    better spent once the answer has left."""

    media_type = JSONResponse.media_type

    def __init__(self, body, written_from):
        super().__init__(content=body)
        self.written_from = written_from


def _answering(call):
    @functools.wraps(call)
    async def answer(**values):
        known = {}
        token = _known_parts.set(known)
        try:
            value = await call(**values)
        finally:
            _known_parts.reset(token)
        if isinstance(value, Response):
            return value
        body = encoded_json(value, known)
        if body is None:
            return value
        return _WrittenAnswer(body, (value, known))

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
