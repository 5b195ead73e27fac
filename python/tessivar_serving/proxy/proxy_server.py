"""Forwarding proxy: checks a bearer key, keeps a copy of uploaded files, relays requests.

    PROXY_API_KEY=... PROXY_CONFIG_FILE=config/proxy_config.json \\
        python -m tessivar_serving.proxy.proxy_server

Serves every path and method on 0.0.0.0:9801 (``--host``, ``--port``), behind the same
connection guards as the task service (``--help`` lists them). A request must carry
"Authorization: Bearer <key>". Its target is the first entry of the target table whose key
is a leading run of whole segments of the request path ("default" when none is); the full
path is appended to that entry's base URL. Uploaded files of the target's form field are
copied to tmp/received_data/<date>/<path segments>/<random id>/ before the request is sent on,
while the store holds less than ``PROXY_MAX_CAPTURE_BYTES``; a name too long for the file
system is cut, with a short hash of the whole name. The caller's address is appended to the
request's X-Forwarded-For, as front servers do, so that the target can tell its callers apart
(by what the proxy vouches for, never by what a caller wrote). A call whose caller disconnects is
cancelled and its upstream connection closed; a target that fails answers 502, one that times
out 504.

Settings come from a JSON file (``PROXY_CONFIG_FILE``, default ./config/proxy_config.json)
and the environment: the two tables take the file first, the key, the capture switch and
the body limit (``PROXY_MAX_UPLOAD_BYTES``, default 1 GiB) and the capture store's limit
(``PROXY_MAX_CAPTURE_BYTES``, default 100 GiB) take the environment first. A setting that
cannot be read (a table that is not a JSON object of strings, a switch or a byte count that
is not one) stops the start-up. A missing key or target table does not: the proxy starts and
fails closed (without a key every request is answered 401, without targets every keyed one
404 "No target for this path"), and one warning line at start names what is missing.

One upstream client serves every request while the proxy runs; a request body is held once,
and sent on in pieces.
"""
import argparse
import asyncio
import contextlib
import datetime
import hashlib
import hmac
import json
import logging
import os
import tempfile
import time
import uuid
from http.cookiejar import CookieJar, DefaultCookiePolicy
from typing import NamedTuple
from urllib.parse import quote, unquote_to_bytes

import httpx
import uvicorn
from brenmoor.cli import add_connection_options, connection_settings
from brenmoor.limits import answer_and_close
from brenmoor.printable import printable
from fastapi import FastAPI, HTTPException, Request, Response
from fastapi.responses import JSONResponse
from starlette.datastructures import UploadFile

DEFAULT_CONFIG_FILE = "./config/proxy_config.json"
CAPTURE_ROOT = "tmp/received_data"
DEFAULT_FILE_KEY = "files"
UPSTREAM_TIMEOUT = 3600
DEFAULT_MAX_UPLOAD_BYTES = 1 << 30
# The most bytes of uploaded files the capture store keeps, all days together.
DEFAULT_MAX_CAPTURE_BYTES = 100 << 30
# Idle upstream connections are dropped well before a task service closes them (its
# keep-alive timeout is 5 s), so a request is not sent on a connection being closed.
UPSTREAM_KEEPALIVE_EXPIRY = 2.0
# A body is sent on, and an upload copied, in pieces of this size.
PIECE = 1 << 20
# Request path segments beyond this many share the last folder of a capture, so that a path
# cannot nest folders without bound.
MAX_CAPTURE_DEPTH = 16
# Bytes of one file name, and of one capture folder: sixteen folders, the date, the request's
# folder and a file name stay within the 4,096 bytes of a path.
NAME_MAX = 255
FOLDER_NAME_MAX = 200
# A name cut to fit ends in "~" and this many hex digits of a hash of the whole name, so that
# names that differ only past the cut stay apart.
NAME_HASH_DIGITS = 12
# A file name keeps an extension of at most this many bytes when it is cut.
EXTENSION_MAX = 16
# When a capture would pass the store's limit, the store is counted afresh (captures may
# have been removed meanwhile), at most once in this many seconds.
RECOUNT_INTERVAL = 60.0
# An abandoned call whose new upstream connection is made, its request not yet begun on it,
# is cancelled once the request begins (a moment later), or after this many seconds.
BEGIN_WAIT = 1.0
METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"]

