"""Workbooks opened through the real pennoak-bridge become one tab per visible sheet."""
import os
import shutil

import pytest
from bridge_driver import Bridge, bridge_copy, fixture


def book(name):
    return fixture("dure2re", "tests", "fixtures", name)


def open_paths(paths, exe=None):
    kwargs = {"exe": exe} if exe else {}
    with Bridge(**kwargs) as b:
        return b.call("open_paths", [paths])


def test_visible_sheets_become_tabs_with_link_records():
    r = open_paths([book("tabs.xlsx")])
    assert r["errors"] == [] and r["missing"] == []
    docs = r["docs"]
    assert [d["name"] for d in docs] == ["一覧.md", "記事.md", "売上_前期.md"]
    first, records, sales = docs
    assert first["path"] is None and first["encoding"] == "utf-8" and first["source"] == "tabs.xlsx"
    assert first["excel"] == {"book": book("tabs.xlsx"), "sheet": "一覧", "layout": "table", "row": 3, "col": 2}
    assert first["text"] == "# 一覧\n\n> 出典: tabs.xlsx / シート「一覧」\n\n| 名前 | 値 |\n| --- | --- |\n| x | 1 |\n"
    assert records["excel"]["layout"] == "list"
    assert records["text"].startswith("# 記事\n\n> 出典: tabs.xlsx / シート「記事」\n\n## 1. " + "本文" * 25 + "…\n\n**件名**: 長い\n\n")
    assert sales["excel"]["sheet"] == "売上/前期"
    assert sales["text"].startswith("# 売上/前期\n\n> 出典: tabs.xlsx / シート「売上/前期」\n\n")


def test_fixtures_open(tmp_path):
    r = open_paths([book("book.xlsx"), book("hidden.xls"), book("nosaved.xlsx"), book("mac1904.xlsx")])
    assert r["errors"] == []
    names = [(d["source"], d["name"]) for d in r["docs"]]
    assert ("book.xlsx", "非表示.md") not in names and ("book.xlsx", "極秘.md") not in names
    assert ("book.xlsx", "空.md") not in names
    assert ("hidden.xls", "表.md") in names and ("hidden.xls", "隠し.md") not in names
    detail = next(d for d in r["docs"] if d["name"] == "明細.md")
    assert "| みかん | 100000000000000000000 | 1e-05 | 1000000000000000 | 2024-03-04 09:30 | C:\\\\dir\\\\file |" in detail["text"]


def test_refusals_carry_the_path(tmp_path):
    csv = tmp_path / "csv.xlsx"
    csv.write_text("a,b\n1,2\n", encoding="utf-8")
    pdf = tmp_path / "pdf.xlsx"
    pdf.write_bytes(b"%PDF-1.4\n%\xe2\xe3\n")
    ole = tmp_path / "locked.xlsx"
    shutil.copy(book("hidden.xls"), ole)  # any compound file: how an encrypted workbook is stored
    cut = tmp_path / "cut.xlsx"
    cut.write_bytes(open(book("book.xlsx"), "rb").read()[:4000])
    bomb = tmp_path / "bomb.xlsx"
    shutil.copy(book("bomb.xlsx"), bomb)
    empty = tmp_path / "empty.xlsx"
    empty.write_bytes(b"")
    paths = [csv, pdf, ole, cut, bomb, empty, book("nothing.xlsx")]
    r = open_paths([str(p) for p in paths])
    assert r["docs"] == []
    errors = r["errors"]
    assert len(errors) == len(paths)
    assert errors[0].startswith(f"csv.xlsx: Excel のブックとして読めませんでした。\n\n{csv}\n\n")
    assert errors[1].startswith(f"pdf.xlsx: Excel のブックとして読めませんでした。\n\n{pdf}\n\n")
    assert errors[2].startswith(f"locked.xlsx: このブックは暗号化されているため、開けませんでした。\n\n{ole}\n\n")
    assert str(cut) in errors[3]
    assert "大きすぎる" in errors[4] and str(bomb) in errors[4]
    assert str(empty) in errors[5]
    assert errors[6] == "nothing.xlsx: 変換できるシートがありませんでした。"


def test_component_missing(tmp_path):
    exe = bridge_copy(str(tmp_path), components=())
    r = open_paths([book("report.xlsx")], exe=exe)
    assert r["docs"] == []
    assert r["errors"][0].startswith("report.xlsx: 変換処理（dure2re）を読み込めません。\n\n")
    assert "dure2re をこのアプリと同じフォルダに置くか、" in r["errors"][0]


def test_dropped_workbook_has_no_link(tmp_path):
    import base64
    data = base64.b64encode(open(book("report.xlsx"), "rb").read()).decode()
    with Bridge() as b:
        docs = b.call("open_bytes", ["report.xlsx", data])
    assert [d["name"] for d in docs] == ["明細.md", "集計.md"]
    assert all("excel" not in d and d["path"] is None for d in docs)
