"""brenmoor builds on internals of FastAPI and uvicorn that a new release may change without
notice. Its own code falls back quietly where they are missing, so these tests are what
notices: they fail when the fast answer path is no longer taken, or when the guarded
connection no longer finds what it reads of uvicorn's HTTP/1.1 protocol."""

import asyncio
import contextvars
import inspect

import fastapi.routing
import h11
import numpy as np
from fastapi.testclient import TestClient
from uvicorn.config import Config
from uvicorn.protocols.http.h11_impl import H11Protocol, RequestResponseCycle
from uvicorn.server import ServerState

from brenmoor import create_app, routing
from brenmoor.connections import GuardedH11Protocol
from conftest import npy_bytes


def _refuse(*args, **kwargs):
    raise AssertionError("the generic answer path was taken")


def test_task_route_answers_through_the_written_bytes(monkeypatch, handed_entries):
    # A real task route, mounted as the service mounts it (an included router under its
    # prefix): its answer must be written in one walk, reusing the entry the file loop wrote.
    from tessivar_serving.api.router import ROUTERS

    monkeypatch.setattr(fastapi.routing, "jsonable_encoder", _refuse)
    x = np.linspace(0.0, 60000.0, 61)
    upload = npy_bytes({"image": {"q1": [x, 0.9 * np.exp(-x / 15000.0) + 0.05]}})
    with TestClient(create_app(ROUTERS)) as client:
        response = client.post("/orrel/t1fit", files=[("files", ("a.npy", upload))])
    assert response.status_code == 200
    assert response.json()["results"][0]["status"] == "success"
    assert handed_entries == [1]


def test_route_state_read_by_the_fast_path():
    # What the fast path reads of FastAPI's routes; a renamed field would silently send every
    # answer down the generic path, or stream routes down the fast one.
    assert isinstance(getattr(fastapi.routing, "_effective_route_context_var", None),
                      contextvars.ContextVar)
    router = routing.APIRouter()

    @router.get("/x")
    async def x():
        return {}

    route = router.routes[0]
    for name in ("dependant", "response_field", "status_code", "response_class",
                 "is_sse_stream", "is_json_stream", "stream_item_type"):
        assert hasattr(route, name), name
    for name in ("call", "response_param_name"):
        assert hasattr(route.dependant, name), name


class _Transport(asyncio.Transport):
    def __init__(self):
        super().__init__()
        self.written = bytearray()
        self.closed = False

    def get_extra_info(self, name, default=None):
        return {"peername": ("127.0.0.1", 1), "sockname": ("127.0.0.1", 2)}.get(name, default)

    def write(self, data):
        self.written += data

    def get_write_buffer_size(self):
        return 0  # written at once

    def is_closing(self):
        return self.closed

    def close(self):
        self.closed = True


async def _hello(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"2")]})
    await send({"type": "http.response.body", "body": b"hi"})


def test_guarded_connection_sees_the_protocol_state_it_reads():
    assert list(inspect.signature(H11Protocol.__init__).parameters)[:5] == [
        "self", "config", "server_state", "app_state", "_loop"]
    for name in ("connection_made", "data_received", "connection_lost", "on_response_complete"):
        assert name in vars(H11Protocol), name

    async def serve():
        config = Config(app=_hello, log_level="warning")
        config.load()
        protocol = GuardedH11Protocol(config, ServerState(), {}, head_timeout=30.0)
        transport = _Transport()
        protocol.connection_made(transport)
        assert protocol.transport is transport and protocol in protocol.connections
        assert isinstance(protocol.conn, h11.Connection)
        waiting = protocol.head_timer is not None  # no head yet: the deadline runs
        protocol.data_received(b"GET / HTTP/1.1\r\nhost: t\r\n\r\n")
        assert isinstance(protocol.cycle, RequestResponseCycle)
        for _ in range(20):
            if protocol.cycle.response_complete:
                break
            await asyncio.sleep(0)
        # The response is out: the keep-alive connection waits for a head again, on a deadline.
        rewound = protocol.head_timer is not None
        protocol.connection_lost(None)
        return waiting, rewound, bytes(transport.written)

    waiting, rewound, written = asyncio.run(serve())
    assert waiting and rewound
    assert written.startswith(b"HTTP/1.1 200 ") and written.endswith(b"hi")



def test_spooled_uploads_are_mapped_and_small_ones_read():
    # upload_content reads Starlette's own mark of a file kept in memory (``_in_memory``):
    # were it gone, every upload would be mapped or every large one read whole.
    import mmap

    from brenmoor import UploadFile
    from brenmoor.uploads import upload_content

    router = routing.APIRouter()

    @router.post("/kind")
    async def kind(files: list[UploadFile]):
        contents = [await upload_content(file) for file in files]
        return [[type(c).__name__, len(c), bytes(c[:2]).hex()] for c in contents]

    small, large = b"\x01\x02" * 100, b"\x03\x04" * (1 << 20)
    with TestClient(create_app({"/x": router})) as client:
        response = client.post("/x/kind", files=[("files", ("a", small)), ("files", ("b", large)),
                                                 ("files", ("c", b""))])
    assert response.json() == [["bytes", len(small), "0102"],
                               [mmap.mmap.__name__, len(large), "0304"], ["bytes", 0, ""]]