# Headers that describe one connection, not the message; never passed on in either direction.
HOP_BY_HOP = frozenset({"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade"})
# The upstream client writes Host and Content-Length itself; the proxy's key stays here;
# X-Forwarded-For is written anew, the caller's address appended.
NOT_FORWARDED = frozenset({"host", "content-length", "authorization", "x-forwarded-for"})
# The client has undone the content encoding and the length is that of the decoded body;
# the proxy's server writes its own Date and Server.
NOT_RELAYED = frozenset({"content-length", "content-encoding", "date", "server"})
# Characters a path segment may hold unescaped (RFC 3986 pchar, beyond the unreserved ones).
SEGMENT_SAFE = "!$&'()*+,;=:@"
BOOLEAN_WORDS = {"true": True, "1": True, "yes": True, "on": True,
                 "false": False, "0": False, "no": False, "off": False}


class ConfigError(ValueError):
    """A setting the proxy cannot run with."""


class Settings(NamedTuple):
    target_urls: dict | None
    api_key: str | None
    save_files: bool
    target_file_keys: dict | None
    max_upload_bytes: int = DEFAULT_MAX_UPLOAD_BYTES
    max_capture_bytes: int = DEFAULT_MAX_CAPTURE_BYTES


# ---------------------------------------------------------------------------- settings

def _env(environ, name):
    """The variable's text, or None when it is absent or empty."""
    return environ.get(name) or None


def config_file_path(environ) -> str:
    return environ.get("PROXY_CONFIG_FILE", DEFAULT_CONFIG_FILE)


