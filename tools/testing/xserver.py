"""A private X server for tests of real windows, and just enough of libX11/XTest to act as a
window manager and a user would (ask a window to close, press keys, read a title).

    with XServer() as display:       # ":99"
        x = X(display); x.ask_close(window_id)
"""
import ctypes
import os
import subprocess
import tempfile
import time


class XServer:
    def __init__(self, size="1366x768x24"):
        self.size = size
        self.proc = None
        self.display = None
        self._pipe = None

    def __enter__(self):
        r, w = os.pipe()
        # Xvfb's chatter goes to a file: a pipe nobody reads fills up and stalls the server.
        self._log = tempfile.TemporaryFile()
        # -noreset: the server otherwise resets whenever its last client leaves, and refuses
        # connections while it does (a test opening its own connection then fails at random).
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", self.size, "-nolisten", "tcp", "-noreset"],
                                     pass_fds=[w], stderr=self._log)
        os.close(w)
        # Read up to the line's end and keep our end open: a closed pipe makes the server end.
        data = b""
        while not data.endswith(b"\n"):
            piece = os.read(r, 32)
            if not piece:
                break
            data += piece
        self._pipe = r
        number = data.decode().strip()
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        d = None
        end = time.time() + 30
        while number and not d and time.time() < end:  # until the server takes clients
            d = x11.XOpenDisplay((":" + number).encode())
            if not d:
                time.sleep(0.2)
        if not d:
            self._log.seek(0)
            raise AssertionError(f"Xvfb :{number} does not take clients: " + self._log.read().decode(errors="replace"))
        x11.XCloseDisplay(d)
        self.display = ":" + number
        return self.display

    def __exit__(self, *exc):
        if self._pipe is not None:
            os.close(self._pipe)
        self.proc.terminate()
        self.proc.wait(10)


class X:
    """Just enough of libX11 and XTest to press keys and ask a window to close, as a window
    manager and a user would."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    POINTER_ROOT = 1
    ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    _ignore_errors = ERROR_HANDLER(lambda display, event: 0)  # the failing call returns 0 or no data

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
        self.x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
        # Xlib's own handler ends the whole process on any error, such as a window that went
        # away between listing it and reading it; pytest, capturing the message, then dies silently.
        self.x11.XSetErrorHandler.argtypes = [X.ERROR_HANDLER]
        self.x11.XSetErrorHandler(X._ignore_errors)
        self.d = None
        end = time.time() + 30
        while not self.d and time.time() < end:  # a server without -noreset refuses while it resets
            self.d = self.x11.XOpenDisplay(display.encode())
            if not self.d:
                time.sleep(0.1)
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

    def focused(self):
        """The top-level window holding the keyboard focus (the root's child it lies in),
        X.POINTER_ROOT when keys go to the window under the pointer, or None."""
        focus, revert = ctypes.c_ulong(), ctypes.c_int()
        self.x11.XGetInputFocus(self.d, ctypes.byref(focus), ctypes.byref(revert))
        root = self.x11.XDefaultRootWindow(self.d)
        window = focus.value
        if window == X.POINTER_ROOT:
            return window
        while window > X.POINTER_ROOT and window != root:  # 0 None, 1 PointerRoot
            root_ret, parent, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_uint()
            children = ctypes.POINTER(ctypes.c_ulong)()
            if not self.x11.XQueryTree(self.d, window, ctypes.byref(root_ret), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(n)):
                return None
            if children:
                self.x11.XFree(children)
            if parent.value == root:
                return window
            window = parent.value
        return None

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


# Tests wait for events; the time-out only ends a wait that would never end, far above what a
# busy two-core machine needs.
HANG = 180


def wait_for(check, what, timeout=HANG):
    """Polls `check` until it answers something true; the timeout only guards a hang."""
    end = time.time() + timeout
    while time.time() < end:
        v = check()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)
