"""The record-text walks on several threads at once, handing the GIL over as they go.

Threads walk large records that nobody changes, each a record of its own and all of them one
shared record, as the file loops of a server do: the floats written on helper threads without
the GIL, the GIL handed over every so many values, the answer's bytes put together from the
written parts. Every walk must give what a lone walk gives. Both sanitizer lanes run this file
(scripts/sanitize), where a race or a freed buffer becomes a report.
"""
import threading

import numpy as np

from tessivar import _core

THREADS = 4
ROUNDS = 2


def large_record(seed, n=100_000):
    # Well over the hand-over interval of values, floats of every size, text that is not ASCII.
    rng = np.random.default_rng(seed)
    values = (rng.standard_normal(n) * 10.0 ** rng.integers(-8, 9, n)).tolist()
    return {"v": values, "é": [[x, "中", i] for i, x in enumerate(values[: n // 10])],
            "t": tuple(values[: n // 5]), "fit": {"ok": True, "note": None, "n": n}}


def walked(record, threads):
    """The log line, the entry's JSON bytes and the bytes of an answer that holds the entry."""
    line, plain, entry, written = _core.text.record_texts(record, "results:", "status", "success",
                                                          threads=threads, yielding=True)
    answer = _core.text.json_bytes([entry, {"status": "skipped"}], {id(entry): (entry, written)})
    return line, plain, written.body, answer


def test_concurrent_walks_of_unchanged_records():
    shared = large_record(0)
    own = [large_record(seed) for seed in range(1, THREADS + 1)]
    want = {id(r): walked(r, threads=1) for r in [shared, *own]}
    start = threading.Barrier(THREADS)
    wrong, failed = [], []

    def run(mine, threads):
        try:
            start.wait()
            for _ in range(ROUNDS):
                for record in (mine, shared):
                    if walked(record, threads) != want[id(record)]:
                        wrong.append(threads)
        except BaseException as exc:  # noqa: BLE001 - reported below, in the test's thread
            failed.append(exc)

    workers = [threading.Thread(target=run, args=(mine, 1 + i % 3)) for i, mine in enumerate(own)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert failed == [] and wrong == []
