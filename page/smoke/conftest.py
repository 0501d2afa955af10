"""Fixtures of the real-window tests: a private Xvfb display and a home of our own."""
import os
import pathlib
import shutil
import tempfile

import pytest

from xserver import XServer


@pytest.fixture(scope="session")
def xvfb():
    with XServer() as display:
        yield display


@pytest.fixture
def tmp_path():
    # A folder of our own: pytest's shared temporary root is pruned by other runs.
    path = pathlib.Path(tempfile.mkdtemp(prefix="pennoak_smoke_"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def env(xvfb, tmp_path):
    (tmp_path / "local").mkdir()
    (tmp_path / "run").mkdir(mode=0o700)
    e = dict(os.environ, DISPLAY=xvfb, LOCALAPPDATA=str(tmp_path / "local"), XDG_RUNTIME_DIR=str(tmp_path / "run"),
             HOME=str(tmp_path), GSETTINGS_BACKEND="memory")
    e.pop("WAYLAND_DISPLAY", None)
    return e
