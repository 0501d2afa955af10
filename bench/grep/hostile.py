#!/usr/bin/python3
"""Hostile files for the folder search, each searched alone through pennoak-bridge (the whole
process under /usr/bin/time -v): the seconds to the answer, the skip entry and the peak memory;
then how long a stop takes to end a search that is inside one file.

  BUILD_DIR=build bench/grep/hostile.py
"""
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BRIDGE = os.path.join(os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))), "pennoak-bridge")


def white_png(path, side):
    """A white greyscale PNG of side × side pixels, written without holding its pixels."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    z = zlib.compressobj(9)
    row = b"\0" + b"\xff" * side
    idat = b"".join(z.compress(row) for _ in range(side)) + z.flush()
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)) +
                chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def search(folder, pattern, opts):
    req = json.dumps({"id": 1, "op": "grep", "args": [folder, pattern, opts]}) + "\n"
    p = subprocess.run(["/usr/bin/time", "-v", BRIDGE], input=req, capture_output=True, text=True)
    answer = json.loads(p.stdout.splitlines()[0])["result"]
    peak = next(int(l.split()[-1]) for l in p.stderr.splitlines() if "Maximum resident" in l)
    return answer, peak


def main():
    random.seed(1)
    letters = "".join(random.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(1_000_000))
    cases = [
        ("one line of 1,000,000 a", "a" * 1_000_000, "a.*a.*b"),
        ("1 MB of random letters", letters, ".*.*=.*;"),
        ("1 MB of random letters", letters, "e.*e.*zq"),
        ("2,000 lines aaaaaaaaaaaaaaaaaaaab", "aaaaaaaaaaaaaaaaaaaab\n" * 2000, "(a+)+$"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        for what, text, pattern in cases:
            folder = tempfile.mkdtemp(dir=tmp)
            with open(os.path.join(folder, "f.md"), "w") as f:
                f.write(text)
            t = time.monotonic()
            r, peak = search(folder, pattern, {"regex": True})
            print(f"{what:36} {pattern:10} {time.monotonic() - t:6.2f} s  {peak // 1024:4} MB  "
                  f"skipped {r['skipped']}  hits {len(r['hits'])}")
        for side in (24000, 6300):
            folder = tempfile.mkdtemp(dir=tmp)
            white_png(os.path.join(folder, "white.png"), side)
            t = time.monotonic()
            r, peak = search(folder, "x", {})
            print(f"white PNG {side} x {side:<22} {time.monotonic() - t:6.2f} s  {peak // 1024:4} MB  skipped {r['skipped']}")
        folder = tempfile.mkdtemp(dir=tmp)
        with open(os.path.join(folder, "f.md"), "w") as f:
            f.write("aaaaaaaaaaaaaaaaaaaab\n" * 200_000)
        p = subprocess.Popen([BRIDGE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        p.stdin.write(json.dumps({"id": 1, "op": "grep", "args": [folder, "(a+)+$", {"regex": True}]}) + "\n")
        p.stdin.flush()
        time.sleep(1)
        t = time.monotonic()
        p.stdin.write(json.dumps({"id": 2, "op": "grep_cancel", "args": []}) + "\n")
        p.stdin.close()
        for line in p.stdout:
            m = json.loads(line)
            if m.get("id") == 1:
                print(f"stop inside (a+)+$ over 200,000 lines: answered {time.monotonic() - t:.3f} s after the stop, "
                      f"stopped {m['result']['stopped']}")
        p.wait()
    print("load average", " ".join(f"{x:.1f}" for x in os.getloadavg()))


if __name__ == "__main__":
    sys.exit(main())
