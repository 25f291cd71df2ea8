"""The share file beside a database (NAME.zushm) is a cache: removed, replaced
or torn, it costs no acknowledged write and never switches sharing off."""
import os
import subprocess

import pytest

import vellorix


def put(cli, path, oid, payload_file):
    return subprocess.run([cli, "put", path, "2", str(oid), "--file", payload_file], capture_output=True, text=True)


def listed(cli, path):
    out = subprocess.run([cli, "ls", path], check=True, capture_output=True, text=True).stdout
    return [tuple(int(x) for x in line.split()) for line in out.splitlines()]


def replace_with(name, data):
    with open(name + ".new", "wb") as f:
        f.write(data)
    os.rename(name + ".new", name)


@pytest.mark.parametrize(
    "act",
    [
        lambda shm: os.unlink(shm),
        lambda shm: os.rename(shm, shm + ".moved"),
        lambda shm: replace_with(shm, bytes(4096)),
    ],
    ids=["removed", "renamed", "replaced"],
)
def test_writes_beside_a_holder_whose_share_file_went_are_refused_and_none_is_lost(db, path, cli, tmp_path, act):
    db[(1, 1)] = b"a" * 10
    act(path + ".zushm")
    payload = str(tmp_path / "payload")
    with open(payload, "wb") as f:
        f.write(b"x" * 50)
    for oid in range(1, 21):
        r = put(cli, path, oid, payload)
        assert r.returncode == 1 and "error 17022" in r.stderr, r.stderr
    with pytest.raises(vellorix.Error) as e:
        vellorix.open(path)
    assert e.value.code == 17022 and ".zushm was removed or replaced" in e.value.message, e.value.message
    r = subprocess.run([cli, "check", path], capture_output=True, text=True)
    assert r.returncode == 3 and ".zushm was removed or replaced" in r.stdout, r.stdout
    # The holder goes on; what it wrote, and nothing else, is there.
    db[(1, 2)] = b"b" * 10
    assert db[(1, 1)] == b"a" * 10
    db.close()
    assert listed(cli, path) == [(1, 1, 10), (1, 2, 10)]
    assert subprocess.run([cli, "check", path], capture_output=True).returncode == 0


@pytest.mark.parametrize(
    "content", [bytes(4096), os.urandom(4096), b"", b"VLXSHM01"], ids=["zeros", "garbage", "empty", "cut short"]
)
def test_a_share_file_nobody_holds_is_taken_over_whatever_it_holds(path, content):
    vellorix.open(path, create=True).close()
    with open(path + ".zushm", "wb") as f:
        f.write(content)
    with vellorix.open(path) as writer, vellorix.open(path, readonly=True) as reader:
        writer[(1, 1)] = b"seen"
        assert reader[(1, 1)] == b"seen"
        del writer[(1, 1)]
        assert (1, 1) not in reader
    assert not os.path.exists(path + ".zushm")


def test_a_share_file_torn_while_held_keeps_new_handles_out_and_the_holder_goes_on(db, path):
    db[(1, 1)] = b"one"
    with open(path + ".zushm", "r+b") as f:
        f.write(bytes(4096))
    with pytest.raises(vellorix.Error) as e:
        vellorix.open(path, readonly=True)
    assert e.value.code == 17022 and ".zushm is damaged" in e.value.message, e.value.message
    db[(1, 2)] = b"two"
    db.close()
    with vellorix.open(path, readonly=True) as again:
        assert dict(again.items()) == {(1, 1): b"one", (1, 2): b"two"}
