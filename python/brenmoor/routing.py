"""Routes that send plain JSON answers as bytes written in one walk.

FastAPI's generic answer path first rebuilds the returned value with ``jsonable_encoder``,
then encodes it with ``json.dumps``. For an answer made only of dicts with string keys, lists,
tuples, strings, numbers, booleans and None, those two steps give the bytes of
``json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))``; the routes
here write exactly those bytes in one walk of the value and send them as the answer's body.
Any other answer (another type, a NaN, a response object) takes the generic path unchanged.

Parts written beforehand. A part of the answer may offer its JSON bytes: an object whose type
defines ``__json_bytes__(self)``, returning the bytes that ``json.dumps`` with the settings
above writes for the part as it stands (or a list of bytes objects that make them one after
another), or None where it cannot give them. The walk puts the offered bytes in the part's
place; a None sends the whole answer down the generic path, which encodes the part as the dict
or list it is. Whoever builds such a part keeps its bytes and knows when they still hold; this
module knows nothing of how they were written.

A written answer is sent a slice of at most SEND_SLICE bytes at a time, small pieces joined
into one slice and large ones cut, the event loop serving other connections between slices. Once it
has left, the value it was written from is let go on a worker thread a container at a time
(a part may say what it holds through ``__let_go__(self)``, which returns those objects and
drops its own references to them), so that freeing a large answer never holds up the loop.
"""

import asyncio
import dataclasses
import functools
import inspect
import json
import sys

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
# Bytes of a written answer handed to the connection at a time.
SEND_SLICE = 1 << 20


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
        if type(body) is list:
            out.extend(body)
        else:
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


def written_json(value):
    """The answer's body as a list of bytes pieces, or None where the generic path must encode
    the value."""
    out = []
    try:
        _write(value, out, 0)
    except (_Generic, ValueError):  # a NaN, an unencodable string, an integer too long
        return None
    return out


def encoded_json(value):
    """The answer's body, or None where the generic path must encode the value."""
    pieces = written_json(value)
    return None if pieces is None else b"".join(pieces)


class _WrittenAnswer(Response):
    """An answer sent as bytes written beforehand, piece by piece. It holds what they were
    written from until they have left, then lets it go on a worker thread (``_let_go``)."""

    media_type = JSONResponse.media_type

    def __init__(self, pieces, written_from):
        self.pieces = pieces
        length = sum(len(piece) for piece in pieces)
        super().__init__(content=None, headers={"content-length": str(length)})
        self.written_from = written_from

    async def __call__(self, scope, receive, send):
        await send({"type": "http.response.start", "status": self.status_code,
                    "headers": self.raw_headers})
        pieces, self.pieces = self.pieces, None
        slices = _slices(pieces)
        for body in slices:
            await send({"type": "http.response.body", "body": body, "more_body": True})
            await asyncio.sleep(0)  # other connections' turn
        await send({"type": "http.response.body", "body": b""})
        held = [self.written_from, pieces]
        self.written_from = pieces = slices = body = None
        try:
            asyncio.get_running_loop().run_in_executor(None, _let_go, held)
        except RuntimeError:
            # No thread could be started: the walk waits in the pool's queue for the next
            # thread, and the answer, sent already, stands.
            pass
        if self.background is not None:
            await self.background()


def _slices(pieces, size=SEND_SLICE):
    """The pieces' bytes in slices of at most ``size`` bytes, each as full as the pieces allow:
    small pieces joined (one send each would cost more than its bytes), large ones cut."""
    batch, held = [], 0
    for piece in pieces:
        if held + len(piece) > size:
            view = memoryview(piece)
            cut = size - held
            yield b"".join([*batch, view[:cut]])
            while len(view) - cut >= size:
                yield view[cut:cut + size]
                cut += size
            batch, held = [view[cut:]], len(view) - cut  # the tail, under a slice
        else:
            batch.append(piece)
            held += len(piece)
    if held:
        yield b"".join(batch)


def _let_go(held):
    """Drops what ``held`` (a list) alone holds a container at a time: dicts, lists and tuples
    no one else refers to are emptied before they are freed, so that no one free takes long
    while holding the GIL. A list whose first item is no container is freed whole."""
    stack = held
    while stack:
        value = stack.pop()
        # Referred to only by ``value`` and the call's argument: this walk's alone.
        if sys.getrefcount(value) > 2:
            continue
        let_go = getattr(type(value), "__let_go__", None)
        if let_go is not None:
            stack.extend(let_go(value))
        elif isinstance(value, dict):
            stack.extend(value.values())
            value.clear()
        elif isinstance(value, (list, tuple)):
            if value and isinstance(value[0], (dict, list, tuple)):
                stack.extend(value)
                if isinstance(value, list):
                    value.clear()


def _answering(call):
    @functools.wraps(call)
    async def answer(**values):
        value = await call(**values)
        if isinstance(value, Response):
            return value
        pieces = written_json(value)
        if pieces is None:
            return value
        return _WrittenAnswer(pieces, value)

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
