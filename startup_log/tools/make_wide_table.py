#!/usr/bin/env python3
"""Writes startup_log/wide_table.inc: the code point ranges of East Asian width Wide,
Fullwidth or Ambiguous, which the log counts as two columns."""
import os
import sys
import unicodedata

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wide_table.inc")
ranges = []
start = None
for cp in range(0x110000):
    wide = unicodedata.east_asian_width(chr(cp)) in ("W", "F", "A")
    if wide and start is None:
        start = cp
    if not wide and start is not None:
        ranges.append((start, cp - 1))
        start = None
if start is not None:
    ranges.append((start, 0x10FFFF))
with open(out, "w", encoding="ascii") as f:
    f.write(f"// Made by tools/make_wide_table.py from Unicode {unicodedata.unidata_version}; do not edit.\n")
    for a, b in ranges:
        f.write(f"{{0x{a:X}, 0x{b:X}}},\n")
print(f"{len(ranges)} ranges", file=sys.stderr)
