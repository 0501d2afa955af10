"""A private X server for tests of real windows, and just enough of libX11/XTest to act as a
window manager and a user would (ask a window to close, press keys).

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
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", self.size, "-nolisten", "tcp"],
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
    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XInternAtom.restype = ctypes.c_ulong
        self.x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.d = self.x11.XOpenDisplay(display.encode())
        assert self.d, "cannot open " + display

    def ask_close(self, window):
        """What a window manager sends when the user clicks the close button."""
        e = self.ClientMessage()
        e.type = 33  # ClientMessage
        e.window = window
        e.message_type = self.x11.XInternAtom(self.d, b"WM_PROTOCOLS", 0)
        e.format = 32
        e.data[0] = self.x11.XInternAtom(self.d, b"WM_DELETE_WINDOW", 0)
        self.x11.XSendEvent(self.d, window, 0, 0, ctypes.byref(e))
        self.x11.XFlush(self.d)


def wait_for(check, what, timeout=120):
    """Polls `check` until it answers something true; the timeout only guards a hang."""
    end = time.time() + timeout
    while time.time() < end:
        v = check()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)
