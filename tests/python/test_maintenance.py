"""check, digest and stats, against their definitions and zutools-cli."""
import hashlib
import json
import struct
import subprocess

import pytest

import vellorix


RECORDS = {(2, 9): b"nine" * 300, (1, 42): b"hello", (1, 7): b"", (300, 4_000_000_000): bytes(range(256)) * 40}


def expected_digest(records):
    h = hashlib.sha256()
    for (c, o), payload in sorted(records.items()):
        h.update(struct.pack("<HII", c, o, len(payload)) + payload)
    return h.hexdigest()


def fill(db, records):
    for key, value in records.items():
        db[key] = value


def test_digest_is_the_sha256_of_the_records_in_selector_order(db):
    assert db.digest() == hashlib.sha256(b"").hexdigest()
    fill(db, RECORDS)
    assert db.digest() == expected_digest(RECORDS)


def test_digest_ignores_layout_and_history(tmp_path):
    a, b = str(tmp_path / "a.zud"), str(tmp_path / "b.zud")
    with vellorix.open(a, create=True) as da, vellorix.open(b, create=True) as db_:
        fill(da, RECORDS)
        db_[(9, 9)] = b"gone soon" * 1000
        fill(db_, dict(reversed(list(RECORDS.items()))))
        del db_[(9, 9)]
        db_.optimize()
        assert da.digest() == db_.digest()


def test_digest_and_check_say_what_zutools_cli_says(db, path, cli):
    fill(db, RECORDS)
    db.flush()
    out = subprocess.run([cli, "digest", path, "--json"], check=True, capture_output=True, text=True).stdout
    assert json.loads(out) == {"sha256": db.digest(), "records": len(RECORDS)}
    for quick in (False, True):
        args = [cli, "check", path, "--json"] + (["--quick"] if quick else [])
        out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
        assert db.check(quick=quick) == json.loads(out)


def test_check_of_a_sound_database(db, path):
    fill(db, RECORDS)
    assert db.check() == {"file": path, "verdict": "ok", "records": len(RECORDS), "findings": []}


def test_a_removal_not_yet_synced_is_no_damage_to_check(db, path, cli):
    # The removed record's header waits for the handle's next sync: the
    # check beside it says ok with a note, exit 0, and nothing after a flush.
    for oid in range(1, 6):
        db[(1, oid)] = b"x" * 100
    del db[(1, 3)]
    r = subprocess.run([cli, "check", path, "--json"], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout
    got = json.loads(r.stdout)
    assert (got["verdict"], got["records"]) == ("ok", 4)
    assert [f.endswith("settled by the next writable open") for f in got["findings"]] == [True]
    db.flush()
    assert db.check() == {"file": path, "verdict": "ok", "records": 4, "findings": []}


def test_stats_count_the_records_and_the_space_a_rebuild_reclaims(db):
    fill(db, RECORDS)
    for o in range(1, 21):
        db[(5, o)] = bytes(10_000)
    st = db.stats()
    assert st["records"] == len(RECORDS) + 20
    assert st["payload_bytes"] == sum(map(len, RECORDS.values())) + 200_000
    assert st["compressed"] is False
    for o in range(1, 21):
        del db[(5, o)]
    after = db.stats()
    assert after["records"] == len(RECORDS)
    assert after["reclaimable_bytes"] >= 200_000
    assert after["file_size"] >= st["file_size"]
    db.optimize()
    rebuilt = db.stats()
    assert rebuilt["reclaimable_bytes"] < 200_000
    assert rebuilt["file_size"] < after["file_size"]
    assert dict(db.items()) == RECORDS


def test_stats_answer_what_zutools_cli_stats_answers(path, cli):
    with vellorix.open(path, create=True) as db:
        fill(db, RECORDS)
        del db[(1, 7)]
    out = subprocess.run([cli, "stats", path, "--json"], check=True, capture_output=True, text=True).stdout
    printed = json.loads(out)
    with vellorix.open(path, readonly=True) as db:
        st = db.stats()
    assert (printed["file_size"], printed["flags"], printed["allocations"], printed["removes"],
            printed["re_allocs"], printed["set_operations"]) == \
        (st["file_size"], st["flags"], st["allocs"], st["removes"], st["reallocs"], st["sets"])
    assert printed["version"] == "%d.%d" % (st["version"] >> 8, st["version"] & 0xFF)
