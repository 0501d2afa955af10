#!/usr/bin/python3
"""FAQ import of 10,000 items through pennoak-bridge (one `faq_import` call into an empty
database beside a copy of the bridge, timed from request to answer), against the floor of
the same writes: Python's sqlite3 inserting the parsed rows into a new WAL database with the
same schema in one transaction. Run in turn; the figure is the median of the pairwise ratios.
Also the figure for a second import of the same file (every question found, all skipped).

  BUILD_DIR=build RUNS=5 [ITEMS=10000] bench/faq/run.py
"""
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
os.environ.setdefault("PENNOAK_BUILD", os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))))
sys.path.insert(0, os.path.join(ROOT, "tools", "testing"))
from bridge_driver import Bridge, bridge_copy  # noqa: E402

RUNS = int(os.environ.get("RUNS", "5"))
ITEMS = int(os.environ.get("ITEMS", "10000"))

LINES = ["本報告書は、第{n}四半期の業務改善の取り組みをまとめたものです。", "手順は次のとおりです。",
         "1. 設定画面を開きます。", "2. 「保存」を押します。", "| 項目 | 値 |\n|---|---|\n| 件数 | {n} |",
         "```bash\n## コードの中の見出し\necho {n}\n```", "詳しくは [説明](https://example.com/{n}) を見てください。"]


def make_file(path):
    """Writes the FAQ file; returns its rows (question, answer, category, sort) for the anchor."""
    rnd = random.Random(24)
    out, rows = ["# FAQ（bench）", ""], []
    for n in range(ITEMS):
        q, cat = f"質問 {n}: {rnd.choice(['保存', '印刷', '検索', 'OCR'])}について", f"分類{n % 37}"
        answer = [rnd.choice(LINES).format(n=n) for _ in range(rnd.randint(1, 6))]
        out += [f"## {q}", f"分類: {cat}", ""] + answer + [""]
        rows.append((q, "\n".join(answer), cat, n + 1))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    return rows


def clear(folder):
    for name in ("faq.db", "faq.db-wal", "faq.db-shm"):
        try:
            os.remove(os.path.join(folder, name))
        except FileNotFoundError:
            pass


def bridge_import(exe, md, again=False):
    with Bridge(exe=exe, env={"HOME": os.path.dirname(exe)}) as b:
        if not again:
            clear(os.path.dirname(exe))
        b.call("faq_list")
        start = time.monotonic()
        r = b.call("faq_import", [md, False], timeout=3600)
        took = time.monotonic() - start
    want = ("skipped" if again else "added")
    assert r["ok"] and r[want] == ITEMS, r
    return took


def anchor(folder, rows):
    db = os.path.join(folder, "anchor.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)
    start = time.monotonic()
    c = sqlite3.connect(db)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE faq (id INTEGER PRIMARY KEY AUTOINCREMENT, question TEXT NOT NULL, answer TEXT NOT NULL DEFAULT '',"
              " category TEXT NOT NULL DEFAULT '', sort INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)")
    c.execute("CREATE INDEX ix_faq_sort ON faq (sort, id)")
    c.execute("CREATE INDEX ix_faq_question ON faq (question, sort, id)")
    with c:
        c.executemany("INSERT INTO faq (question, answer, category, sort, created_at, updated_at) VALUES (?, ?, ?, ?, 'x', 'x')", rows)
    c.close()
    return time.monotonic() - start


def main():
    with tempfile.TemporaryDirectory() as tmp:
        exe = bridge_copy(tmp, ["faq"])
        md = os.path.join(tmp, "faq_10000.md")
        rows = make_file(md)
        bridge_import(exe, md), anchor(tmp, rows)  # warm-up
        ours, floor, again = [], [], []
        for _ in range(RUNS):
            ours.append(bridge_import(exe, md))
            again.append(bridge_import(exe, md, again=True))
            floor.append(anchor(tmp, rows))
        ratios = [o / f for o, f in zip(ours, floor)]
        print(f"items {ITEMS}, file {os.path.getsize(md) / 1e6:.1f} MB, runs {RUNS}")
        print(f"faq_import into an empty database: median {statistics.median(ours):.3f} s (best {min(ours):.3f} s)")
        print(f"faq_import again (all skipped):     median {statistics.median(again):.3f} s")
        print(f"anchor (sqlite3 inserts only):      median {statistics.median(floor):.3f} s (best {min(floor):.3f} s)")
        print(f"median of pairwise ratios: {statistics.median(ratios):.2f}")
        print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
