#!/usr/bin/env python3
"""Start-up benchmark under Xvfb, warm, runs interleaved, medians of the pairwise ratios.

    bench/startup/run.py [build folder] [rounds] [--marks]

Each round runs, in turn:
  - the floor: a bare WebKitGTK window (GtkWindow + WebKitWebView) with a <textarea> through
    load_html, timed at the first animation frame after DOMContentLoaded;
  - the same bare window on pennoak's own page file, timed at its DOMContentLoaded;
  - the same bare window on a page holding nothing but the editor component (CodeMirror with
    line numbers, commands and history) opened on the same text, timed at the first animation
    frame after the editor is made (editor_only.mjs writes it);
  - `pennoak a.md`, timed at "画面表示完了" (the page drawn with the file in it, ready to type)
    and at "DOM構築完了".
Line one compares pennoak's ready page with the floor (target <= 1.3); line two is the older
comparison of the host alone (both on the same page, to DOMContentLoaded). Every time runs from
just before the spawn to the wall-clock moment the process reports it. The host's own start-up
events (PENNOAK_TRACE_EVENTS=1) are reported as medians after spawn.

--marks also runs pennoak with PENNOAK_DEVTOOLS=1 once per round and reports the page's own
marks (performance.mark, printed by the page on its console) as medians."""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
BUILD = os.path.abspath(ARGS[0] if ARGS else os.path.join(HERE, "..", "..", "build"))
RUNS = int(ARGS[1]) if len(ARGS) > 1 else 15
MARKS = "--marks" in sys.argv
PAGE = os.path.join(BUILD, "_internal", "pennoak_page_v1.html")
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "testing"))
from xserver import XServer  # noqa: E402


def start_xvfb():
    """A private Xvfb that takes clients: (the server, its display name); stop it with .stop()."""
    server = XServer()
    display = server.__enter__()
    server.stop = lambda: server.__exit__(None, None, None)
    return server, display


def run_until(cmd, env, on_line):
    """Spawns cmd and hands each output line and its time (ms since spawn) to on_line until it
    answers True; the process is killed then."""
    t0 = time.time() * 1000
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        for raw in proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            parts = line.split(maxsplit=2)
            at = float(parts[1]) - t0 if len(parts) > 1 and parts[0] in ("event", "dom", "frame") else None
            if on_line(line, at):
                return
        raise RuntimeError("the process ended before it reported: " + cmd[0])
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()


def measure(cmd, env, marker):
    """Milliseconds from spawn to the first line `marker` accepts (its own time stamp)."""
    got = []
    run_until(cmd, env, lambda line, at: marker(line) and not got.append(at))
    return got[0]


def host_events(cmd, env, last="画面表示完了"):
    """{event name: ms after spawn} of pennoak's traced start-up events up to `last`."""
    events = {}

    def take(line, at):
        if line.startswith("event ") and at is not None:
            name = line.split(maxsplit=2)[2].split("\t")[0]
            events.setdefault(name, at)
            return name == last
        return False
    run_until(cmd, env, take)
    return events


def page_marks(cmd, env):
    """The page's performance marks (ms after the page's time origin) from its console line."""
    marks = {}

    def take(line, _at):
        i = line.find("pennoak-marks ")
        if i >= 0:
            marks.update(json.loads(line[i + len("pennoak-marks "):]))
            return True
        return False
    run_until(cmd, env, take)
    return marks


def summary(name, ms):
    return f"{name:34s} median {statistics.median(ms):7.1f} ms  min {min(ms):7.1f}  max {max(ms):7.1f}  (n={len(ms)})"