def load_config_from_file(config_file_path):
    """The file's JSON content; None when there is no file or it cannot be read."""
    if not os.path.exists(config_file_path):
        return None
    try:
        with open(config_file_path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        logger.warning(f"Failed to load config from {config_file_path}: {e}")
        return None


def _table(file, environ, name):
    """A table of strings: the file's member (even null) first, then the environment's JSON."""
    if name in file:
        table = file[name]
    elif (text := _env(environ, name)) is not None:
        try:
            table = json.loads(text)
        except ValueError as e:
            raise ConfigError(f"{name} is not valid JSON: {e}") from e
    else:
        return None
    if table is None:
        return None
    if not isinstance(table, dict) or not all(isinstance(v, str) for v in table.values()):
        raise ConfigError(f"{name} must be a JSON object whose values are strings")
    return table


def _boolean(value, name) -> bool:
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    if isinstance(value, str) and value.strip().lower() in BOOLEAN_WORDS:
        return BOOLEAN_WORDS[value.strip().lower()]
    raise ConfigError(f"{name} must be true/false, 1/0, yes/no or on/off, not {value!r}")


def _api_key(file, environ):
    key = _env(environ, "PROXY_API_KEY")
    if key is None:
        key = file.get("API_KEY")
    if key is not None and not isinstance(key, str):
        raise ConfigError("API_KEY must be a string")  # never echo a secret
    return key


def _save_files(file, environ) -> bool:
    text = _env(environ, "SAVE_FILES")
    if text is not None:
        return _boolean(text, "SAVE_FILES")
    value = file.get("SAVE_FILES")
    return True if value is None else _boolean(value, "SAVE_FILES")


def _byte_count(file, environ, name, default) -> int:
    value = _env(environ, name)
    if value is None:
        value = file.get(name)
    if value is None:
        return default
    text = str(value).strip()
    if isinstance(value, bool) or not text.isdigit():
        raise ConfigError(f"{name} must be a whole number of bytes, not {value!r}")
    return int(text)


def read_settings(file_configs, environ) -> Settings:
    """The proxy's settings from the configuration file's content and the environment."""
    if file_configs and not isinstance(file_configs, dict):
        raise ConfigError("the configuration file must hold a JSON object, "
                          f"not {type(file_configs).__name__}")
    file = file_configs or {}
    return Settings(
        target_urls=_table(file, environ, "TARGET_URLS"),
        api_key=_api_key(file, environ),
        save_files=_save_files(file, environ),
        target_file_keys=_table(file, environ, "TARGET_FILE_KEYS"),
        max_upload_bytes=_byte_count(file, environ, "PROXY_MAX_UPLOAD_BYTES",
                                     DEFAULT_MAX_UPLOAD_BYTES),
        max_capture_bytes=_byte_count(file, environ, "PROXY_MAX_CAPTURE_BYTES",
                                      DEFAULT_MAX_CAPTURE_BYTES),
    )


def missing_settings(settings: Settings, config_path: str) -> str | None:
    """The start-up warning that names what the proxy lacks to forward anything, or None.
    Without a key every request is refused, without targets every keyed one: it fails closed."""
    missing = []
    if not settings.api_key:
        missing.append("no key (PROXY_API_KEY, or API_KEY in the configuration file): "
                       "every request is answered 401")
    if not settings.target_urls:
        missing.append("no targets (TARGET_URLS in the configuration file or the environment): "
                       "every keyed request is answered 404")
    if not missing:
        return None
    if config_path and not os.path.exists(config_path):
        missing.append(f"no configuration file at {config_path}")
    return "Proxy settings missing: " + "; ".join(missing)


# ---------------------------------------------------------------------------- forwarding

def authorized(header) -> bool:
    """Whether the Authorization header is "Bearer " and the key, compared in constant time."""
    if not API_KEY or header is None:
        return False
    return hmac.compare_digest(header.encode("latin-1"), b"Bearer " + API_KEY.encode("utf-8"))


def path_segments(raw_path: bytes) -> list:
    """The decoded segments of a request path (after its leading "/").

    Refuses what could make the target resolve the path outside the chosen prefix: "." and
    ".." segments, and a "/", "?" or "#" that was escaped inside a segment."""
    raw = raw_path.split(b"?", 1)[0]
    raw = raw[1:] if raw.startswith(b"/") else raw
    segments = [unquote_to_bytes(s) for s in raw.split(b"/")] if raw else []
    for segment in segments:
        if segment in (b".", b"..") or any(c in segment for c in b"/?#"):
            raise HTTPException(400, "Invalid path")
    return segments


def choose_target(names: list, table: dict):
    """The first table key whose segments lead the path's segments, else "default", else None."""
    for key in table:
        wanted = [s for s in key.split("/") if s]
        if names[:len(wanted)] == wanted:
            return key
    return "default" if "default" in table else None


def _connection_listed(raw_headers) -> set:
    """Names that the Connection header marks as belonging to this connection only."""
    return {token.strip().lower()
            for name, value in raw_headers if name.lower() == b"connection"
            for token in value.decode("latin-1").split(",") if token.strip()}


def _end_to_end(name: str, listed: set) -> bool:
    return name not in HOP_BY_HOP and not name.startswith("proxy-") and name not in listed


def forwarded_for(raw_headers, caller) -> bytes:
    """The X-Forwarded-For the target gets: what the caller sent (every line, in order), which
    the proxy cannot vouch for, then the caller's own address, which it can."""
    sent = [value.strip() for name, value in raw_headers
            if name.lower() == b"x-forwarded-for" and value.strip()]
    return b", ".join([*sent, caller.encode("latin-1")])


def upstream_headers(raw_headers, caller=None) -> dict:
    """Request headers for the target: end-to-end ones only, the last value of a repeated one;
    X-Forwarded-For ends with ``caller``, the address the request came from."""
    listed = _connection_listed(raw_headers)
    headers = {}
    for name, value in raw_headers:
        name = name.decode("latin-1").lower()
        if name not in NOT_FORWARDED and _end_to_end(name, listed):
            headers[name] = value
    if caller is not None:
        headers["x-forwarded-for"] = forwarded_for(raw_headers, caller)
    return headers


def relayed(response: httpx.Response) -> Response:
    """The caller's answer: the target's status, decoded body and end-to-end headers.
    A repeated header keeps its separate lines (Set-Cookie cannot be joined)."""
    answer = Response(content=response.content, status_code=response.status_code)
    raw = response.headers.raw
    listed = _connection_listed(raw)
    for name, value in raw:
        name = name.lower()
        text = name.decode("latin-1")
        if text not in NOT_RELAYED and _end_to_end(text, listed):
            answer.raw_headers.append((name, value))
    return answer


class _TooLarge(Exception):
    pass


async def read_body(request: Request, limit: int) -> bytearray:
    """The whole request body, gathered in place; _TooLarge, before more is read, once it
    is known to pass ``limit`` bytes (by its declared length, or as it arrives)."""
    declared = request.headers.get("content-length", "")
    if declared.isdigit() and int(declared) > limit:
        raise _TooLarge
    body = bytearray()
    async for piece in request.stream():
        if len(body) + len(piece) > limit:
            raise _TooLarge
        body += piece
    return body


class Refusal(JSONResponse):
    """An error answer that closes the connection, after dropping what the client still
    sends of its body for a little while."""

    def __init__(self, status_code: int, detail: str):
        super().__init__({"detail": detail}, status_code)

    async def __call__(self, scope, receive, send):
        await answer_and_close(receive, send, self.status_code, self.raw_headers, self.body)


def pieces(content):
    """``content`` as bytes of at most PIECE bytes each."""
    view = memoryview(content)
    for start in range(0, len(view), PIECE):
        yield bytes(view[start:start + PIECE])


async def _pieces(content):
    for piece in pieces(content):
        yield piece


def upstream_body(content, headers: dict):
    """What the upstream client sends: a body in pieces under its whole length, so that no
    layer below joins a copy of it."""
    if not content:
        return b""
    headers["content-length"] = str(len(content))
    return _pieces(content)


async def _disconnected(receive):
    """Returns once the caller has gone (its body has been read whole before)."""
    while (await receive())["type"] != "http.disconnect":
        pass


class NewConnection:
    """Follows one exchange through the upstream client's trace events (its ``trace``
    extension). ``made`` is set while a connection this exchange opened is ready and its
    request has not begun on it: a cancel in that moment leaves the connection in the
    client's pool, open, and never used or closed. ``stream`` is that connection, or the one
    whose TLS handshake is under way."""

    def __init__(self):
        self.stream = None
        self.made = False
        self.begun = asyncio.Event()

    async def __call__(self, event: str, info: dict):
        if event in ("connection.connect_tcp.complete", "connection.start_tls.complete"):
            self.stream, self.made = info["return_value"], True
        elif event == "connection.start_tls.started":
            self.made = False
        elif self.made:
            self.made = False
            self.begun.set()

    async def cancel(self, call: asyncio.Future):
        """Cancels ``call`` and waits for it; a connection it made but had not begun to use
        is let begin first (the client closes it then), or is closed here."""
        if self.made:
            begun = asyncio.ensure_future(self.begun.wait())
            await asyncio.wait({call, begun}, timeout=BEGIN_WAIT,
                               return_when=asyncio.FIRST_COMPLETED)
            begun.cancel()
        unused = self.stream if self.stream is not None and not self.begun.is_set() else None
        call.cancel()
        await asyncio.wait({call})
        if unused is not None and call.cancelled():
            await unused.aclose()


async def unless_abandoned(request: Request, exchange, connection: NewConnection):
    """What awaiting ``exchange`` gives, or None when the caller disconnects first: the
    exchange is then cancelled, which closes its upstream connection, and so a target
    stops working for a caller that is gone."""
    call = asyncio.ensure_future(exchange)
    left = asyncio.ensure_future(_disconnected(request.receive))
    try:
        await asyncio.wait({call, left}, return_when=asyncio.FIRST_COMPLETED)
    finally:
        left.cancel()
        if not call.done():
            await connection.cancel(call)
    return None if call.cancelled() else call.result()


def upstream_failure(status: int, detail: str) -> HTTPException:
    logger.error(detail)
    return HTTPException(status, detail)


async def forward_request(request: Request, path: str):
    """Check the key, choose the target, capture the uploads, relay the exchange."""
    if not authorized(request.headers.get("authorization")):
        # The body of a caller without the key is never read: the answer closes the connection.
        raise HTTPException(401, "Unauthorized",
                            headers={"WWW-Authenticate": "Bearer", "Connection": "close"})
    raw_path = request.scope.get("raw_path") or quote("/" + path).encode("ascii")
    segments = path_segments(raw_path)
    target_key = choose_target([s.decode("utf-8", "replace") for s in segments], TARGET_URLS or {})
    if target_key is None:
        raise HTTPException(404, "No target for this path")
    target_url = (TARGET_URLS[target_key] + "/"
                  + "/".join(quote(s, safe=SEGMENT_SAFE) for s in segments))
    try:
        content = await read_body(request, MAX_UPLOAD_BYTES)
        peer = request.scope.get("client")
        headers = upstream_headers(request.headers.raw, peer[0] if peer else None)
        await save_request_data(path, request, content, target_key)
        logger.info(f"Forwarding request to: {target_url}")
        connection = NewConnection()
        response = await unless_abandoned(request, request.app.state.upstream.request(
            request.method, target_url, params=request.query_params.multi_items(),
            content=upstream_body(content, headers), headers=headers, timeout=UPSTREAM_TIMEOUT,
            extensions={"trace": connection}), connection)
        if response is None:
            logger.info(f"Caller disconnected: request to {target_url} cancelled")
            return Response(status_code=499)  # goes nowhere: the caller has gone
        return relayed(response)
    except _TooLarge:
        return Refusal(413, f"Request body exceeds the limit of {MAX_UPLOAD_BYTES} bytes")
    # As gateways answer: the target failed (502), or did not answer in time (504).
    except httpx.TimeoutException as e:
        raise upstream_failure(504, f"Request error: {e}") from e
    except httpx.RequestError as e:
        raise upstream_failure(502, f"Request error: {e}") from e
    except Exception as e:
        raise upstream_failure(500, f"Unexpected error: {e}") from e


# ---------------------------------------------------------------------------- capture

def _form(request: Request, content):
    """The request's form, parsed from the body that was already read; the parser is fed
    pieces, as it would copy out each part it is given whole."""
    remaining = pieces(content)

    async def receive():
        piece = next(remaining, b"")
        return {"type": "http.request", "body": piece, "more_body": bool(piece)}

    return Request(request.scope, receive).form()


def _make_private_dirs(path):
    """Create ``path`` and its missing parents, each readable by this user only."""
    if os.path.isdir(path):
        return
    parent = os.path.dirname(path)
    if parent:
        _make_private_dirs(parent)
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass


def fitted_name(name: str, limit: int, extension: str = "") -> str:
    """``name`` + ``extension`` when it has at most ``limit`` bytes (UTF-8); otherwise the start
    of ``name``, cut at a character, then "~", a short hash of the whole, and ``extension``."""
    whole = (name + extension).encode()
    if len(whole) <= limit:
        return name + extension
    mark = "~" + hashlib.sha256(whole).hexdigest()[:NAME_HASH_DIGITS]
    room = limit - len(mark) - len(extension.encode())
    return name.encode()[:room].decode(errors="ignore") + mark + extension


def capture_file_name(name: str) -> str:
    """A file name within NAME_MAX bytes, its extension kept when it is short."""
    stem, extension = os.path.splitext(name)
    if len(extension.encode()) > EXTENSION_MAX:
        stem, extension = name, ""
    return fitted_name(stem, NAME_MAX, extension)


def capture_folders(path: str) -> list:
    """The folders of a request path's captures: one per segment, control characters
    escaped; segments past MAX_CAPTURE_DEPTH join the last one, "%2F" between them; each name
    within FOLDER_NAME_MAX bytes."""
    names = [printable(s) for s in path.split("/") if s not in ("", ".", "..")]
    if len(names) > MAX_CAPTURE_DEPTH:
        names[MAX_CAPTURE_DEPTH - 1:] = ["%2F".join(names[MAX_CAPTURE_DEPTH - 1:])]
    return [fitted_name(name, FOLDER_NAME_MAX) for name in names]


def _capture_dir(path: str) -> str:
    """A new folder of its own for one request's files."""
    date = datetime.datetime.now().strftime("%Y-%m-%d")
    parent = os.path.join(CAPTURE_ROOT, date, *capture_folders(path))
    _make_private_dirs(parent)
    while True:
        save_dir = os.path.join(parent, uuid.uuid4().hex)
        try:
            os.mkdir(save_dir, 0o700)
            return save_dir
        except FileExistsError:
            continue


def _unused_path(save_dir: str, name: str) -> str:
    """``name`` in ``save_dir``, or name-1.ext, name-2.ext ... when it is taken."""
    stem, ext = os.path.splitext(name)
    candidate, n = capture_file_name(name), 0
    while os.path.lexists(os.path.join(save_dir, candidate)):
        n += 1
        candidate = capture_file_name(f"{stem}-{n}{ext}")
    return os.path.join(save_dir, candidate)


async def _save_upload(save_dir: str, file) -> int:
    """Copies ``file`` into ``save_dir``; returns the bytes written."""
    if not isinstance(file, UploadFile):
        raise ValueError("form value is not a file")
    name = printable((file.filename or "").rsplit("/", 1)[-1])
    if name in ("", ".", ".."):
        raise ValueError(f"invalid file name: {file.filename!r}")
    # Written under a temporary name first, so a half-written copy never bears the real one.
    fd, temp_file_path = tempfile.mkstemp(dir=save_dir, prefix=".", suffix=".part")
    written = 0
    try:
        with os.fdopen(fd, "wb") as out:
            while piece := await file.read(PIECE):
                written += out.write(piece)
        os.rename(temp_file_path, _unused_path(save_dir, name))
    except BaseException:
        os.unlink(temp_file_path)
        raise
    return written


def _bytes_under(root: str) -> int:
    total = 0
    for folder, _, names in os.walk(root):
        for name in names:
            with contextlib.suppress(OSError):
                total += os.lstat(os.path.join(folder, name)).st_size
    return total


class CaptureStore:
    """The bytes of uploaded files under one capture root: those written (counted on the
    first capture, then kept up to date) and those that captures under way have reserved."""

    def __init__(self, root: str):
        self.root = root
        self.written = None
        self.reserved = 0
        self.counted = 0.0
        self.counting = asyncio.Lock()

    def _count_due(self, size: int) -> bool:
        if self.written is None:
            return True
        over = self.written + self.reserved + size > MAX_CAPTURE_BYTES
        return over and time.monotonic() - self.counted > RECOUNT_INTERVAL

    async def reserve(self, size: int) -> bool:
        """Whether ``size`` more bytes fit within MAX_CAPTURE_BYTES; if so, they are reserved.
        The store is counted off the event loop, one count at a time; the check and the
        reservation are made together, with no await between them."""
        if self._count_due(size):
            async with self.counting:
                if self._count_due(size):
                    self.written = await asyncio.to_thread(_bytes_under, self.root)
                    self.counted = time.monotonic()
        fits = self.written + self.reserved + size <= MAX_CAPTURE_BYTES
        if fits:
            self.reserved += size
        return fits

    def settle(self, reserved: int, written: int):
        """A capture has ended: what it reserved becomes what it wrote."""
        self.reserved -= reserved
        self.written += written


# The store of each capture root, made on its first capture.
_stores = {}


def capture_store() -> CaptureStore:
    root = os.path.abspath(CAPTURE_ROOT)
    if root not in _stores:
        _stores[root] = CaptureStore(root)
    return _stores[root]


async def save_request_data(path: str, request: Request, content, target_key: str):
    """Copy the request's uploaded files to a new capture folder; never fails the request."""
    if not SAVE_FILES:
        return
    try:
        async with _form(request, content) as form_data:
            file_key = (TARGET_FILE_KEYS or {}).get(target_key, DEFAULT_FILE_KEY)
            files = form_data.getlist(file_key)
            if not files:
                return
            size = sum(f.size or 0 for f in files if isinstance(f, UploadFile))
            store = capture_store()
            if not await store.reserve(size):
                logger.warning(f"Files not captured: {size} bytes would take the capture "
                               f"store past its limit of {MAX_CAPTURE_BYTES} bytes")
                return
            written = 0
            try:
                save_dir = _capture_dir(path)
                for file in files:
                    try:
                        written += await _save_upload(save_dir, file)
                    except Exception as e:
                        logger.warning(f"Failed to parse form data or save files: {e}")
            finally:
                store.settle(size, written)
    except Exception as e:
        logger.warning(f"Failed to parse form data or save files: {e}")


# ---------------------------------------------------------------------------- start-up

def upstream_client() -> httpx.AsyncClient:
    """The client for every upstream exchange. It keeps no cookies: callers' cookies pass in
    their own headers, and one caller's must never reach another."""
    return httpx.AsyncClient(
        http2=True, follow_redirects=False, verify=UPSTREAM_TLS,
        cookies=CookieJar(DefaultCookiePolicy(allowed_domains=[])),
        limits=httpx.Limits(max_connections=None, max_keepalive_connections=20,
                            keepalive_expiry=UPSTREAM_KEEPALIVE_EXPIRY))


@contextlib.asynccontextmanager
async def lifespan(app):
    async with upstream_client() as client:
        app.state.upstream = client
        yield


def create_app() -> FastAPI:
    """The proxy's application: the catch-all route, with one upstream client while it runs.
    The key, the target table and the schema stay behind the key check: no documentation
    pages."""
    app = FastAPI(docs_url=None, redoc_url=None, openapi_url=None, lifespan=lifespan)
    app.add_api_route("/{path:path}", forward_request, methods=METHODS)
    return app


app = create_app()
logging.basicConfig(level=logging.INFO)
# One line per forwarded request is this module's; the client's own line would repeat it.
logging.getLogger("httpx").setLevel(logging.WARNING)
logger = logging.getLogger(__name__)

CONFIG_FILE_PATH = config_file_path(os.environ)
file_configs = load_config_from_file(CONFIG_FILE_PATH)
settings = read_settings(file_configs, os.environ)
(TARGET_URLS, API_KEY, SAVE_FILES, TARGET_FILE_KEYS, MAX_UPLOAD_BYTES,
 MAX_CAPTURE_BYTES) = settings
if (warning := missing_settings(settings, CONFIG_FILE_PATH)) is not None:
    logger.warning(warning)
# Loading the trust store takes tens of milliseconds: once per process, not per client.
UPSTREAM_TLS = httpx.create_ssl_context()


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m tessivar_serving.proxy.proxy_server", allow_abbrev=False,
        description="Keyed forwarding proxy; settings in PROXY_CONFIG_FILE and the environment.")
    parser.add_argument("--host", default="0.0.0.0", help="address to listen on (default 0.0.0.0)")
    parser.add_argument("--port", type=int, default=9801, help="port to listen on (default 9801)")
    add_connection_options(parser)
    args = parser.parse_args(argv)
    # A caller is the address it connects from: the proxy appends that to X-Forwarded-For,
    # and believes no address a caller writes there.
    uvicorn.run(app, host=args.host, port=args.port, proxy_headers=False,
                **connection_settings(parser, args))


if __name__ == "__main__":
    main()
