"""One client cannot hold the server: on a real server, clients on several loopback addresses,
the service's own routes with their Rabi analyses held until the test releases them
(held_rabi), reached directly or through the keyed proxy. A client that leaves frees its places
and the processors at once; one that keeps many requests going holds at most its share of the
places, whatever address it writes in a header, and so does each caller of the proxy."""
import os
import re
import socket
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import pytest

from conftest import RealServer, package_env
from test_server_limits import PROXY_KEY, multipart, proxy_to, small_upload
from test_service_responsive import rabi_file

OTHER = "127.0.0.2"  # a second client of the same machine
SMALL = [("files", ("t1.npy", small_upload()))]


def held_server(tmp_path, *options):
    tests = str(Path(__file__).parent)
    return RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", "held_rabi.ROUTERS",
                      *options, cwd=tmp_path, env=package_env(TESSIVAR_THREADS="1", PYTHONPATH=tests))


def client(server, address="127.0.0.1", **options):
    return httpx.Client(base_url=server.base, timeout=120,
                        transport=httpx.HTTPTransport(local_address=address), **options)


def caller(proxy, address):
    """A caller of the keyed proxy, from ``address``."""
    return client(proxy, address, headers={"authorization": f"Bearer {PROXY_KEY}"})


def user(n):
    return f"127.0.0.{10 + n}"  # each user of the proxy on an address of its own


def wait_for_files(server, count, within=60):
    deadline = time.monotonic() + within
    while len(re.findall(r"Processing file: ", server.output())) < count:
        assert time.monotonic() < deadline, f"{count} files not started in {within} s"
        time.sleep(0.02)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_client_that_leaves_frees_its_places_and_the_processors(tmp_path):
    # Two requests of two held Rabi files each, from one client, take both places; the client
    # closes its connections without waiting for the answers.
    if not Path("/proc/self/stat").exists():
        pytest.skip("no processor times in /proc")
    with held_server(tmp_path, "--max-requests", "2", "--max-requests-per-client", "0") as server:
        body = multipart(rabi_file(4)).replace(b"--x--\r\n", b"") + multipart(rabi_file(4))
        head = (f"POST /orrel/rabi HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; "
                f"boundary=x\r\ncontent-length: {len(body)}\r\n\r\n").encode()
        left = []
        for _ in range(2):
            sock = socket.create_connection(("127.0.0.1", server.port), source_address=(OTHER, 0))
            sock.sendall(head + body)
            left.append(sock)
        wait_for_files(server, 2)
        time.sleep(0.5)
        busy = cpu_seconds(server.proc.pid)
        time.sleep(0.5)
        busy = (cpu_seconds(server.proc.pid) - busy) / 0.5
        for sock in left:
            sock.close()
        time.sleep(0.5)
        used = cpu_seconds(server.proc.pid)
        time.sleep(1.0)
        used = cpu_seconds(server.proc.pid) - used
        with client(server) as other:
            answer = other.post("/orrel/t1fit", files=SMALL)
        (tmp_path / "release").touch()
    # The held files kept processors busy; the work for no one stopped, its places freed.
    assert busy > 0.5, busy
    assert used < 0.25, used
    assert answer.status_code == 200 and answer.json()["results"][0]["status"] == "success"


