"""Fixtures of the real-window tests: a private Xvfb display and a home of our own."""
import ctypes
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import pytest

@pytest.fixture(scope="session")
def xvfb():
    r, w = os.pipe()
    # Xvfb's chatter goes to a file: a pipe nobody reads fills up and stalls the server.
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1366x768x24", "-nolisten", "tcp"],
                            pass_fds=[w], stderr=log)
    os.close(w)
    # Read up to the line's end and keep our end open: Xvfb may write the number and the line
    # break apart, and a closed pipe makes its second write fail and the server end.
    data = b""
    while not data.endswith(b"\n"):
        piece = os.read(r, 32)
        if not piece:
            break
        data += piece
    number = data.decode().strip()
    # Wait until a client can connect: the window must not race the server's sockets.
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = None
    end = time.time() + 20
    while number and not d and time.time() < end:
        d = x11.XOpenDisplay((":" + number).encode())
        if not d:
            time.sleep(0.2)
    if not d:
        log.seek(0)
        raise AssertionError(f"Xvfb :{number} does not take clients: " + log.read().decode(errors="replace"))
    x11.XCloseDisplay(d)
    yield ":" + number
    os.close(r)
    proc.terminate()
    proc.wait(10)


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
