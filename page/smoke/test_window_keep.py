"""The real window keeps the user's work: a file changed elsewhere reaches a clean tab, a save
never overwrites a change it did not see without asking, a touch changes nothing, and text
typed before a kill -9 is offered at the next start. Keys go in through xdotool; the page is
read back through the clipboard (xclip) while the window runs."""
import os
import shutil
import signal
import subprocess

import pytest

from window_harness import alive_lines, screenshot, start, wait_for
from xserver import X

pytestmark = pytest.mark.skipif(not (shutil.which("Xvfb") and shutil.which("xdotool") and shutil.which("xclip")),
                                reason="Xvfb, xdotool or xclip is not installed")


def xdo(env, *args):
    subprocess.run(["xdotool", *args], env=env, check=True, timeout=60)


def window_up(env, proc):
    lines = wait_for(lambda: (l := alive_lines(env)) and len(l) == 4 and int(l[0]) == proc.pid and float(l[3]) > 0
                     and int(l[1]) and l, "the first poll")
    return int(lines[1])


def copied(env, where=None):
    """The editor's text (`where` in the editor), or the whole page (`where` outside it, or
    None to leave the focus where it is, as on a dialog's button), as select-all copies it."""
    if where:
        xdo(env, "mousemove", str(where[0]), str(where[1]), "click", "1")
    xdo(env, "key", "ctrl+a", "key", "ctrl+c")
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=env, capture_output=True, timeout=60)
    return r.stdout.decode("utf-8", "replace")


def places(env, window):
    """Where to click: inside the editor, and on the status bar's empty middle (outside the
    editor, so that select-all takes the whole page)."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)], env=env, capture_output=True,
                         text=True, check=True).stdout
    g = dict(line.split("=", 1) for line in out.split())
    x, y, w, h = (int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    return (x + 150, y + 200), (x + w // 2, y + h - 8)


def end(proc):
    """Kills the window and its web processes at once, as a crash would."""
    children = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True).stdout.split()
    proc.send_signal(signal.SIGKILL)
    proc.wait(60)
    for c in children:
        try:
            os.kill(int(c), signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.fixture
def keep_env(env, tmp_path):
    return dict(env, XDG_STATE_HOME=str(tmp_path / "state"))


def test_changes_made_elsewhere_reach_the_tab_or_are_asked_about(keep_env, tmp_path):
    env = keep_env
    a = tmp_path / "a.md"
    a.write_bytes(b"one\ntwo\n")
    proc = start(env, str(a))
    try:
        editor, outside = places(env, window_up(env, proc))
        # A clean tab takes the new text.
        a.write_bytes(b"one\ntwo\nthree from outside\n")
        wait_for(lambda: copied(env, editor) == "one\ntwo\nthree from outside\n", "the clean tab to show the new text")

        # A touch is no change: the edited tab saves without a question.
        xdo(env, "mousemove", *map(str, editor), "click", "1", "key", "ctrl+End", "type", "mine")
        os.utime(a, (1_600_000_000, 1_600_000_000))
        xdo(env, "key", "ctrl+s")
        wait_for(lambda: a.read_bytes() == b"one\ntwo\nthree from outside\nmine", "the save after a touch")

        # Edited, then changed elsewhere: the bar, and Ctrl+S asks before writing anything.
        xdo(env, "type", "!")
        a.write_bytes(b"theirs\n")
        wait_for(lambda: "このファイルはほかで変更されています" in copied(env, outside), "the bar over the tab")
        xdo(env, "mousemove", *map(str, editor), "click", "1", "key", "ctrl+s")
        wait_for(lambda: "ほかで変更されています。上書きしますか？" in copied(env), "the question")
        screenshot(env, "window_keep_question.png")
        assert a.read_bytes() == b"theirs\n", "nothing is written before the answer"
        # Typing on answers with the focused button, やめる: nothing is written.
        xdo(env, "type", " ")
        wait_for(lambda: "ほかで変更されています。上書きしますか？" not in copied(env, outside), "the question answered")
        assert a.read_bytes() == b"theirs\n", "typing on never overwrites"
        xdo(env, "mousemove", *map(str, editor), "click", "1", "key", "ctrl+s")
        wait_for(lambda: "ほかで変更されています。上書きしますか？" in copied(env), "the question again")
        xdo(env, "key", "Tab", "key", "Tab", "key", "Return")  # やめる → 読み込み直す → 上書き
        wait_for(lambda: a.read_bytes() == b"one\ntwo\nthree from outside\nmine!", "the answer to overwrite")
    finally:
        end(proc)


def test_text_typed_before_a_kill_is_offered_and_restored(keep_env, tmp_path):
    env = keep_env
    folder = tmp_path / "state" / "pennoak" / "recovery"
    a = tmp_path / "a.md"
    a.write_bytes(b"base\n")
    first = start(env, str(a))
    try:
        editor, _ = places(env, window_up(env, first))
        xdo(env, "mousemove", *map(str, editor), "click", "1", "key", "ctrl+End", "type", "unsaved words")
        wait_for(lambda: folder.is_dir() and any(n.endswith(".rec") for n in os.listdir(folder)), "the recovery copy")
    finally:
        end(first)
    assert a.read_bytes() == b"base\n"

    second = start(env)
    try:
        editor, _ = places(env, window_up(env, second))
        X(env["DISPLAY"]).move(*editor)
        # The offer's button "すべて戻す" has the focus: Return restores every copy as an unsaved tab.
        wait_for(lambda: "前回保存されなかった変更があります" in copied(env), "the offer")
        xdo(env, "key", "Return")
        wait_for(lambda: copied(env, editor) == "base\nunsaved words", "the restored tab")
        screenshot(env, "window_keep_restored.png")
        assert a.read_bytes() == b"base\n", "restoring writes nothing"
        xdo(env, "key", "ctrl+s")
        wait_for(lambda: a.read_bytes() == b"base\nunsaved words", "the restored text saved")
        wait_for(lambda: not os.listdir(folder), "the copy removed after the save")
    finally:
        end(second)


def test_closing_after_choosing_to_discard_takes_the_copies_away(keep_env, tmp_path):
    env = keep_env
    folder = tmp_path / "state" / "pennoak" / "recovery"
    a = tmp_path / "a.md"
    a.write_bytes(b"base\n")
    proc = start(env, str(a))
    try:
        window = window_up(env, proc)
        editor, _ = places(env, window)
        xdo(env, "mousemove", *map(str, editor), "click", "1", "type", "dropped")
        wait_for(lambda: folder.is_dir() and os.listdir(folder), "the recovery copy")
        x = X(env["DISPLAY"])
        before = set(x.shown_windows())
        x.ask_close(window)
        [question] = wait_for(lambda: set(x.shown_windows()) - before, "the question")
        # Keys go to the window under the pointer (no window manager here): the question's.
        xdo(env, "mousemove", "--window", str(question), "20", "20", "key", "Tab", "key", "Return")  # いいえ → はい
        assert proc.wait(120) == 0
        assert os.listdir(folder) == []
        assert a.read_bytes() == b"base\n"
    finally:
        if proc.poll() is None:
            end(proc)
