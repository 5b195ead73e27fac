"""The client of the request being served: its address, and whether it is still there.

``ClientWatch`` (ASGI middleware) makes a ``Client`` for each HTTP request and makes it the
current one (``current()``) for everything the application runs for that request, and tells
whoever asked (``after_answer``) once the application is done with it: its answer sent, at most
a slice of it still in the connection's buffer, or its connection gone. Once the
request's body has been read whole, the middleware listens on the connection: when the client
closes it before its answer has been sent, the client's ``gone`` future is set, so that work
done for an answer no one will read can stop.

The address is the connection's peer; for a request from a trusted front server (the
server's ``forwarded_allow_ips``), the last address of its X-Forwarded-For that no trusted
server wrote, so that what a client writes there names no one but that client.
"""
import asyncio
import contextvars


class Client:
    """The client of one request: ``address`` (a host string, or None where the server knows
    none) and ``gone``, a future of the event loop set once the client has closed its
    connection before its answer was sent."""

    def __init__(self, address):
        self.address = address
        self.gone = asyncio.get_running_loop().create_future()
        self.on_answered = []  # None once answered

    def left(self):
        if not self.gone.done():
            self.gone.set_result(None)

    def after_answer(self, callback):
        """Calls ``callback()`` once the request's answer has left: its last bytes handed to
        the connection, the connection closed, or the application ended without an answer; at
        once where that has happened already."""
        if self.on_answered is None:
            callback()
        else:
            self.on_answered.append(callback)

    def answered(self):
        callbacks, self.on_answered = self.on_answered or [], None
        for callback in callbacks:
            callback()


_current: contextvars.ContextVar = contextvars.ContextVar("brenmoor_client", default=None)


def current():
    """The ``Client`` of the request this code runs for, or None outside a served request."""
    return _current.get()


class ClientWatch:
    """ASGI middleware: the ``Client`` of each HTTP request, current while the application
    runs, told when its connection closes before the answer has been sent."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        peer = scope.get("client")
        client = Client(peer[0] if peer else None)
        answered = False
        watcher = None

        def listen():
            nonlocal watcher
            if watcher is None:
                watcher = asyncio.ensure_future(_until_gone(receive, client, lambda: answered))

        async def watched_receive():
            message = await receive()
            if message["type"] == "http.disconnect":
                if not answered:
                    client.left()
            elif not message.get("more_body", False):
                listen()  # the body is read: what comes next is the connection's end
            return message

        async def watched_send(message):
            nonlocal answered
            if message["type"] == "http.response.body" and not message.get("more_body", False):
                answered = True
            await send(message)

        token = _current.set(client)
        try:
            await self.app(scope, watched_receive, watched_send)
        finally:
            _current.reset(token)
            if watcher is not None:
                watcher.cancel()
            client.answered()


async def _until_gone(receive, client, answered):
    # The server answers a read past the body with the disconnect once the connection closes
    # (or once the answer has been sent, which is no client gone).
    while True:
        message = await receive()
        if message["type"] == "http.disconnect":
            if not answered():
                client.left()
            return
