"""The bounds of a request as a whole, in the file loop itself: its time budget, and its place
among the requests analysed at once, refused with the library's own error."""
import asyncio
import time

import pytest

from conftest import Upload, npy_bytes
from tessivar import _core, process_pipeline
from tessivar.pipeline import AdmissionRefused, off_loop

QUICK, SLOW = npy_bytes({"slow": False}), npy_bytes({"slow": True})


@off_loop
async def works(data):
    """Answers a quick file at once; works on a slow one, as the core's loops do, until it is
    cancelled."""
    while data.item()["slow"]:
        _core.cancel.check()
        time.sleep(0.001)
    return {"done": True}


def answered(contents):
    files = [Upload(f"f{i}.npy", content) for i, content in enumerate(contents)]
    start = time.monotonic()
    entries = asyncio.run(process_pipeline(files, works))
    return entries, time.monotonic() - start


@pytest.mark.parametrize("contents, kept", [
    ([SLOW, QUICK, QUICK], 0),  # the first file runs the request's time out
    ([QUICK, SLOW, SLOW, QUICK], 1),  # the files before it keep their answers
])
def test_files_past_the_request_time_fail_with_their_own_entries(contents, kept, monkeypatch):
    # The file budget far beyond the request's: the request's bound ends the slow file.
    monkeypatch.setenv("TESSIVAR_MAX_FILE_SECONDS", "60")
    monkeypatch.setenv("TESSIVAR_MAX_REQUEST_SECONDS", "0.5")
    entries, took = answered(contents)
    past = {"status": "failed", "error": "analysis of this request exceeded 0.5 s"}
    assert entries == [{"done": True, "status": "success"}] * kept + [past] * (len(contents) - kept)
    # Answered at the request's bound, not at the file's: the files after it never started.
    assert took < 5, took


def test_a_request_beyond_the_places_is_refused_with_the_librarys_error(monkeypatch):
    # A script runs the file loop twice at once where one request may be analysed: the second
    # is refused with an error that tells when to ask again, and the first is analysed.
    monkeypatch.setenv("TESSIVAR_MAX_REQUESTS", "1")
    monkeypatch.setenv("TESSIVAR_MAX_REQUEST_SECONDS", "0.3")

    async def both():
        first = asyncio.ensure_future(process_pipeline([Upload("a.npy", SLOW)], works))
        await asyncio.sleep(0.05)
        with pytest.raises(AdmissionRefused) as refused:
            await process_pipeline([Upload("b.npy", QUICK)], works)
        return await first, refused.value

    entries, refused = asyncio.run(both())
    assert entries == [{"status": "failed", "error": "analysis of this request exceeded 0.3 s"}]
    assert refused.retry_after == 5
    assert str(refused) == ("the server is analysing 1 requests, as many as it takes at once: "
                            "try again later")
    # The place is given back: the next request is analysed.
    assert answered([QUICK])[0] == [{"done": True, "status": "success"}]
