"""SIGKILL at many moments of a 50,000-row replace: the workbook on disk is always the old one
or the new one, never a mixture. The moments are system calls (strace stops the program at
the N-th write, at the flush and at the rename), not times."""
import os
import re
import shutil
import subprocess

import openpyxl
import pytest

from readback import DU2DORO

ROWS = 50_000
STRACE = shutil.which("strace")


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    d = tmp_path_factory.mktemp("kill")
    book = d / "old.xlsx"
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("data")
    ws.append(["id", "name", "amount"])
    for i in range(1, ROWS + 1):
        ws.append([i, f"顧客{i:05d}", i * 3])
    wb.save(book)
    # The sheet as a tab shows it, every 500th amount changed.
    lines = ["# data", "", "| id | name | amount |", "| --- | --- | --- |"]
    for i in range(1, ROWS + 1):
        lines.append(f"| {i} | 顧客{i:05d} | {i * 3 + (1 if i % 500 == 0 else 0)} |")
    md = d / "data.md"
    md.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return d, book, md


def replace(work, name, strace_args=()):
    d, book, md = work
    target = d / name
    shutil.copy(book, target)
    cmd = [DU2DORO, str(md), "--mode", "replace", "--book", str(target), "--sheet", "data"]
    if strace_args:
        out = [] if "-o" in strace_args else ["-o", "/dev/null"]
        cmd = [STRACE, "-qq", *out, *strace_args, "--", *cmd]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
    return target, r


def state_of(path, old_bytes):
    if path.read_bytes() == old_bytes:
        return "old"
    ws = openpyxl.load_workbook(path, read_only=True)["data"]
    amounts = {r[0]: r[2] for r in ws.iter_rows(min_row=2, values_only=True)}
    assert len(amounts) == ROWS
    assert all(amounts[i] == i * 3 + (1 if i % 500 == 0 else 0) for i in range(1, ROWS + 1)), "a mixed workbook"
    return "new"


@pytest.mark.skipif(not STRACE, reason="strace is not installed")
def test_a_kill_at_any_write_flush_or_rename_leaves_the_old_or_the_new_workbook(work):
    d, book, md = work
    old = book.read_bytes()
    # A run without faults: how many writes the program makes (its main thread), and the result.
    counted, r = replace(work, "counted.xlsx", ["-c", "-o", str(d / "count.txt"), "-e", "trace=write,fsync,rename"])
    assert r.returncode == 0, r.stderr
    assert state_of(counted, old) == "new"
    calls = {m.group(2): int(m.group(1)) for m in
             re.finditer(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", (d / "count.txt").read_text(), re.M)}
    writes = calls["write"]
    assert writes > 10, calls

    moments = [("write", n) for n in sorted({1, 2, writes // 4, writes // 2, 3 * writes // 4, writes - 1, writes})]
    moments += [("fsync", n) for n in range(1, calls.get("fsync", 0) + 1)]
    moments += [("rename", 1)]
    seen = set()
    for call, n in moments:
        target, r = replace(work, f"{call}{n}.xlsx", ["-e", f"inject={call}:signal=SIGKILL:when={n}"])
        assert r.returncode != 0, f"not killed at {call} #{n}"
        seen.add(state_of(target, old))
    # Kills before the rename keep the old workbook; the fsync of the folder comes after it.
    assert "old" in seen
