"""Failures: vellorix.Error with the engine's result code and a message."""
import fcntl
import os
import signal
import stat

import pytest

import vellorix


def make_db(path, records):
    with vellorix.open(path, create=True) as db:
        for key, value in records.items():
            db[key] = value


def not_a_database(path):
    with open(path, "wb") as f:
        f.write(b"just some text, not a database\n" * 10)


OPEN_FAILURES = [
    # (what is at the path, open's arguments, code)
    ("nothing", {}, 30002),                                   # no such file
    ("nothing", {"readonly": True}, 30002),
    ("nothing", {"create": True, "readonly": True}, 19006),   # cannot create read-only
    ("text", {}, 17003),                                      # header id wrong
    ("db", {"sync": "sometimes"}, 19006),
    ("db", {"wait": -1}, 19006),
    # A FIFO is no database: refused at once, never waited on.
    ("fifo", {}, 17003),
    ("fifo", {"readonly": True}, 17003),
    ("fifo", {"create": True}, 17003),
]


@pytest.mark.parametrize("there,kwargs,code", OPEN_FAILURES)
def test_open_failures_carry_their_code(path, there, kwargs, code):
    if there == "db":
        make_db(path, {(1, 1): b"x"})
    elif there == "text":
        not_a_database(path)
    elif there == "fifo":
        os.mkfifo(path)
    signal.alarm(20)  # an open that waits on the FIFO ends the run instead of hanging it
    try:
        with pytest.raises(vellorix.Error) as e:
            vellorix.open(path, **kwargs)
    finally:
        signal.alarm(0)
    assert e.value.code == code
    assert isinstance(e.value.message, str) and e.value.message
    assert str(e.value) == f"error {code}: {e.value.message}"
    assert not isinstance(e.value, KeyError)
    if there == "nothing":
        assert not os.path.exists(path)
    if there == "fifo":
        assert stat.S_ISFIFO(os.stat(path).st_mode)


def test_a_file_that_is_no_database_is_left_as_it_was(path):
    not_a_database(path)
    before = open(path, "rb").read()
    with pytest.raises(vellorix.Error):
        vellorix.open(path)
    assert open(path, "rb").read() == before


def test_create_opens_an_existing_database_and_never_replaces_it(path):
    make_db(path, {(1, 1): b"first"})
    with vellorix.open(path, create=True) as db:
        assert db[(1, 1)] == b"first"
        assert db.open_info["created"] is False


def nul_paths(path):
    folder, name = os.path.split(path)
    return [path + "\0x", path + "\0", os.path.join(folder, "\0" + name), path[:-4] + "\0.zud"]


@pytest.mark.parametrize("as_bytes", [False, True])
@pytest.mark.parametrize("kwargs", [{}, {"create": True}, {"readonly": True}])
def test_a_path_with_a_nul_byte_is_refused_and_touches_no_file(path, as_bytes, kwargs):
    make_db(path, {(1, 1): b"kept"})
    before = open(path, "rb").read()
    folder = os.path.dirname(path)
    listing = sorted(os.listdir(folder))
    for bad in nul_paths(path):
        given = os.fsencode(bad) if as_bytes else bad
        with pytest.raises(vellorix.Error) as e:
            vellorix.open(given, **kwargs)
        assert e.value.code == 19006, bad
        assert open(path, "rb").read() == before
        assert sorted(os.listdir(folder)) == listing
    with vellorix.open(path) as db:
        assert db[(1, 1)] == b"kept"


def test_read_only_database_refuses_writes_with_17001(path):
    make_db(path, {(1, 1): b"x"})
    with vellorix.open(path, readonly=True) as db:
        for write in (lambda: db.__setitem__((1, 2), b"y"), lambda: db.__delitem__((1, 1))):
            with pytest.raises(vellorix.Error) as e:
                write()
            assert e.value.code == 17001
        assert db[(1, 1)] == b"x"


