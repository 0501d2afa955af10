#!/usr/bin/env python3
"""A large document in the real window under Xvfb: the 50,000 × 10 workbook as a Markdown tab
(6.5 MB, made by dure2re from bench/dure2re's sample workbook) against a one-line document.

    bench/large_doc/run.py [build folder] [rounds] [--lead]

Per round, in turn: spawn → the page's "画面表示完了" with the one-line document and with the
large one (median of the pairwise ratios is quoted); then bursts of keys typed at 50 ms through
XTest, first in the one-line tab (the floor under the same load), then into one table cell of
the large tab, with the page's own figures from its log ("入力から描画まで": keydown to the next
animation frame, also counted from the event's own time, and when the edit was shown in the
preview after the last key). The web process's peak memory is read before the window ends; the
window's children are ended with it. LARGE_DOC=path uses a Markdown file made before. --lead puts
a comment and a link at the top of the large document and the link's reference definition at its
end (constructs every part of the preview depends on)."""
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "testing"))
from xserver import X, XServer, wait_for  # noqa: E402

ARGS = [a for a in sys.argv[1:] if a != "--lead"]
LEAD = "--lead" in sys.argv[1:]
BUILD = os.path.abspath(ARGS[0] if ARGS else os.path.join(ROOT, "build"))
ROUNDS = int(ARGS[1]) if len(ARGS) > 1 else 3
LEAD_TEXT = "<!-- 集計表の注記 -->\n\n出典: [出典]\n\n"
END_TEXT = "\n\n[出典]: https://example.com/source \"出典\"\n"
KEYS = 30          # keys per burst
MIN_BURSTS = 4     # bursts per round at least, after the document is drawn
MAX_BURSTS = 15    # and at most
PAUSE = 3          # seconds between bursts
KEY_GAP = 0.05     # seconds between keys
HANG = 600


class Window:
    """pennoak with one file, its stderr read for trace events."""

    def __init__(self, env, path):
        # A state folder of its own: a window ended with a tab unsaved leaves a recovery copy,
        # and the next window's offer to restore it would take the keys typed.
        env = dict(env, XDG_STATE_HOME=tempfile.mkdtemp(prefix="state_", dir=env["HOME"]))
        self.t0 = time.time() * 1000
        self.proc = subprocess.Popen([os.path.join(BUILD, "pennoak"), path], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.events = []

    def wait_event(self, name, after=0):
        end = time.time() + HANG
        for e in self.events:
            if e[1] == name and e[0] > after:
                return e
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            m = re.match(r"event (\S+) ([^\t]*)\t?(.*)", line)
            if m:
                e = (float(m.group(1)), m.group(2), m.group(3))
                self.events.append(e)
                if e[1] == name and e[0] > after:
                    return e
            if time.time() > end:
                break
        raise RuntimeError(f"no event {name}")

    def web_peak_kb(self):
        peak = 0
        for pid in subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True).stdout.split():
            try:
                with open(f"/proc/{pid}/status") as f:
                    m = re.search(r"VmHWM:\s+(\d+)", f.read())
                    peak = max(peak, int(m.group(1)) if m else 0)
            except OSError:
                pass
        return peak

    def close(self):
        children = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True).stdout.split()
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        for pid in children:  # a web process busy in script outlives its window
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass


def connect(display):
    """X on the display, or None while the server still resets after its first client left."""
    try:
        return X(display)
    except AssertionError:
        return None


def drawn_ms(env, path):
    w = Window(env, path)
    try:
        return w.wait_event("画面表示完了")[0] - w.t0
    finally:
        w.close()


def typing(env, path, x):
    """Bursts of keys in one cell: key-to-paint samples and catch-up times (ms)."""
    w = Window(env, path)
    samples, caught, queued = [], [], []
    try:
        w.wait_event("画面表示完了")
        x.move(300, 300)
        down = 8 + (LEAD_TEXT.count("\n") if LEAD and path.endswith("_lead.md") else 0)
        for k in ["Down"] * down + ["End", "Left", "Left"]:  # into the third row's last cell
            x.key(k)
            time.sleep(KEY_GAP)
        after = 0
        # Bursts 3 s apart until two have found the preview caught up within the wait.
        for _ in range(MAX_BURSTS):
            for i in range(KEYS):
                x.key("x" if i % 2 else "BackSpace" if i % 6 == 5 else "y")
                time.sleep(KEY_GAP)
            e = w.wait_event("入力から描画まで", after)
            after = e[0]
            detail = e[2]
            parts = detail.split(" / ")
            burst = [float(v) for v in parts[0].split("ms: ", 1)[1].split()]
            samples += burst
            queued.append(float(re.search(r"p95 ([\d.]+)", parts[1]).group(1)))
            print(f"  {os.path.basename(path)} burst: n={len(burst)} p95 {p95(burst):.0f} max {max(burst):.0f} ms; from the event's time {parts[1]}; {parts[2]}",
                  flush=True)
            m = re.search(r"プレビュー (\d+) ms で追いつき", detail)
            caught.append(float(m.group(1)) if m else float("inf"))
            if len(caught) >= MIN_BURSTS and sum(1 for c in caught if c != float("inf")) >= 2:
                break
            time.sleep(PAUSE)
        return samples, caught, queued, w.web_peak_kb()
    finally:
        w.close()


