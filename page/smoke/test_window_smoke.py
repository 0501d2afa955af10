"""The real pennoak window under Xvfb: it comes up on its files, its page polls, a second
launch hands its file over and ends, and closing with an unsaved tab asks first.
Screenshots are kept in <build>/test-artifacts/."""
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

BUILD = os.environ.get("PENNOAK_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
PENNOAK = os.path.join(BUILD, "pennoak")
ARTIFACTS = os.path.join(BUILD, "test-artifacts")

pytestmark = pytest.mark.skipif(not shutil.which("Xvfb"), reason="Xvfb is not installed")


class X:
    """Just enough of libX11 and XTest to press keys and ask a window to close, as a window
    manager and a user would."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XInternAtom.restype = ctypes.c_ulong
        self.x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        self.d = self.x11.XOpenDisplay(display.encode())
        assert self.d, "cannot open " + display

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.d, -1, x, y, 0)
        self.x11.XFlush(self.d)

    def key(self, name):
        code = self.x11.XKeysymToKeycode(self.d, self.x11.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.d, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.d, code, 0, 0)
        self.x11.XFlush(self.d)

    def ask_close(self, window):
        e = self.ClientMessage()
        e.type = 33  # ClientMessage
        e.window = window
        e.message_type = self.x11.XInternAtom(self.d, b"WM_PROTOCOLS", 0)
        e.format = 32
        e.data[0] = self.x11.XInternAtom(self.d, b"WM_DELETE_WINDOW", 0)
        self.x11.XSendEvent(self.d, window, 0, 0, ctypes.byref(e))
        self.x11.XFlush(self.d)


@pytest.fixture(scope="module")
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
    import pathlib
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


def alive_lines(env):
    try:
        with open(os.path.join(env["LOCALAPPDATA"], "pennoak_queue", "alive.txt")) as f:
            return f.read().split()
    except OSError:
        return None


def wait_for(check, what, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        v = check()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def screenshot(env, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    subprocess.run(["import", "-display", env["DISPLAY"], "-window", "root", path], check=True)
    return path


def start(env, *files):
    log = open(os.path.join(env["HOME"], "pennoak.err"), "ab")
    return subprocess.Popen([PENNOAK, *files], env=dict(env, PENNOAK_TRACE_EVENTS="1"), stdout=log, stderr=log)


def test_window_hand_over_and_close_guard(env, tmp_path, request):
    request.addfinalizer(lambda: print(open(os.path.join(env["HOME"], "pennoak.err"), errors="replace").read()))
    a = tmp_path / "a.md"
    a.write_text("# 一つ目の文書\n\n| 項目 | 値 |\n|---|---|\n| 速さ | 速い |\n\n- [x] 起動\n- [ ] 受け渡し\n", encoding="utf-8")
    b = tmp_path / "b.md"
    b.write_text("# 二つ目\n", encoding="utf-8")
    first = start(env, str(a))
    try:
        # The page polls: the fourth line of alive.txt becomes non-zero.
        lines = wait_for(lambda: (l := alive_lines(env)) and len(l) == 4 and float(l[3]) > 0 and l, "the first poll")
        assert int(lines[0]) == first.pid
        window = int(lines[1])
        assert window != 0
        time.sleep(1)
        screenshot(env, "window_smoke_start.png")

        # A second launch hands b.md over and ends at once.
        t0 = time.time()
        second = subprocess.run([PENNOAK, str(b)], env=env, timeout=10)
        assert second.returncode == 0
        assert time.time() - t0 < 2.0
        queue = os.path.join(env["LOCALAPPDATA"], "pennoak_queue")
        wait_for(lambda: not [n for n in os.listdir(queue) if n != "alive.txt"], "the page to drain the queue", 10)
        time.sleep(1)
        screenshot(env, "window_smoke_handed_over.png")
        assert first.poll() is None

        # Type into the editor, then ask the window to close: it asks and stays.
        x = X(env["DISPLAY"])
        x.move(400, 400)
        x.key("x")
        time.sleep(2.5)  # a poll reports the unsaved tab
        x.ask_close(window)
        time.sleep(2)
        assert first.poll() is None, "closing with an unsaved tab must ask first"
        screenshot(env, "window_smoke_close_question.png")
        x.key("Return")  # the question's default is no
        time.sleep(1)
        assert first.poll() is None
        assert alive_lines(env), "answering no keeps the heartbeat"
    finally:
        if first.poll() is None:
            first.send_signal(signal.SIGTERM)
        first.wait(10)


def test_clean_window_closes_without_asking_and_removes_its_heartbeat(env):
    proc = start(env)
    try:
        lines = wait_for(lambda: (l := alive_lines(env)) and len(l) == 4 and float(l[3]) > 0 and l, "the first poll")
        X(env["DISPLAY"]).ask_close(int(lines[1]))
        assert proc.wait(10) == 0
        assert alive_lines(env) is None
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_maintenance_switch_ends_with_a_message_and_status_1(env):
    e = dict(env)
    e.pop("DISPLAY")
    r = subprocess.run([PENNOAK, "a.md", "--version"], env=e, capture_output=True, timeout=20)
    assert r.returncode == 1
    assert "この版ではまだ使えません" in r.stdout.decode()
