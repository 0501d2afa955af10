#!/usr/bin/python3
"""Runs dure2re, openpyxl at its fastest (read_only, iter_rows(values_only=True)) and xlsx2csv
on one workbook in turn, round after round, and prints per program the median wall and CPU
time and the peak resident memory, then the median of the pairwise ratios (each round's
dure2re time over the other program's time in the same round).
    compare.py DURE2RE WORKBOOK ROUNDS"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

dure2re, book, rounds = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
out = tempfile.mkdtemp(prefix="dure2re_bench_")
OPENPYXL = ("import openpyxl, sys\n"
            "wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)\n"
            "for ws in wb.worksheets:\n"
            "    for row in ws.iter_rows(values_only=True):\n"
            "        pass\n")
programs = {
    "dure2re": [dure2re, book, "-o", out],
    "openpyxl": ["/usr/bin/python3", "-c", OPENPYXL, book],
    "xlsx2csv": ["xlsx2csv", book, os.path.join(out, "sample.csv")],
}


def run(cmd):
    """Wall seconds, CPU seconds and peak resident KB of one run."""
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {cmd}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


results = {name: [] for name in programs}
names = list(programs)
for r in range(rounds):
    order = names[r % len(names):] + names[:r % len(names)]  # who goes first rotates
    for name in order:
        results[name].append(run(programs[name]))

print(f"{rounds} rounds on {book}")
for name, rs in results.items():
    print(f"{name:9} wall {statistics.median(w for w, _, _ in rs):7.3f} s  cpu {statistics.median(c for _, c, _ in rs):7.3f} s"
          f"  peak {max(m for _, _, m in rs) / 1024:6.1f} MB")
for other in ("openpyxl", "xlsx2csv"):
    walls = [d[0] / o[0] for d, o in zip(results["dure2re"], results[other])]
    cpus = [d[1] / o[1] for d, o in zip(results["dure2re"], results[other])]
    print(f"dure2re / {other}: wall {statistics.median(walls):.3f}x  cpu {statistics.median(cpus):.3f}x"
          f" (median of {rounds} pairwise ratios)")
