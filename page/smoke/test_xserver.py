"""The test's own X helper: a window that has gone away, as dialogs do while the tests list
the screen, is answered as gone; Xlib's default would end the test process without a word."""
import ctypes
import shutil

import pytest

from xserver import X

pytestmark = pytest.mark.skipif(not shutil.which("Xvfb"), reason="Xvfb is not installed")


def test_a_window_that_is_gone_is_not_fatal(xvfb):
    x = X(xvfb)
    gone = 0x3FFFFFF  # no client has this id
    assert x.title(gone) is None
    a = X.WindowAttributes()
    assert x.x11.XGetWindowAttributes(x.d, gone, ctypes.byref(a)) == 0
    assert isinstance(x.shown_windows(), list)
