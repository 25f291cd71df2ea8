"""The GIL is released while the engine works on the file."""
import fcntl
import sys
import threading
import time

import pytest

import vellorix


@pytest.fixture
def rare_switches():
    # With a long switch interval a thread gives up the GIL only where it
    # releases it itself: two calls that hold it can never overlap.
    old = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    yield
    sys.setswitchinterval(old)


def test_two_threads_reading_a_large_record_overlap(db, rare_switches):
    payload = bytes(range(256)) * (128 * 1024)  # 32 MiB
    db[(1, 1)] = payload
    rounds = 4
    barrier = threading.Barrier(2)
    spans = {0: [], 1: []}
    errors = []

    def reader(n):
        try:
            for _ in range(rounds):
                barrier.wait()
                start = time.perf_counter()
                value = db[(1, 1)]
                spans[n].append((start, time.perf_counter()))
                assert value == payload
        except BaseException as e:  # reported by the main thread
            errors.append(e)
            barrier.abort()

    threads = [threading.Thread(target=reader, args=(n,)) for n in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    overlapping = [a[0] < b[1] and b[0] < a[1] for a, b in zip(spans[0], spans[1])]
    assert any(overlapping), "the reads ran one after the other"


def test_open_waiting_for_a_lock_lets_other_threads_run(path):
    with vellorix.open(path, create=True) as db:
        db[(1, 1)] = b"x"
    opened = []
    with open(path, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        t = threading.Thread(target=lambda: opened.append(vellorix.open(path, wait=30)))
        t.start()
        # This thread runs on while the other one waits inside open; it
        # would not get here before open gave up if open held the GIL.
        t.join(0.3)
        assert t.is_alive() and not opened
        fcntl.flock(holder, fcntl.LOCK_UN)
    t.join(30)
    assert opened and opened[0][(1, 1)] == b"x"
    opened[0].close()


def test_threads_writing_and_reading_one_database(db):
    def writer(c):
        for o in range(1, 201):
            db[(c, o)] = b"%d-%d" % (c, o) * 50

    threads = [threading.Thread(target=writer, args=(c,)) for c in (1, 2, 3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(db) == 600
    assert all(v == b"%d-%d" % k * 50 for k, v in db.items())
