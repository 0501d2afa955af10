"""The real window under Xvfb writes its start-up log and CSV beside the executable: one block
and one row per run, milestones in order, the page's events on the host's time line, and
nothing for hand-off launches or maintenance switches."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from xserver import X, XServer, wait_for

BUILD = os.environ.get("PENNOAK_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))

pytestmark = pytest.mark.skipif(not shutil.which("Xvfb"), reason="Xvfb is not installed")

EVENT_LINE = re.compile(r"^  (\d\d:\d\d:\d\d\.\d\d\d)\s+(-?\d+\.\d)\s+(-?\d+\.\d)  (\S+)")
ORDER = ["ランタイム準備完了", "設定読込完了", "webview読み込み完了", "ウィンドウ生成完了", "GUI開始", "DOM構築完了", "画面表示完了",
         "ウィンドウを閉じた", "終了"]


@pytest.fixture(scope="module")
def display():
    with XServer() as d:
        yield d


@pytest.fixture
def app(display):
    root = tempfile.mkdtemp(prefix="pennoak_startlog_")
    folder = os.path.join(root, "app")
    os.makedirs(folder)
    # A copy of the program of its own, so its log goes into this folder.
    shutil.copy2(os.path.join(BUILD, "pennoak"), folder)
    os.symlink(os.path.abspath(os.path.join(BUILD, "_internal")), os.path.join(folder, "_internal"))
    for sub in ("local", "run"):
        os.makedirs(os.path.join(root, sub), mode=0o700)
    env = dict(os.environ, DISPLAY=display, LOCALAPPDATA=os.path.join(root, "local"),
               XDG_RUNTIME_DIR=os.path.join(root, "run"), HOME=root, GSETTINGS_BACKEND="memory")
    env.pop("WAYLAND_DISPLAY", None)
    yield root, folder, env
    shutil.rmtree(root, ignore_errors=True)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8")
    except FileNotFoundError:
        return ""


def rows(csv_path):
    import csv
    import io
    text = read(csv_path)
    assert text.startswith("\ufeff")
    return list(csv.DictReader(io.StringIO(text[1:], newline="")))


def run_window(folder, env, doc, log_path, runs_before, while_open=None):
    err = open(os.path.join(env["HOME"], "pennoak.err"), "ab")
    proc = subprocess.Popen([os.path.join(folder, "pennoak"), doc], env=dict(env, PENNOAK_TRACE_EVENTS="1"),
                            stdout=err, stderr=err)
    try:
        drawn = lambda: sum(name == "画面表示完了" for name, _ in events_of(read(log_path)))  # noqa: E731
        wait_for(lambda: drawn() > runs_before, "the page to report it is drawn")
        if while_open:
            while_open()
        alive = os.path.join(env["LOCALAPPDATA"], "pennoak_queue", "alive.txt")
        window = wait_for(lambda: (l := read(alive).split()) and len(l) >= 2 and int(l[1]) and int(l[1]), "the window id")
        X(env["DISPLAY"]).ask_close(window)
        assert proc.wait(120) == 0
    except BaseException:
        print(read(os.path.join(env["HOME"], "pennoak.err")))
        raise
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def blocks(log_text):
    return [b for b in log_text.split("=" * 78 + "\r\n") if b]


def events_of(block):
    out = []
    for line in block.split("\r\n"):
        m = EVENT_LINE.match(line)
        if m:
            out.append((m.group(4), float(m.group(2))))
    return out


def test_window_writes_a_block_and_a_row_per_run(app):
    root, folder, env = app
    log_path = os.path.join(folder, "pennoak.log")
    csv_path = os.path.join(folder, "pennoak_計測.csv")
    doc = os.path.join(root, "会議,メモ.md")
    with open(doc, "w", encoding="utf-8") as f:
        f.write("# 会議\n")
    other = os.path.join(root, "other.md")
    with open(other, "w", encoding="utf-8") as f:
        f.write("# 別\n")

    def hand_off():
        before = (read(log_path), read(csv_path))
        r = subprocess.run([os.path.join(folder, "pennoak"), other], env=env, timeout=60)
        assert r.returncode == 0
        assert (read(log_path), read(csv_path)) == before, "a hand-off launch writes nothing"

    run_window(folder, env, doc, log_path, 0, while_open=hand_off)
    run_window(folder, env, doc, log_path, 1)

    log_text = read(log_path)
    assert "\n" not in log_text.replace("\r\n", "")
    found = blocks(log_text)
    assert len(found) == 2
    for block in found:
        assert "Pennoak v10.35" in block.split("\r\n")[0]
        assert "  開いたファイル: 会議,メモ.md\r\n" in block
        assert "（プロセス生成時刻 を起点に、画面表示完了 まで）" in block
        first = {}
        for name, ms in events_of(block):
            first.setdefault(name, ms)
        times = [first[n] for n in ORDER]
        assert times == sorted(times), list(zip(ORDER, times))
        assert times[0] >= 0

    table = rows(csv_path)
    assert [r["通番"] for r in table] == ["1", "2"]
    assert table[0]["起動区分"] == "初回（この PC で1回目）"
    assert table[1]["起動区分"] == "2回目以降"
    assert table[1]["前回起動からの分"] != ""
    assert table[0]["包み方"] == "1フォルダ版"
    assert table[0]["対象ファイル"] == "会議,メモ.md"
    assert table[0]["EXEパス"] == os.path.join(folder, "pennoak")
    for r in table:
        assert float(r["DOM構築ms"]) <= float(r["画面表示完了ms"]) == float(r["総起動ms"])
        assert r["WebView2版"] not in ("", "不明")

    # Maintenance switches are not measured.
    before = (read(log_path), read(csv_path))
    quiet = {k: v for k, v in env.items() if k != "DISPLAY"}
    for switch in ("--version", "-v", "--register", "/x"):
        subprocess.run([os.path.join(folder, "pennoak"), switch], env=quiet, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    assert (read(log_path), read(csv_path)) == before


def children_of(pid):
    r = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True)
    return [int(p) for p in r.stdout.split()]


def end_children(pids):
    import signal
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass


@pytest.mark.parametrize("ending", ["SIGTERM", "display lost"])
def test_a_window_ended_from_outside_leaves_its_row_and_its_total(app, ending):
    """kill -TERM or a logout (the X server going away): the row is written when the page
    says it is drawn, and the block ends with its total; nothing is written twice."""
    import signal
    root, folder, env = app
    log_path = os.path.join(folder, "pennoak.log")
    csv_path = os.path.join(folder, "pennoak_計測.csv")
    doc = os.path.join(root, "a.md")
    with open(doc, "w", encoding="utf-8") as f:
        f.write("# a\n")
    server = XServer() if ending == "display lost" else None
    if server:
        env = dict(env, DISPLAY=server.__enter__())
    err = open(os.path.join(root, "pennoak.err"), "ab")
    proc = subprocess.Popen([os.path.join(folder, "pennoak"), doc], env=env, stdout=err, stderr=err)
    kids = []
    try:
        wait_for(lambda: any(n == "画面表示完了" for n, _ in events_of(read(log_path))), "the page to report it is drawn")
        kids = children_of(proc.pid)
        if server:
            server.__exit__(None, None, None)
            server = None
            assert proc.wait(120) == 1
            why = "画面（ディスプレイ）との接続が切れたため終了"
        else:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(120) == -signal.SIGTERM
            why = "シグナル TERM を受けて終了"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        end_children(kids)
        if server:
            server.__exit__(None, None, None)
    text = read(log_path)
    assert len(blocks(text)) == 1
    assert text.count("  立ち上がり合計: ") == 1, text
    assert "（プロセス生成時刻 を起点に、画面表示完了 まで）" in text
    assert "終了  " + why in text
    table = rows(csv_path)
    assert len(table) == 1
    assert table[0]["画面表示完了ms"] != "" and table[0]["総起動ms"] == table[0]["画面表示完了ms"]
    # The run kept its page profile beside the default install folder, not inside it.
    local = env["LOCALAPPDATA"]
    assert os.path.isdir(os.path.join(local, "pennoak-profile", "WebView2"))
    assert not os.path.exists(os.path.join(local, "pennoak"))