@pytest.mark.parametrize("options, address, forwarded", [
    ([], OTHER, 503),  # a header any client writes names no other client
    (["--forwarded-allow-ips", ""], "127.0.0.1", 503),  # nor a loopback one's, trusting none
    ([], "127.0.0.1", 200),  # unless a front server there is trusted: loopback by default
    (["--forwarded-allow-ips", OTHER], OTHER, 200),
])
def test_a_client_holds_its_share_of_the_places(tmp_path, options, address, forwarded):
    # Eight places, a quarter of them for one client: it holds two held Rabi requests.
    with held_server(tmp_path, "--max-requests", "8", *options) as server, \
            client(server, address) as one:
        held = []
        for _ in range(2):
            thread = threading.Thread(target=lambda: held.append(
                one.post("/orrel/rabi", files=[("files", ("r.npy", rabi_file(4)))])))
            thread.start()
            held.append(thread)
        wait_for_files(server, 2)
        try:
            start = time.monotonic()
            third = one.post("/orrel/t1fit", files=SMALL)
            refused_took = time.monotonic() - start
            spoofed = one.post("/orrel/t1fit", files=SMALL, headers={"x-forwarded-for": "10.1.2.3"})
            with client(server, "127.0.0.3") as other:
                start = time.monotonic()
                answer = other.post("/orrel/t1fit", files=SMALL)
                answer_took = time.monotonic() - start
        finally:
            (tmp_path / "release").touch()
        for thread in held[:2]:
            thread.join()
    assert third.status_code == 503 and third.headers["retry-after"] == "5"
    assert third.json() == {"detail": "the server is analysing 2 requests of this client, as "
                                      "many as it takes from one client at once: try again later"}
    assert spoofed.status_code == forwarded
    assert answer.status_code == 200 and answer.json()["results"][0]["status"] == "success"
    assert [a.json()["results"][0]["status"] for a in held[2:]] == ["success"] * 2
    # Refused at once, not after the held requests; the other client's file analysed at once.
    assert refused_took < 2 and answer_took < 5, (refused_took, answer_took)


def settled(service, answers, within=60):
    """Waits until each request of ``answers`` (futures) is answered or has its file analysed."""
    deadline = time.monotonic() + within
    while len(re.findall(r"Processing file: ", service.output())) + sum(
            answer.done() for answer in answers) < len(answers):
        assert time.monotonic() < deadline, f"requests not settled in {within} s"
        time.sleep(0.05)


def outcome(answer):
    return answer.json()["results"][0]["status"] if answer.status_code == 200 else answer.status_code


@pytest.fixture
def proxied(tmp_path):
    """The service (held Rabi analyses) and the keyed proxy in front of it, both at their
    defaults; the service's working directory, where ``release`` ends the analyses."""
    for place in ("service", "proxy"):
        (tmp_path / place).mkdir()
    with held_server(tmp_path / "service") as service, \
            proxy_to(tmp_path / "proxy", service.base) as proxy:
        try:
            yield service, proxy, tmp_path / "service"
        finally:
            (tmp_path / "service" / "release").touch()


def test_users_of_the_keyed_proxy_are_each_a_client_of_their_own(proxied):
    # 64 users, each on an address of its own, post a Rabi file through the proxy at once:
    # each holds one of the service's 64 places, none counted as the proxy.
    service, proxy, folder = proxied
    upload = [("files", ("r.npy", rabi_file(1)))]

    def post(n):
        with caller(proxy, user(n)) as one:
            return one.post("/orrel/rabi", files=upload)

    with ThreadPoolExecutor(64) as pool:
        answers = [pool.submit(post, n) for n in range(64)]
        settled(service, answers)
        (folder / "release").touch()
        outcomes = [outcome(answer.result()) for answer in answers]
    assert outcomes.count("success") >= 63, outcomes


def test_a_caller_of_the_keyed_proxy_holds_its_own_share_whatever_it_writes(proxied):
    # One caller keeps 40 slow requests going through the proxy: it holds its share (16 of
    # the 64 places), also for a request naming another address in X-Forwarded-For; ten
    # other callers' small files are analysed meanwhile.
    service, proxy, folder = proxied
    upload = [("files", ("r.npy", rabi_file(1)))]
    with caller(proxy, user(0)) as hog, ThreadPoolExecutor(40) as pool:
        held = [pool.submit(hog.post, "/orrel/rabi", files=upload) for _ in range(40)]
        try:
            settled(service, held)
            spoofed = hog.post("/orrel/t1fit", files=SMALL,
                               headers={"x-forwarded-for": user(1)})
            others = []
            for n in range(1, 11):
                with caller(proxy, user(n)) as other:
                    others.append(other.post("/orrel/t1fit", files=SMALL))
        finally:
            (folder / "release").touch()
        held = [outcome(answer.result()) for answer in held]
    assert held.count("success") == 16 and held.count(503) == 24, held
    assert spoofed.status_code == 503
    assert spoofed.json()["detail"].startswith("the server is analysing 16 requests of this client")
    assert [outcome(answer) for answer in others] == ["success"] * 10
