"""Iteration in selector and file order, and batches applied all or nothing."""
import fcntl
import random

import pytest

import vellorix


def fill(db, keys):
    for c, o in keys:
        db[(c, o)] = b"%d/%d" % (c, o)


KEYS = [(3, 1), (1, 500), (2, 7), (1, 2), (65535, 1), (1, 4_000_000_000), (2, 6), (0, 9)]


def test_iteration_is_in_selector_order_whatever_the_order_written(db):
    shuffled = KEYS[:]
    random.Random(5).shuffle(shuffled)
    fill(db, shuffled)
    assert list(db) == sorted(KEYS)
    assert list(db.keys()) == sorted(KEYS)
    assert list(db.items()) == [(k, b"%d/%d" % k) for k in sorted(KEYS)]
    assert list(db.values()) == [b"%d/%d" % k for k in sorted(KEYS)]


def test_file_order_goes_class_by_class_over_the_same_records(db):
    # Written in descending OID order, so that file order differs from
    # selector order within a class.
    keys = [(2, o) for o in range(20, 0, -1)] + [(1, o) for o in range(10, 0, -1)]
    fill(db, keys)
    in_file = list(db.keys(order="file"))
    assert sorted(in_file) == sorted(keys)
    assert [c for c, _ in in_file] == sorted(c for c, _ in in_file)
    assert in_file[:10] == [(1, o) for o in range(10, 0, -1)]
    assert dict(db.items(order="file")) == {k: b"%d/%d" % k for k in keys}
    with pytest.raises(vellorix.Error) as e:
        db.keys(order="random")
    assert e.value.code == 19006


def test_empty_database_iterates_nothing(db):
    assert list(db) == [] and list(db.items()) == [] and len(db) == 0


def test_iteration_sees_the_records_as_they_were_when_it_began(db):
    fill(db, [(1, o) for o in range(1, 6)])
    it = db.items()
    assert next(it) == ((1, 1), b"1/1")
    del db[(1, 2)]            # removed since: skipped
    db[(1, 3)] = b"new"       # changed since: read as it is now
    db[(1, 9)] = b"added"     # added since: not in the listing
    assert list(it) == [((1, 3), b"new"), ((1, 4), b"1/4"), ((1, 5), b"1/5")]


def test_iterations_made_before_close_fail_with_17004_after_it(path):
    db = vellorix.open(path, create=True)
    fill(db, [(1, 1), (1, 2), (1, 3)])
    started = {"keys": db.keys(), "values": db.values(), "items": db.items(order="file")}
    for it in started.values():
        next(it)
    fresh = [iter(db), db.items()]
    db.close()
    # close() closes the file even with iterations alive: nothing holds it.
    with open(path, "rb") as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(f, fcntl.LOCK_UN)
    for it in list(started.values()) + fresh:
        with pytest.raises(vellorix.Error) as e:
            next(it)
        assert e.value.code == 17004
        with pytest.raises(vellorix.Error) as e:
            next(it)  # and again: it stays closed
        assert e.value.code == 17004
    with pytest.raises(vellorix.Error) as e:
        iter(db)
    assert e.value.code == 17004


@pytest.mark.parametrize("step", ["set", "delete", "apply"])
def test_a_batch_made_before_close_fails_with_17004_and_writes_nothing(path, step):
    db = vellorix.open(path, create=True)
    db[(1, 1)] = b"kept"
    before = open(path, "rb").read()
    b = db.batch()
    b[(1, 2)] = b"queued before the close"
    del b[(1, 1)]
    db.close()
    with pytest.raises(vellorix.Error) as e:
        if step == "set":
            b[(1, 3)] = b"y"
        elif step == "delete":
            del b[(1, 1)]
        else:
            with b:
                pass
    assert e.value.code == 17004
    with pytest.raises(vellorix.Error) as e:  # also when the block ends
        b.__exit__(None, None, None)
    assert e.value.code == 17004
    assert open(path, "rb").read() == before
    with vellorix.open(path) as again:
        assert dict(again.items()) == {(1, 1): b"kept"}


def test_batch_applies_every_operation_at_the_end_of_the_block(db):
    db[(1, 1)] = b"old"
    with db.batch() as b:
        b[(1, 2)] = b"two"
        b[(1, 3)] = bytearray(b"three")
        del b[(1, 1)]
        assert len(b) == 3
        assert (1, 2) not in db  # nothing is applied before the end
    assert dict(db.items()) == {(1, 2): b"two", (1, 3): b"three"}


def test_batch_is_dropped_when_the_block_raises(db):
    db[(1, 1)] = b"kept"
    with pytest.raises(RuntimeError):
        with db.batch() as b:
            b[(1, 2)] = b"x"
            del b[(1, 1)]
            raise RuntimeError("stop")
    assert dict(db.items()) == {(1, 1): b"kept"}


def test_batch_whose_operation_fails_applies_nothing(db):
    db[(1, 1)] = b"kept"
    big = bytes(3 * 1024 * 1024)
    with pytest.raises(vellorix.Error) as e:
        with db.batch() as b:
            b[(1, 2)] = big
            b[(1, 1)] = b"changed"
            del b[(1, 99)]       # no such record: the whole batch fails
            b[(1, 3)] = b"after"
    assert e.value.code == 10020
    assert dict(db.items()) == {(1, 1): b"kept"}


def test_batch_takes_no_more_operations_once_applied(db):
    with db.batch() as b:
        b[(1, 1)] = b"x"
    with pytest.raises(vellorix.Error) as e:
        b[(1, 2)] = b"y"
    assert e.value.code == 19006
    assert list(db) == [(1, 1)]


def test_batch_on_a_read_only_database_fails_with_its_code(path):
    with vellorix.open(path, create=True) as db:
        db[(1, 1)] = b"x"
    with vellorix.open(path, readonly=True) as db:
        with pytest.raises(vellorix.Error) as e:
            with db.batch() as b:
                b[(1, 2)] = b"y"
        assert e.value.code == 17001
        assert list(db) == [(1, 1)]
