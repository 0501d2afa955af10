#!/usr/bin/python3
"""Changes 1,000 cells of the sheet document dure2re wrote for the benchmark workbook:
    edit_table.py in.md out.md
The amount column (4th) of every 50th body row gets a new number."""
import sys

lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
body = [i for i, l in enumerate(lines) if l.startswith("| ") and not l.startswith(("| id ", "| --- "))]
changed = 0
for n, i in enumerate(body):
    if n % 50 or changed == 1000:
        continue
    cells = lines[i].split(" | ")
    cells[3] = str(int(cells[3]) + 1)
    lines[i] = " | ".join(cells)
    changed += 1
assert changed == 1000, changed
open(sys.argv[2], "w", encoding="utf-8").write("\n".join(lines))
