#!/usr/bin/python3
"""Converts workbooks with two dure2re builds and checks that they print the same progress
and write the same files, byte for byte: every workbook under the repository's test fixtures,
plus any given on the command line (the benchmark workbook).
    same_output.py OLD_DURE2RE NEW_DURE2RE [WORKBOOK ...]
An old build comes from a separate worktree: git worktree add /tmp/old main && BUILD_DIR=...
Exit status 1 and the differing workbooks listed when any output differs."""
import filecmp
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

old, new = (os.path.abspath(p) for p in sys.argv[1:3])
root = pathlib.Path(__file__).resolve().parents[2]
books = sorted(str(p) for ext in ("*.xlsx", "*.xlsm", "*.xls")
               for p in root.glob(f"*/tests/fixtures/**/{ext}"))
books += [os.path.abspath(p) for p in sys.argv[3:]]
VARIANTS = ([], ["--all", "--no-header"], ["--layout", "list"], ["--flat", "--layout", "table"])


def convert(program, book, args, out):
    """Printed text (the output folder written as OUT) and the files written, by name."""
    os.makedirs(out)
    copy = os.path.join(out, "in", os.path.basename(book))
    os.makedirs(os.path.dirname(copy))
    shutil.copy(book, copy)
    done = subprocess.run([program, copy, "-o", os.path.join(out, "md"), *args], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=600)
    printed = done.stdout.replace(out.encode(), b"OUT")
    files = {}
    for dirpath, _, names in os.walk(os.path.join(out, "md")):
        for n in names:
            path = os.path.join(dirpath, n)
            files[os.path.relpath(path, out)] = path
    return done.returncode, printed, files


failed = []
with tempfile.TemporaryDirectory() as tmp:
    for k, book in enumerate(books):
        for v, args in enumerate(VARIANTS):
            a = convert(old, book, args, os.path.join(tmp, f"{k}_{v}_old"))
            b = convert(new, book, args, os.path.join(tmp, f"{k}_{v}_new"))
            same = a[0] == b[0] and a[1] == b[1] and a[2].keys() == b[2].keys() and all(
                filecmp.cmp(a[2][n], b[2][n], shallow=False) for n in a[2])
            if not same:
                failed.append(f"{book} {' '.join(args)}")
            shutil.rmtree(os.path.join(tmp, f"{k}_{v}_old"))
            shutil.rmtree(os.path.join(tmp, f"{k}_{v}_new"))
print(f"{len(books)} workbooks × {len(VARIANTS)} option sets: "
      + ("all the same" if not failed else f"{len(failed)} differ"))
for f in failed:
    print("  differs:", f)
sys.exit(1 if failed else 0)
