#!/usr/bin/env python3
"""Start-up benchmark: time from process start to the page's DOMContentLoaded under Xvfb,
warm, for pennoak against a bare WebKitGTK window on the same page file.

    bench/startup/run.py [build folder] [runs]

Both are measured from just before the process is spawned to the wall-clock moment the
process receives the page's DOMContentLoaded (pennoak: its "DOM構築完了" start-up event)."""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 15
PAGE = os.path.join(BUILD, "_internal", "pennoak_page_v1.html")


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1366x768x24", "-nolisten", "tcp"],
                            pass_fds=[w], stderr=subprocess.DEVNULL)
    os.close(w)
    display = ":" + os.read(r, 32).decode().strip()
    os.close(r)
    return proc, display


def measure(cmd, env, marker):
    t0 = time.time() * 1000
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        for raw in proc.stdout:
            line = raw.decode(errors="replace")
            if marker(line):
                return float(line.split()[1]) - t0
        raise RuntimeError("no DOMContentLoaded from " + cmd[0])
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()


def main():
    work = tempfile.mkdtemp(prefix="pennoak_bench_")
    bare = os.path.join(work, "bare_window")
    flags = subprocess.check_output(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"]).decode().split()
    subprocess.check_call(["cc", "-O2", os.path.join(HERE, "bare_window.c"), "-o", bare, *flags])
    doc = os.path.join(work, "a.md")
    with open(doc, "w", encoding="utf-8") as f:
        f.write("# ベンチマーク\n\n本文\n")
    xvfb, display = start_xvfb()
    os.makedirs(os.path.join(work, "local"))
    os.makedirs(os.path.join(work, "run"), mode=0o700)
    env = dict(os.environ, DISPLAY=display, GSETTINGS_BACKEND="memory", WEBKIT_DISABLE_DMABUF_RENDERER="1",
               LOCALAPPDATA=os.path.join(work, "local"), XDG_RUNTIME_DIR=os.path.join(work, "run"), HOME=work,
               PENNOAK_TRACE_EVENTS="1")
    env.pop("WAYLAND_DISPLAY", None)
    try:
        cases = {
            "bare WebKitGTK window": ([bare, PAGE], lambda l: l.startswith("dom ")),
            "pennoak a.md": ([os.path.join(BUILD, "pennoak"), doc], lambda l: l.startswith("event ") and "DOM構築完了" in l),
        }
        results = {name: [] for name in cases}
        for name, (cmd, marker) in cases.items():
            measure(cmd, env, marker)  # warm-up
        for _ in range(RUNS):  # interleaved, so drift hits both alike
            for name, (cmd, marker) in cases.items():
                results[name].append(measure(cmd, env, marker))
        medians = {}
        for name, ms in results.items():
            medians[name] = statistics.median(ms)
            print(f"{name:24s} median {medians[name]:7.1f} ms  min {min(ms):7.1f}  max {max(ms):7.1f}  (n={len(ms)})")
        ratio = medians["pennoak a.md"] / medians["bare WebKitGTK window"]
        print(f"ratio pennoak / bare: {ratio:.3f} (target <= 1.15)")
    finally:
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
