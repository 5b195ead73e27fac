"""Routes that send plain JSON answers as bytes written in one walk.

FastAPI's generic answer path first rebuilds the returned value with ``jsonable_encoder``,
then encodes it with ``json.dumps``. For an answer made only of dicts with string keys, lists,
tuples, strings, numbers, booleans and None, those two steps give the bytes of
``json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))``; the routes
here write exactly those bytes in one walk of the value and send them as the answer's body.
Any other answer (another type, a NaN, a response object) takes the generic path unchanged.

Parts written beforehand. A part of the answer may offer its JSON bytes: an object whose type
defines ``__json_bytes__(self)``, returning the bytes that ``json.dumps`` with the settings
above writes for the part as it stands, or None where it cannot give them. The walk puts the
offered bytes in the part's place; a None sends the whole answer down the generic path, which
encodes the part as the dict or list it is. Whoever builds such a part keeps its bytes and
knows when they still hold; this module knows nothing of how they were written.
"""

import dataclasses
import functools
import inspect
import json

import fastapi
import fastapi.routing
from fastapi.datastructures import DefaultPlaceholder
from fastapi.responses import JSONResponse
from starlette.responses import Response

_dumps = functools.partial(json.dumps, ensure_ascii=False, allow_nan=False, separators=(",", ":"))

# Values written as they are; everything else but dicts, lists and tuples is the generic
# path's. Float subclasses (NumPy's float64) write as floats on both paths.
_LEAVES = (str, int, bool, type(None))
# Deeper answers are left to the generic path, which reports self-containing values.
_MAX_DEPTH = 256


class _Generic(Exception):
    """The answer needs the generic path."""


def _write(value, out, depth):
    if depth > _MAX_DEPTH:
        raise _Generic
    offer = getattr(type(value), "__json_bytes__", None)
    if offer is not None:
        body = offer(value)
        if body is None:
            raise _Generic
        out.append(body)
    elif type(value) is dict:
        out.append(b"{")
        for i, (key, item) in enumerate(value.items()):
            if type(key) is not str:
                raise _Generic
            out.append(b'%s%s:' % (b"," if i else b"", _dumps(key).encode()))
            _write(item, out, depth + 1)
        out.append(b"}")
    elif type(value) is list or type(value) is tuple:
        if all(type(item) in _LEAVES or isinstance(item, float) for item in value):
            out.append(_dumps(value).encode())  # the leaves of a row in one call
            return
        out.append(b"[")
        for i, item in enumerate(value):
            if i:
                out.append(b",")
            _write(item, out, depth + 1)
        out.append(b"]")
    elif type(value) in _LEAVES or isinstance(value, float):
        out.append(_dumps(value).encode())
    else:
        raise _Generic


def encoded_json(value):
    """The answer's body, or None where the generic path must encode the value."""
    out = []
    try:
        _write(value, out, 0)
    except (_Generic, ValueError):  # a NaN, an unencodable string, an integer too long
        return None
    return b"".join(out)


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
        value = await call(**values)
        if isinstance(value, Response):
            return value
        body = encoded_json(value)
        if body is None:
            return value
        return _WrittenAnswer(body, value)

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
