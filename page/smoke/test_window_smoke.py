"""The real pennoak window under Xvfb: it comes up on its files, its page polls, a second
launch hands its file over and ends, and closing with an unsaved tab asks first.
Screenshots are kept in <build>/test-artifacts/."""
import fcntl
import os
import shutil
import signal
import subprocess
import time

import pytest

from window_harness import PENNOAK, alive_lines, screenshot, start, wait_for
from xserver import X

pytestmark = pytest.mark.skipif(not shutil.which("Xvfb"), reason="Xvfb is not installed")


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

        # Type into the editor, then ask the window to close: it asks and stays. The window
        # traces each change of its unsaved list: the close is asked once the edit is known.
        x = X(env["DISPLAY"])
        x.move(400, 400)  # over the window: keys go there when the focus follows the pointer
        wait_for(lambda: x.focused() in (window, X.POINTER_ROOT), "the window to hold the focus")
        x.key("x")
        wait_for(lambda: unsaved_traced(env, "b.md"), "the edit to reach the window")
        before = set(x.shown_windows())
        x.ask_close(window)
        question = wait_for(lambda: set(x.shown_windows()) - before or first.poll() is not None, "the question")
        assert first.poll() is None, "closing with an unsaved tab must ask first"
        screenshot(env, "window_smoke_close_question.png")
        x.key("Return")  # the question's default is no; it is modal, so keys sent to the window reach it
        wait_for(lambda: not set(x.shown_windows()) & question, "the question to go")
        assert first.poll() is None
        assert alive_lines(env), "answering no keeps the heartbeat"
    finally:
        if first.poll() is None:
            first.send_signal(signal.SIGTERM)
        first.wait(10)


def unsaved_traced(env, name):
    """True once the window traced an unsaved list holding `name` (PENNOAK_TRACE_EVENTS)."""
    with open(os.path.join(env["HOME"], "pennoak.err"), encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split(maxsplit=2)
            if len(parts) == 3 and parts[0] == "event":
                fields = parts[2].split("\t")
                if fields[0] == "未保存タブ" and name in fields[1:]:
                    return True
    return False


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


def test_version_switch_prints_the_report_and_opens_nothing(env):
    e = dict(env)
    e.pop("DISPLAY")
    r = subprocess.run([PENNOAK, "a.md", "--version"], env=e, capture_output=True, timeout=60)
    assert r.returncode == 0
    assert r.stdout.decode().startswith("Pennoak v10.35\n\n■ いま動いている実行体")
    assert alive_lines(env) is None


def traced(env, name):
    """The details of every event `name` traced so far (PENNOAK_TRACE_EVENTS), by all windows."""
    out = []
    with open(os.path.join(env["HOME"], "pennoak.err"), encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split(maxsplit=2)
            if len(parts) == 3 and parts[0] == "event" and parts[2].split("\t")[0] == name:
                out.append(parts[2].split("\t", 1)[1] if "\t" in parts[2] else "")
    return out


def tab_counts(env):
    """The tab counts the pages reported with "画面表示完了", in order."""
    return [int(d.split()[1]) for d in traced(env, "画面表示完了")]


def drawn_tab_count(env):
    """The tab count the first page reported with "画面表示完了", or None."""
    counts = tab_counts(env)
    return counts[0] if counts else None


def test_a_file_handed_over_while_the_window_closes_opens_in_a_window_of_its_own(env, tmp_path):
    b = tmp_path / "b.md"
    b.write_text("# 閉じる間に渡した\n", encoding="utf-8")
    first = start(env)
    successor = None
    try:
        lines = wait_for(lambda: (l := alive_lines(env)) and len(l) == 4 and float(l[3]) > 0 and l, "the first poll")
        # A launch in the middle of its hand-over holds the start lock: it found the window
        # alive and puts its item in the queue while the window closes.
        with open(os.path.join(env["XDG_RUNTIME_DIR"], "pennoak", "start.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            X(env["DISPLAY"]).ask_close(int(lines[1]))
            wait_for(lambda: traced(env, "終了"), "the window's loop to end")
            queue = os.path.join(env["LOCALAPPDATA"], "pennoak_queue")
            item = os.path.join(queue, f"{int(time.time() * 1000)}_0123abcd.txt")
            with open(item + ".part", "w", encoding="utf-8") as f:
                f.write(str(b))
            os.rename(item + ".part", item)
        assert first.wait(120) == 0
        new = wait_for(lambda: (l := alive_lines(env)) and int(l[0]) != first.pid and l, "a window of its own")
        successor = int(new[0])
        assert wait_for(lambda: len(c := tab_counts(env)) >= 2 and c, "the new window's first drawing")[1] == 1
        # Taken from the queue before the new window started: no poll can open it again.
        assert not os.path.exists(item)
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
        if successor:
            os.kill(successor, signal.SIGTERM)
            wait_for(lambda: not os.path.exists(f"/proc/{successor}") or open(f"/proc/{successor}/stat").read().split(")")[-1].split()[0] == "Z",
                     "the new window to end")


@pytest.mark.parametrize("names, tabs", [
    (["a.md", "b.md"], 2),          # small text files: read before the page loads
    (["a.md", "book.xlsx"], 3),     # a workbook among them: all asked for by the page
])
def test_start_up_files_open_once_each(env, tmp_path, names, tabs):
    source = os.environ.get("PENNOAK_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
    paths = []
    for n in names:
        p = tmp_path / n
        if n.endswith(".xlsx"):
            shutil.copy(os.path.join(source, "du2doro", "tests", "fixtures", "book.xlsx"), p)
        else:
            p.write_text(f"# {n}\n", encoding="utf-8")
        paths.append(str(p))
    proc = start(env, *paths)
    try:
        assert wait_for(lambda: drawn_tab_count(env), "the first drawing") == tabs
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(10)
