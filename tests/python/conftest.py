"""Fixtures of the vellorix module's tests: a fresh database per test."""
import os

import pytest

import vellorix


@pytest.fixture
def path(tmp_path):
    """The path of a database file that does not exist yet."""
    return str(tmp_path / "test.zud")


@pytest.fixture
def db(path):
    """A new database, open for writing, closed after the test."""
    with vellorix.open(path, create=True) as d:
        yield d


@pytest.fixture
def cli():
    """zutools-cli of the same build, for answers to compare with."""
    exe = os.environ.get("VLX_CLI")
    if not exe or not os.path.exists(exe):
        pytest.skip("VLX_CLI does not name zutools-cli")
    return exe
