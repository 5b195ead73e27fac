"""The supervisor's stop and its replacement of a dead worker exclude each other."""

import signal

import uvicorn
from uvicorn.supervisors import multiprocess

from brenmoor.shutdown import Supervisor


async def app(scope, receive, send):
    if scope["type"] == "http":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"OK"})


def test_a_worker_started_in_place_of_a_dead_one_as_the_stop_begins_is_told_to_stop(monkeypatch):
    # The stop signal comes just as the health check has started a worker in place of a dead one,
    # before the supervisor's list holds it: that worker is told to stop all the same, rather
    # than run until it is killed at the stop's deadline.
    config = uvicorn.Config("test_supervisor_stop:app", host="127.0.0.1", port=0, workers=1,
                            log_level="warning")
    sock = config.bind_socket()
    handlers = {sig: signal.getsignal(sig) for sig in multiprocess.SIGNALS}
    supervisor = None
    try:
        supervisor = Supervisor(config, [sock], graceful_timeout=5)
        supervisor.init_processes()
        [dead] = supervisor.processes
        dead.kill()
        dead.join()
        start = multiprocess.Process.start

        def started_as_the_stop_comes(process):
            start(process)
            supervisor._stop(signal.SIGTERM, None)

        monkeypatch.setattr(multiprocess.Process, "start", started_as_the_stop_comes)
        supervisor.keep_subprocess_alive()
        [replacement] = supervisor.processes
        assert replacement is not dead
        replacement.process.join(20)
        assert not replacement.process.is_alive()
    finally:
        for sig, handler in handlers.items():
            signal.signal(sig, handler)
        for process in supervisor.processes if supervisor else ():
            process.kill()
            process.join()
        sock.close()
