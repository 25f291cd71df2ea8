"""Records in and out: the mapping surface, round trips, keys and buffers."""
import array
import os

import pytest

import vellorix


def pattern(size, seed=0):
    """size bytes that differ from one offset to the next and by seed."""
    block = bytes((i * 7 + seed) & 0xFF for i in range(251))
    return (block * (size // len(block) + 1))[:size]


@pytest.mark.parametrize("size", [0, 1, 23, 4096, 65537, 3 * 1024 * 1024 + 7, 9 * 1024 * 1024])
def test_round_trip_through_close_and_reopen(path, size):
    payload = pattern(size, size)
    with vellorix.open(path, create=True) as db:
        db[(7, 1000 + size)] = payload
        got = db[(7, 1000 + size)]
        assert type(got) is bytes and got == payload
    with vellorix.open(path, readonly=True) as db:
        assert db[(7, 1000 + size)] == payload
        assert len(db) == 1


def test_overwrite_with_larger_and_smaller_versions(db):
    for size in (100, 5000, 10, 2 * 1024 * 1024, 0, 300):
        db[(1, 1)] = pattern(size, size)
        assert db[(1, 1)] == pattern(size, size)
    assert len(db) == 1


@pytest.mark.parametrize("make", [
    bytes,
    bytearray,
    lambda b: memoryview(b"xx" + b + b"yy")[2:-2],
    lambda b: array.array("B", b),
    lambda b: memoryview(bytearray(b)).cast("B", [len(b)]) if b else memoryview(b""),
], ids=["bytes", "bytearray", "memoryview-slice", "array", "memoryview-cast"])
def test_any_contiguous_buffer_goes_in(db, make):
    payload = pattern(1000, 3)
    db[(2, 5)] = make(payload)
    assert db[(2, 5)] == payload


def test_buffer_of_wider_items_goes_in_as_its_bytes(db):
    ints = array.array("i", range(1000))
    db[(2, 6)] = ints
    assert db[(2, 6)] == ints.tobytes()


@pytest.mark.parametrize("value", ["text", 42, None, memoryview(bytes(range(10)))[::2]],
                         ids=["str", "int", "None", "non-contiguous"])
def test_non_buffers_and_scattered_buffers_are_refused(db, value):
    with pytest.raises(TypeError):
        db[(1, 1)] = value
    assert (1, 1) not in db


def test_mapping_surface(db):
    db[(1, 42)] = b"a"
    db[(1, 43)] = b"b"
    assert (1, 42) in db and (1, 44) not in db
    assert len(db) == 2
    assert db.get((1, 43)) == b"b"
    assert db.get((1, 44)) is None
    assert db.get((1, 44), b"zz") == b"zz"
    del db[(1, 42)]
    assert (1, 42) not in db and len(db) == 1


def test_missing_key_raises_key_error_naming_it(db):
    with pytest.raises(KeyError) as e:
        db[(3, 99)]
    assert e.value.args == ((3, 99),)
    with pytest.raises(KeyError):
        del db[(3, 99)]


@pytest.mark.parametrize("key", ["1,42", 42, (1,), (1, 2, 3), [1, 42], (1.0, 42), (1, "42"), (1, None)])
def test_keys_of_another_shape_or_type_are_a_type_error(db, key):
    with pytest.raises(TypeError):
        db[key]
    with pytest.raises(TypeError):
        db[key] = b"x"


@pytest.mark.parametrize("key", [(0, 0), (-1, 5), (65536, 1), (1, -1), (1, 2**32), (2**70, 1)])
def test_keys_out_of_range_are_an_invalid_argument(db, key):
    for action in (lambda: db[key], lambda: db.__setitem__(key, b"x"), lambda: db.__delitem__(key),
                   lambda: key in db):
        with pytest.raises(vellorix.Error) as e:
            action()
        assert e.value.code == 19006


def test_extreme_keys_are_records_like_any(db):
    for key in [(0, 1), (65535, 2**32 - 1), (1, 0)]:
        db[key] = repr(key).encode()
    assert list(db) == [(0, 1), (1, 0), (65535, 2**32 - 1)]
    assert db[(65535, 2**32 - 1)] == b"(65535, 4294967295)"


def test_bytes_path_and_path_like(tmp_path):
    p = tmp_path / "by-path.zud"
    with vellorix.open(p, create=True) as db:
        db[(1, 1)] = b"x"
        assert db.path == str(p)
    with vellorix.open(os.fsencode(p)) as db:
        assert db[(1, 1)] == b"x"
