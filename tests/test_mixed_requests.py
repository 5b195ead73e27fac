"""A fresh server under concurrent requests that mix valid and hostile files on every route:
every file is answered as the route answers it in process."""

import sys

from conftest import RealServer, package_env
from mixed_requests import Cases, fire

from tessivar._parallel import thread_count


def test_a_fresh_server_answers_every_file_of_mixed_requests_as_in_process(tmp_path, capsys):
    cases = Cases()
    capsys.readouterr()  # what the tasks printed in process
    # The server's pool as large as this process's: a refusal names the working memory of the
    # qubits analysed side by side. Every client on one address, as behind a proxy: no share
    # per client.
    with RealServer([sys.executable, "-m", "brenmoor", "run"], "-m", "tessivar_serving.api.router.ROUTERS",
                    "--log-level", "warning", "--max-requests-per-client", "0", cwd=tmp_path,
                    env=package_env(TESSIVAR_THREADS=str(thread_count()))) as server:
        # From the server's first second on: twelve requests per route, fifty clients at once.
        checked, wrong = fire(server.base, cases, 12 * len(cases.routes), clients=50)
        assert server.proc.poll() is None
    assert checked == 12 * len(cases.routes)
    assert wrong == []
