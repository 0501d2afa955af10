"""The real pennoak window under Xvfb: it comes up on its files, its page polls, a second
launch hands its file over and ends, and closing with an unsaved tab asks first.
Screenshots are kept in <build>/test-artifacts/."""
import ctypes
import os
import shutil
import signal
import subprocess

import pytest

from window_harness import PENNOAK, alive_lines, screenshot, start, wait_for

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
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                        ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
        self.x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        self.x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
                                                ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                                ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                                ctypes.POINTER(ctypes.c_void_p)]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.d = self.x11.XOpenDisplay(display.encode())
        assert self.d, "cannot open " + display

    class WindowAttributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong),
                    ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                    ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
                    ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    def shown_windows(self):
        """The top-level windows on screen (there is no window manager: they are the root's children)."""
        root_ret, parent, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_uint()
        children = ctypes.POINTER(ctypes.c_ulong)()
        self.x11.XQueryTree(self.d, self.x11.XDefaultRootWindow(self.d), ctypes.byref(root_ret), ctypes.byref(parent),
                            ctypes.byref(children), ctypes.byref(n))
        shown = []
        for i in range(n.value):
            a = self.WindowAttributes()
            if self.x11.XGetWindowAttributes(self.d, children[i], ctypes.byref(a)) and a.map_state == 2 and not a.override_redirect:
                shown.append(children[i])
        if children:
            self.x11.XFree(children)
        return shown

    def title(self, window):
        """_NET_WM_NAME as its bytes."""
        kind, fmt, n, left, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        atom = self.x11.XInternAtom(self.d, b"_NET_WM_NAME", 0)
        self.x11.XGetWindowProperty(self.d, window, atom, 0, 4096, 0, 0, ctypes.byref(kind), ctypes.byref(fmt), ctypes.byref(n),
                                    ctypes.byref(left), ctypes.byref(data))
        if not data:
            return None
        out = ctypes.string_at(data, n.value)
        self.x11.XFree(data)
        return out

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
        screenshot(env, "window_smoke_start.png")

        # A second launch hands b.md over and ends.
        second = subprocess.run([PENNOAK, str(b)], env=env, timeout=120)
        assert second.returncode == 0
        queue = os.path.join(env["LOCALAPPDATA"], "pennoak_queue")
        wait_for(lambda: not [n for n in os.listdir(queue) if n != "alive.txt"], "the page to drain the queue")
        screenshot(env, "window_smoke_handed_over.png")
        assert first.poll() is None

        # Type into the editor, then ask the window to close: it asks and stays.
        x = X(env["DISPLAY"])
        x.move(400, 400)
        x.key("x")
        # The poll after the one that may have been under way reports the unsaved tab.
        typed = float(alive_lines(env)[3])
        wait_for(lambda: page_time(env) > typed and page_time(env), "a poll after typing")
        polled = page_time(env)
        wait_for(lambda: page_time(env) > polled, "the next poll")
        before = set(x.shown_windows())
        x.ask_close(window)
        question = wait_for(lambda: set(x.shown_windows()) - before or first.poll() is not None, "the question")
        assert first.poll() is None, "closing with an unsaved tab must ask first"
        screenshot(env, "window_smoke_close_question.png")
        x.key("Return")  # the question's default is no
        wait_for(lambda: not set(x.shown_windows()) & question, "the question to go")
        assert first.poll() is None
        assert alive_lines(env), "answering no keeps the heartbeat"
    finally:
        if first.poll() is None:
            first.send_signal(signal.SIGTERM)
        first.wait(10)


def page_time(env):
    lines = alive_lines(env)
    return float(lines[3]) if lines and len(lines) == 4 else 0.0


def test_title_shows_a_name_that_is_not_utf8_with_replacement_characters(env, tmp_path):
    name = os.path.join(bytes(tmp_path), b"\x95\xbd \xff.md")
    with open(name, "wb") as f:
        f.write("# 題\n".encode())
    proc = start(env, name)
    try:
        lines = wait_for(lambda: (l := alive_lines(env)) and len(l) == 4 and float(l[3]) > 0 and l, "the first poll")
        title = X(env["DISPLAY"]).title(int(lines[1])).decode("utf-8")  # valid UTF-8, or this fails
        assert title.startswith("\ufffd\ufffd \ufffd.md \u2014 "), title
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        proc.wait(10)


def test_clean_window_closes_without_asking_and_removes_its_heartbeat(env):
    proc = start(env)
    try:
        lines = wait_for(lambda: (l := alive_lines(env)) and len(l) == 4 and float(l[3]) > 0 and l, "the first poll")
        X(env["DISPLAY"]).ask_close(int(lines[1]))
        assert proc.wait(120) == 0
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
