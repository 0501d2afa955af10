#!/usr/bin/env python3
"""What the start-up log costs: pennoak from process start to the page's "画面表示完了" under
Xvfb, warm, with the log on (the default) against the same program with `log = off` in its
settings file. Runs are interleaved; the median of the pairwise ratios is quoted.

    bench/startup/log_cost.py [build folder] [runs]"""
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as startup  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(startup.HERE, "..", "..", "build"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 15


def copy_program(root, name, ini):
    folder = os.path.join(root, name)
    os.makedirs(folder)
    shutil.copy2(os.path.join(BUILD, "pennoak"), folder)
    os.symlink(os.path.join(BUILD, "_internal"), os.path.join(folder, "_internal"))
    if ini:
        with open(os.path.join(folder, "pennoak.ini"), "w", encoding="utf-8") as f:
            f.write(ini)
    return os.path.join(folder, "pennoak")


def main():
    work = tempfile.mkdtemp(prefix="pennoak_logcost_")
    doc = os.path.join(work, "a.md")
    with open(doc, "w", encoding="utf-8") as f:
        f.write("# ベンチマーク\n\n本文\n")
    on = copy_program(work, "on", "")
    off = copy_program(work, "off", "[settings]\nlog = off\n")
    xvfb, display = startup.start_xvfb()
    for sub in ("local", "run"):
        os.makedirs(os.path.join(work, sub), mode=0o700)
    env = dict(os.environ, DISPLAY=display, GSETTINGS_BACKEND="memory", WEBKIT_DISABLE_DMABUF_RENDERER="1",
               LOCALAPPDATA=os.path.join(work, "local"), XDG_RUNTIME_DIR=os.path.join(work, "run"), HOME=work,
               PENNOAK_TRACE_EVENTS="1")
    env.pop("WAYLAND_DISPLAY", None)
    drawn = lambda line: line.startswith("event ") and "画面表示完了" in line  # noqa: E731
    try:
        startup.measure([on, doc], env, drawn)  # warm-up
        startup.measure([off, doc], env, drawn)
        pairs = []
        for _ in range(RUNS):
            a = startup.measure([on, doc], env, drawn)
            b = startup.measure([off, doc], env, drawn)
            pairs.append((a, b))
        ons = [a for a, _ in pairs]
        offs = [b for _, b in pairs]
        print(f"log on   median {statistics.median(ons):7.1f} ms  min {min(ons):7.1f}  max {max(ons):7.1f}  (n={len(ons)})")
        print(f"log off  median {statistics.median(offs):7.1f} ms  min {min(offs):7.1f}  max {max(offs):7.1f}")
        ratio = statistics.median(a / b for a, b in pairs)
        print(f"median of pairwise ratios on / off: {ratio:.3f} (target <= 1.02)")
        print("log written:", os.path.getsize(os.path.join(work, "on", "pennoak.log")), "bytes;",
              "off wrote none:", not os.path.exists(os.path.join(work, "off", "pennoak.log")))
    finally:
        xvfb.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