def main():
    work = tempfile.mkdtemp(prefix="pennoak_bench_")
    bare = os.path.join(work, "bare_window")
    flags = subprocess.check_output(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"]).decode().split()
    subprocess.check_call(["cc", "-O2", os.path.join(HERE, "bare_window.c"), "-o", bare, *flags])
    doc = os.path.join(work, "a.md")
    with open(doc, "w", encoding="utf-8") as f:
        f.write("# ベンチマーク\n\n本文\n")
    editor_only = os.path.join(work, "editor_only.html")
    subprocess.check_call(["node", os.path.join(HERE, "editor_only.mjs"), os.path.join(HERE, "..", "..", "page"), doc, editor_only])
    xvfb, display = start_xvfb()
    os.makedirs(os.path.join(work, "local"))
    os.makedirs(os.path.join(work, "run"), mode=0o700)
    env = dict(os.environ, DISPLAY=display, GSETTINGS_BACKEND="memory", WEBKIT_DISABLE_DMABUF_RENDERER="1",
               LOCALAPPDATA=os.path.join(work, "local"), XDG_RUNTIME_DIR=os.path.join(work, "run"), HOME=work,
               PENNOAK_TRACE_EVENTS="1")
    env.pop("WAYLAND_DISPLAY", None)
    pennoak = [os.path.join(BUILD, "pennoak"), doc]
    floor = lambda: measure([bare, "--minimal"], env, lambda l: l.startswith("frame "))  # noqa: E731
    same_page = lambda: measure([bare, PAGE], env, lambda l: l.startswith("dom "))  # noqa: E731
    editor = lambda: measure([bare, "--own", editor_only], env, lambda l: l.startswith("frame "))  # noqa: E731
    load_before = os.getloadavg()
    try:
        floor(), same_page(), editor(), host_events(pennoak, env)  # warm-up
        rounds = []
        marks = []
        editors = []
        for _ in range(RUNS):  # interleaved, so drift hits all alike
            rounds.append((floor(), same_page(), host_events(pennoak, env)))
            editors.append(editor())
            if MARKS:
                marks.append(page_marks(pennoak, dict(env, PENNOAK_DEVTOOLS="1")))
        load_after = os.getloadavg()
        floors = [f for f, _, _ in rounds]
        pages = [p for _, p, _ in rounds]
        ready = [e["画面表示完了"] for _, _, e in rounds]
        dom = [e["DOM構築完了"] for _, _, e in rounds]
        print(summary("bare window, <textarea>, 1st frame", floors))
        print(summary("pennoak a.md, 画面表示完了", ready))
        print(summary("bare window, editor alone, 1st frame", editors))
        print(summary("bare window, same page, DOM", pages))
        print(summary("pennoak a.md, DOM構築完了", dom))
        r1 = statistics.median(r / f for r, f in zip(ready, floors))
        r2 = statistics.median(d / p for d, p in zip(dom, pages))
        print(f"ready page / bare minimal window: median of {RUNS} pairwise ratios {r1:.3f} (target <= 1.3)")
        r3 = statistics.median(e / f for e, f in zip(editors, floors))
        r4 = statistics.median(r / e for r, e in zip(ready, editors))
        print(f"editor alone / bare minimal window: median of {RUNS} pairwise ratios {r3:.3f}")
        print(f"ready page / editor alone: median of {RUNS} pairwise ratios {r4:.3f}")
        print(f"pennoak DOM / bare window on the same page: median of {RUNS} pairwise ratios {r2:.3f} (target <= 1.15)")
        print(f"load average before {load_before[0]:.1f}, after {load_after[0]:.1f}")
        print("host events, median ms after spawn:")
        names = sorted({n for _, _, e in rounds for n in e}, key=lambda n: statistics.median(e[n] for _, _, e in rounds if n in e))
        for n in names:
            print(f"  {statistics.median(e[n] for _, _, e in rounds if n in e):7.1f}  {n}")
        if marks:
            print("page marks, median ms after the page's time origin:")
            keys = sorted({k for m in marks for k in m}, key=lambda k: statistics.median(m[k] for m in marks if k in m))
            for k in keys:
                print(f"  {statistics.median(m[k] for m in marks if k in m):7.1f}  {k}")
        internal = os.path.dirname(PAGE)
        lazy = sorted(f for f in os.listdir(internal) if f.startswith("pennoak_page_v1.") and f.endswith(".js"))
        print(f"page at first load: {os.path.getsize(PAGE) / 1024:.0f} KiB ({os.path.basename(PAGE)});"
              f" loaded later: " + ", ".join(f"{f} {os.path.getsize(os.path.join(internal, f)) / 1024:.0f} KiB" for f in lazy))
    finally:
        xvfb.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