def p95(values):
    s = sorted(values)
    return s[min(len(s) - 1, max(0, -(-95 * len(s) // 100) - 1))]


def make_document(work):
    big = os.environ.get("LARGE_DOC")
    if big:
        return big
    book = os.path.join(work, "sample.xlsx")
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "bench", "dure2re", "make_sample.py"), book], check=True)
    subprocess.run([os.path.join(BUILD, "dure2re"), book, "-o", work], check=True, stdout=subprocess.DEVNULL)
    mds = [os.path.join(d, n) for d, _, names in os.walk(work) for n in names if n.endswith(".md")]
    return max(mds, key=os.path.getsize)


def main():
    work = tempfile.mkdtemp(prefix="pennoak_large_doc_")
    big = make_document(work)
    if LEAD:
        with open(big, encoding="utf-8") as f:
            text = f.read()
        big = os.path.join(work, os.path.basename(big)[:-3] + "_lead.md")
        with open(big, "w", encoding="utf-8") as f:
            f.write(LEAD_TEXT + text + END_TEXT)
    small = os.path.join(work, "one_line.md")
    with open(small, "w", encoding="utf-8") as f:
        f.write("# 一行\n")
    print(f"large document: {os.path.getsize(big) / 1e6:.1f} MB, {sum(1 for _ in open(big, encoding='utf-8'))} lines")
    for sub in ("local", "run"):
        os.makedirs(os.path.join(work, sub), mode=0o700, exist_ok=True)
    with XServer() as display:
        env = dict(os.environ, DISPLAY=display, GSETTINGS_BACKEND="memory", WEBKIT_DISABLE_DMABUF_RENDERER="1",
                   LOCALAPPDATA=os.path.join(work, "local"), XDG_RUNTIME_DIR=os.path.join(work, "run"), HOME=work,
                   PENNOAK_TRACE_EVENTS="1")
        env.pop("WAYLAND_DISPLAY", None)
        x = wait_for(lambda: connect(display), "a connection to " + display, 30)
        drawn_ms(env, small)  # warm-up
        pairs, samples, caught, peaks, queued_p95 = [], [], [], [], []
        anchor, anchor_queued, latency_pairs = [], [], []
        for _ in range(ROUNDS):
            a = drawn_ms(env, small)
            b = drawn_ms(env, big)
            pairs.append((a, b))
            s0, _, q0, _ = typing(env, small, x)  # the floor under the same load
            anchor += s0
            anchor_queued += q0
            s, c, q, peak = typing(env, big, x)
            samples += s
            queued_p95 += q
            latency_pairs.append(p95(s) / max(p95(s0), 1.0))
            caught += c
            peaks.append(peak)
        load = os.getloadavg()
        smalls = [a for a, _ in pairs]
        bigs = [b for _, b in pairs]
        print(f"spawn → drawn, one line  median {statistics.median(smalls):7.0f} ms  min {min(smalls):7.0f}  max {max(smalls):7.0f}")
        print(f"spawn → drawn, 6.5 MB    median {statistics.median(bigs):7.0f} ms  min {min(bigs):7.0f}  max {max(bigs):7.0f}")
        print(f"median of pairwise ratios large / one line: {statistics.median(b / a for a, b in pairs):.2f} (target <= 1.5)")
        print(f"key to paint: n={len(samples)} median {statistics.median(samples):.1f} ms  p95 {p95(samples):.1f} ms  "
              f"max {max(samples):.1f} ms (target p95 <= 50)")
        print(f"key to paint in the one-line document (the same window under the same load): median "
              f"{statistics.median(anchor):.1f} ms  p95 {p95(anchor):.1f} ms; median of the rounds' p95 ratios large / one line "
              f"{statistics.median(latency_pairs):.2f}")
        print(f"key to paint from the event's own time, one-line document: median of the bursts' p95 "
              f"{statistics.median(anchor_queued):.0f} ms, worst {max(anchor_queued):.0f} ms")
        print(f"key to paint from the event's own time (queue before the page included): median of the bursts' p95 "
              f"{statistics.median(queued_p95):.0f} ms, worst {max(queued_p95):.0f} ms")
        print("preview caught up after the last key of a burst (ms):", " ".join(f"{c:.0f}" for c in caught),
              "(inf: not within 1.5 s; target <= 1000)")
        print(f"web process peak: {max(peaks) / 1024:.0f} MB")
        print(f"load average: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")


if __name__ == "__main__":
    main()