@pytest.mark.parametrize("sync", ["none", "normal", "full"])
def test_each_sync_level_opens_and_writes(path, sync):
    with vellorix.open(path, create=True, sync=sync) as db:
        db[(1, 1)] = b"x"
        db.flush()
    with vellorix.open(path) as db:
        assert db[(1, 1)] == b"x"


def test_a_database_held_exclusively_elsewhere_is_in_use(path):
    make_db(path, {(1, 1): b"x"})
    with open(path, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        with pytest.raises(vellorix.Error) as e:
            vellorix.open(path, wait=0)
        assert e.value.code == 17022


def test_every_call_on_a_closed_database_fails_with_17004(path):
    db = vellorix.open(path, create=True)
    db[(1, 1)] = b"x"
    db.close()
    db.close()  # twice is fine
    assert db.closed
    calls = [lambda: db[(1, 1)], lambda: db.__setitem__((1, 2), b"y"), lambda: (1, 1) in db,
             lambda: len(db), db.batch, db.check, db.digest, db.stats, db.flush]
    for call in calls:
        with pytest.raises(vellorix.Error) as e:
            call()
        assert e.value.code == 17004


def test_context_manager_closes_also_when_the_block_raises(path):
    with pytest.raises(ValueError):
        with vellorix.open(path, create=True) as db:
            db[(1, 1)] = b"x"
            raise ValueError
    assert db.closed
    # The file is free again: an exclusive lock can be taken at once.
    with open(path, "rb") as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)


def damage_record_header(path, payload):
    """Changes the OID in the header of the record whose payload is given,
    so that the header no longer matches its index entry."""
    with open(path, "r+b") as f:
        data = f.read()
        at = data.index(payload)
        f.seek(at - 23 + 7)
        f.write(b"\xEE\xEE\xEE\xEE")


def test_a_damaged_record_reads_as_corrupted_and_checks_as_damaged(path):
    payload = b"<<the record that will be damaged>>" * 4
    make_db(path, {(1, 1): b"sound", (1, 2): payload})
    damage_record_header(path, payload)
    with vellorix.open(path, readonly=True) as db:
        assert db[(1, 1)] == b"sound"
        with pytest.raises(vellorix.Error) as e:
            db[(1, 2)]
        assert e.value.code == 17002
        assert "1/2" in e.value.message or "(1, 2)" in e.value.message or "2" in e.value.message
        report = db.check()
        assert report["verdict"] == "damaged"
        assert report["findings"]
        with pytest.raises(vellorix.Error) as e:
            db.digest()
        assert e.value.code == 17002
        with pytest.raises(vellorix.Error) as e:
            list(db.items())
        assert e.value.code == 17002


@pytest.mark.parametrize("damaged, code", [(False, 19004), (True, 10503)])
def test_a_pending_journal_stops_a_readonly_open_and_nothing_changes(path, damaged, code):
    # A journal whose pending flag is set: a writer stopped within a change.
    make_db(path, {(1, 1): b"one", (1, 2): b"two"})
    journal = bytearray(263)
    journal[0:3] = b"\xff\xfe\xfe"
    journal[4] = 1
    journal[6] = 1
    if damaged:
        journal += b"cut"  # a record header cut short
    with open(path + ".jou", "wb") as f:
        f.write(journal)
    folder = os.path.dirname(path)

    def files():
        return {n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)
                if not n.endswith(".zushm")}

    before = files()
    with pytest.raises(vellorix.Error) as e:
        vellorix.open(path, readonly=True)
    assert e.value.code == code
    assert files() == before
    if damaged:  # a writable open refuses it once, and removes it
        with pytest.raises(vellorix.Error) as e:
            vellorix.open(path)
        assert e.value.code == 10503
    with vellorix.open(path) as db:
        assert db.open_info["repaired"] is False and db.open_info["lost"] == []
        assert dict(db.items()) == {(1, 1): b"one", (1, 2): b"two"}
    assert not os.path.exists(path + ".jou")
