"""Request body limit: an oversized upload is refused with 413 before it is buffered."""
import asyncio
import json
import os

# Request bodies above this many bytes are refused.
UPLOAD_LIMIT_ENV = "TESSIVAR_MAX_UPLOAD_BYTES"
DEFAULT_MAX_UPLOAD_BYTES = 1 << 30
# After a 413 the connection is closed; until then, for at most this many seconds, what the
# client still sends is read and dropped. Closing a socket with unread bytes resets it, and
# a client that sends its whole body before reading would lose the answer to the reset.
CLOSE_LINGER = 2.0


def upload_limit_from_env() -> int:
    """The upload limit from TESSIVAR_MAX_UPLOAD_BYTES, or the default of 1 GiB."""
    text = os.environ.get(UPLOAD_LIMIT_ENV, "").strip()
    if not text:
        return DEFAULT_MAX_UPLOAD_BYTES
    return parse_byte_count(text, UPLOAD_LIMIT_ENV)


def parse_byte_count(text: str, what: str = "byte count") -> int:
    try:
        count = int(text)
    except ValueError:
        count = -1
    if count < 0:
        raise ValueError(f"{what} must be a whole number of bytes, got {text!r}")
    return count


class _TooLarge(Exception):
    pass


class UploadLimit:
    """ASGI middleware: a body whose declared length exceeds ``max_bytes`` gets 413 before
    the application runs; a body without a declared length is counted as it streams in
    and gets 413 as soon as it passes the limit, whatever the application was doing.
    The 413 closes the connection: the rest of the body is read and dropped only until the
    client stops sending or CLOSE_LINGER seconds have passed, so a client that sends it all
    before reading the answer still gets the 413."""

    def __init__(self, app, max_bytes: int):
        self.app = app
        self.max_bytes = max_bytes

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        declared = _content_length(scope)
        if declared is not None and declared > self.max_bytes:
            return await self._refuse(receive, send, declared)

        received = 0
        refused = False
        started = False

        async def counted_receive():
            nonlocal received, refused
            message = await receive()
            if message["type"] == "http.request":
                received += len(message.get("body", b""))
                if received > self.max_bytes:
                    refused = True
                    raise _TooLarge
            return message

        async def guarded_send(message):
            nonlocal started
            if refused:
                return  # whatever the application makes of the cut body is dropped
            started = started or message["type"] == "http.response.start"
            await send(message)

        try:
            await self.app(scope, counted_receive, guarded_send)
        except Exception:
            if not refused:
                raise
        if refused and not started:
            await self._refuse(receive, send, None)

    async def _refuse(self, receive, send, declared):
        size = f"of {declared} bytes " if declared is not None else ""
        body = json.dumps(
            {"detail": f"request body {size}exceeds the upload limit of {self.max_bytes} bytes"}
        ).encode()
        await answer_and_close(receive, send, 413, [
            (b"content-type", b"application/json"),
            (b"content-length", str(len(body)).encode()),
        ], body)


async def answer_and_close(receive, send, status: int, headers: list, body: bytes):
    """Sends a whole answer that closes the connection. The answer is whole once its declared
    length is sent; its end, which closes the connection, waits while the rest of the
    request's body is dropped (at most CLOSE_LINGER seconds), so a client that sends its whole
    body before reading still gets the answer."""
    await send({"type": "http.response.start", "status": status,
                "headers": [*headers, (b"connection", b"close")]})
    await send({"type": "http.response.body", "body": body, "more_body": True})
    await _drop_rest(receive)
    await send({"type": "http.response.body", "body": b""})


async def _drop_rest(receive):
    """Reads and drops the request's body until it ends, the client leaves, or CLOSE_LINGER
    seconds have passed."""
    try:
        async with asyncio.timeout(CLOSE_LINGER):
            while True:
                message = await receive()
                if message["type"] != "http.request" or not message.get("more_body", False):
                    return
    except TimeoutError:
        pass


def _content_length(scope):
    for name, value in scope["headers"]:
        if name == b"content-length":
            try:
                return int(value)
            except ValueError:
                return None
    return None
