"""A database handle belongs to the process that opened it: in a child made
by fork() every call on it fails with code 17023 and touches no file, and
the parent's handle goes on as before."""
import multiprocessing
import os

import pytest

import vellorix


def calls_on(db):
    """Every kind of call, each a function of no arguments."""
    def apply_batch():
        with db.batch() as b:
            b[(2, 1)] = b"x"

    return {
        "put": lambda: db.__setitem__((2, 1), b"child"),
        "get": lambda: db[(1, 1)],
        "get default": lambda: db.get((1, 1)),
        "delete": lambda: db.__delitem__((1, 1)),
        "contains": lambda: (1, 1) in db,
        "len": lambda: len(db),
        "keys": lambda: list(db),
        "items": lambda: list(db.items(order="file")),
        "batch": apply_batch,
        "check": db.check,
        "digest": db.digest,
        "stats": db.stats,
        "flush": db.flush,
        "optimize": db.optimize,
    }


def codes_of_calls(db):
    """What each call raised: its code, or the name of what else happened."""
    out = {}
    for name, call in calls_on(db).items():
        try:
            call()
            out[name] = "no error"
        except vellorix.Error as e:
            out[name] = e.code
        except Exception as e:  # noqa: BLE001 - reported to the parent
            out[name] = type(e).__name__
    return out


def run_in_child(body):
    """Runs body() in a child made by os.fork(); returns its exit status."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            status = body()
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def test_forked_child_fails_every_call_and_the_parents_writes_all_stay(path):
    db = vellorix.open(path, create=True)
    for i in range(1, 401):
        db[(1, i)] = b"parent %d" % i
    share = path + ".zushm"
    share_inode = os.stat(share).st_ino
    read, write = os.pipe()

    def child():
        os.close(read)
        codes = codes_of_calls(db)
        for i in range(1, 401):  # what lost writes before
            try:
                db[(3, i)] = b"child %d" % i
                codes["put %d" % i] = "no error"
            except vellorix.Error as e:
                if e.code != 17023:
                    codes["put %d" % i] = e.code
        db.close()  # closes only what the child inherited
        # Opened again in the child, the database is the child's own.
        with vellorix.open(path) as mine:
            mine[(4, 1)] = b"the child's own handle"
        os.write(write, repr(codes).encode())
        return 0

    assert run_in_child(child) == 0
    os.close(write)
    with os.fdopen(read) as f:
        codes = eval(f.read())  # noqa: S307 - our own child's repr of a dict
    assert codes == {name: 17023 for name in calls_on(db)}
    # The child took nothing away: the share file is the same, the parent
    # writes on, and nothing acknowledged is lost.
    assert os.stat(share).st_ino == share_inode
    for i in range(401, 801):
        db[(1, i)] = b"parent %d" % i
    assert db[(4, 1)] == b"the child's own handle"
    db.close()
    with vellorix.open(path, readonly=True) as again:
        assert len(again) == 801
        assert all(again[(1, i)] == b"parent %d" % i for i in range(1, 801))
        assert again.check()["verdict"] == "ok"
    assert not os.path.exists(share)


_inherited = None


def _use_inherited(queue):
    queue.put(codes_of_calls(_inherited))


def test_a_multiprocessing_child_with_the_fork_method_gets_17023(path):
    global _inherited
    _inherited = vellorix.open(path, create=True)
    try:
        _inherited[(1, 1)] = b"kept"
        ctx = multiprocessing.get_context("fork")
        queue = ctx.Queue()
        child = ctx.Process(target=_use_inherited, args=(queue,))
        child.start()
        codes = queue.get(timeout=60)
        child.join(60)
        assert child.exitcode == 0
        assert codes == {name: 17023 for name in calls_on(_inherited)}
        assert _inherited[(1, 1)] == b"kept"
        _inherited[(1, 2)] = b"after"
        assert len(_inherited) == 2
        assert _inherited.check()["verdict"] == "ok"
    finally:
        _inherited.close()
        _inherited = None
