"""export_xlsx through the real pennoak-bridge with scripted answers to its questions."""
import glob
import os
import shutil

import openpyxl
import pytest

from bridge_driver import BUILD, Bridge, bridge_copy
from readback import FAULTS, check_cells, fixture_copy
from test_du2doro import TAB, edited

LINK = {"layout": "table", "row": 3, "col": 2}


def meta(book, sheet="売上", **extra):
    return {"book": book, "sheet": sheet, **LINK, **extra}


def backups(tmp_path, stem="book"):
    return glob.glob(str(tmp_path / f"{stem}_変更前_*"))


@pytest.fixture(scope="module")
def bridge():
    with Bridge() as b:
        yield b


def test_replace_with_difference_sheet(tmp_path, bridge):
    book = fixture_copy(tmp_path, "book.xlsx")
    text = edited(a=("| りんご | 3 | 120.5 | 2025-01-05 | 361.5 |", "| りんご | 3 | 120.5 | 2025-01-05 | 7 |"))
    r = bridge.call("export_xlsx", ["replace", "売上.md", text, meta(book)], answers=["yes"])
    assert r["ok"], r
    assert r["message"] == "シート「売上」の 1 個のセルを書き換えました（差分シートつき）"
    (backup,) = backups(tmp_path)
    assert r["notes"][0] == "変更前のブックを残しました:\n" + backup
    assert "数式だったところを値で上書きしたセル:\nF4" in r["notes"]
    assert any(n.startswith("このシートには結合セルがあります（B9:D9）。") for n in r["notes"])
    assert r["notes"][-1].startswith("開いているタブの内容は、書き換える前のままです。")
    assert r["count"] == 1 and r["report_name"] == "差分_売上.md"
    assert "## 数式のセル" in r["report"] and "\u3000F4" in r["report"]
    question = bridge.dialogs[-1]
    assert question["kind"] == "yes_no_cancel"
    assert "「book_変更前_日時.xlsx」として同じフォルダに残します。" in question["message"]
    assert "書き換えたあとでは、差分を出せなくなります。" in question["message"]
    check_cells(book, {("売上", "F4"): 7, ("差分_売上", "A8"): "F4", ("差分_売上", "E8"): "=C4*D4"})


def test_replace_answered_no_has_no_report(tmp_path, bridge):
    book = fixture_copy(tmp_path, "book.xlsx")
    r = bridge.call("export_xlsx", ["replace", "売上.md", edited(a=("| 5 | 80 |", "| 6 | 80 |")), meta(book)],
                    answers=["no"])
    assert r["ok"] and "report" not in r and not r["message"].endswith("（差分シートつき）")
    check_cells(book, {("売上", "C5"): 6}, lo=False)
    assert openpyxl.load_workbook(book).sheetnames == ["売上", "メモ"]


@pytest.mark.parametrize("kind, answer", [("replace", "cancel"), ("add", "cancel"), ("diff", False)])
def test_declining_makes_no_backup(tmp_path, bridge, kind, answer):
    book = fixture_copy(tmp_path, "book.xlsx")
    before = open(book, "rb").read()
    r = bridge.call("export_xlsx", [kind, "売上.md", TAB, meta(book)], answers=[answer])
    assert r == {"ok": False, "message": "取りやめました"}
    assert not backups(tmp_path) and open(book, "rb").read() == before


def test_diff_of_unchanged_table(tmp_path, bridge):
    book = fixture_copy(tmp_path, "book.xlsx")
    r = bridge.call("export_xlsx", ["diff", "売上.md", TAB, meta(book)], answers=[True])
    assert r["ok"] and r["message"] == "元のシートと同じ内容でした（違いはありません）" and r["count"] == 0
    assert "元のシートと**同じ内容**でした。" in r["report"]
    check_cells(book, {("差分_売上", "B5"): "0 件", ("差分_売上", "A8"): None})


@pytest.mark.parametrize("kind, link, message", [
    ("replace", None, "このタブは Excel ブックから開いたものではありません。\n「シートとして足す」をお使いください。"),
    ("diff", {"layout": "list"}, "このシートは長文のため、表ではなく記事形式で開いています。\n表に戻せないので、置き換えと差分は使えません。"),
    ("replace", {"book": "old.xls"}, ".xls（2003以前）のブックには書き込めません。\nExcel でいちど .xlsx として保存し直してください。"),
    ("diff", {"book": "gone.xlsx"}, "元のブックが見つかりません:\n{gone}"),
])
def test_refusals_before_anything_is_asked(tmp_path, bridge, kind, link, message):
    book = fixture_copy(tmp_path, "book.xlsx")
    fixture_copy(tmp_path, "book.xlsx", "old.xls")
    m = None
    if link is not None:
        m = meta(book)
        m.update({k: (str(tmp_path / v) if k == "book" else v) for k, v in link.items()})
    asked = len(bridge.dialogs)
    r = bridge.call("export_xlsx", [kind, "売上.md", TAB, m])
    assert r == {"ok": False, "message": message.format(gone=tmp_path / "gone.xlsx")}
    assert len(bridge.dialogs) == asked


def test_add_from_markdown_tab_asks_for_a_new_workbook(tmp_path, bridge):
    target = str(tmp_path / "新規")
    r = bridge.call("export_xlsx", ["add", "報告.md", "| a | b |\n| --- | --- |\n| 1 | x |\n", None], answers=[[target]])
    assert r["ok"] and r["path"] == target + ".xlsx" and r["message"] == "新しいブックに「表1」を足しました"
    assert r["notes"] == []
    save = bridge.dialogs[-1]
    assert save["kind"] == "save" and save["name"] == "報告_表.xlsx"
    assert save["filters"] == ["Excel workbook (*.xlsx)", "All files (*.*)"]
    check_cells(target + ".xlsx", {("表1", "A1"): "a", ("表1", "A2"): 1, ("表1", "B2"): "x"})


def test_add_cancelled_save_dialog_is_silent(tmp_path, bridge):
    r = bridge.call("export_xlsx", ["add", "", "| a |\n| --- |\n| 1 |\n", None], answers=[None])
    assert r == {"ok": False, "message": ""}
    assert bridge.dialogs[-1]["name"] == "表_表.xlsx"


def test_add_from_xls_tab_writes_a_new_workbook(tmp_path, bridge):
    xls = fixture_copy(tmp_path, "book.xlsx", "old.xls")
    target = str(tmp_path / "from_xls.xlsx")
    r = bridge.call("export_xlsx", ["add", "売上.md", "| a |\n| --- |\n| 1 |\n", meta(xls)], answers=[[target]])
    assert r["ok"] and r["message"] == "新しいブックに「売上_写し」を足しました"
    assert openpyxl.load_workbook(target).sheetnames == ["売上_写し"]
    assert not backups(tmp_path, "old")


def test_add_when_the_sheet_is_gone_adds_plain_sheets_only(tmp_path, bridge):
    book = fixture_copy(tmp_path, "book.xlsx")
    r = bridge.call("export_xlsx", ["add", "x.md", "| a |\n| --- |\n| 1 |\n", meta(book, "消えた")], answers=["yes"])
    assert r["ok"] and "report" not in r and not r["message"].endswith("（差分シートつき）")
    assert r["message"] == "book.xlsxに「消えた_写し」を足しました"
    check_cells(book, {("消えた_写し", "A2"): 1}, lo=False)


def test_object_note_counts_charts(tmp_path, bridge):
    book = fixture_copy(tmp_path, "charts.xlsx")
    text = "| 月 | 件数 |\n| --- | --- |\n| 1月 | 11 |\n"
    r = bridge.call("export_xlsx", ["diff", "数値.md", text, meta(book, "数値")], answers=[True])
    assert r["ok"]
    note = next(n for n in r["notes"] if n.startswith("【確認してください】"))
    assert note.splitlines()[0] == "【確認してください】このブックには グラフ 2 個 が入っています。"
    with __import__("zipfile").ZipFile(book) as z:
        assert len([n for n in z.namelist() if n.startswith("xl/charts/chart")]) == 2


def test_label_note(tmp_path, bridge):
    book = fixture_copy(tmp_path, "labeled.xlsx")
    r = bridge.call("export_xlsx", ["replace", "売上.md", edited(a=("| 2 | 300 |", "| 3 | 300 |")), meta(book)],
                    answers=["no"])
    assert "秘密度ラベルなどの情報を、元のブックから引き継ぎました。" in r["notes"]


def test_replace_that_cannot_replace_the_workbook_removes_the_backup(tmp_path):
    book = fixture_copy(tmp_path, "book.xlsx")
    before = open(book, "rb").read()
    exe = bridge_copy(str(tmp_path), ["dure2re"])
    shutil.copy2(os.path.join(FAULTS, "du2doro.so"), os.path.dirname(exe))
    shutil.copy2(os.path.join(BUILD, "_internal", "dure2re.so"), os.path.dirname(exe))
    with Bridge(exe=exe, env={"PENNOAK_TEST_SAVE_FAULT": "rename"}) as b:
        r = b.call("export_xlsx", ["replace", "売上.md", edited(a=("| 5 | 80 |", "| 6 | 80 |")), meta(book)],
                   answers=["no"])
    assert r == {"ok": False, "message": "元のブックを置き換えられません。\nExcel で開いたままになっていないか確認してください。"
                                         "\n\n元のブックには手を付けていません。"}
    assert not backups(tmp_path) and open(book, "rb").read() == before
    assert not os.path.exists(book + ".du2doro.tmp")


def test_missing_components(tmp_path):
    exe = bridge_copy(str(tmp_path / "a"), [])
    with Bridge(exe=exe) as b:
        r = b.call("export_xlsx", ["add", "x.md", "| a |\n| --- |\n| 1 |\n", None])
    assert not r["ok"] and r["message"].startswith("Excel 書き出しの処理を読み込めません。")
    book = fixture_copy(tmp_path, "book.xlsx")
    exe = bridge_copy(str(tmp_path / "b"), ["du2doro"])
    with Bridge(exe=exe) as b:
        r = b.call("export_xlsx", ["diff", "x.md", TAB, meta(book)], answers=[True])
    assert not r["ok"] and r["message"].startswith("dure2re を読み込めません（")
    assert r["message"].endswith("）。\ndu2doro と同じフォルダに置いてください。")
    assert not backups(tmp_path)


def test_read_only_workbook_is_not_replaced(tmp_path, bridge):
    book = fixture_copy(tmp_path, "book.xlsx")
    os.chmod(book, 0o444)
    before = open(book, "rb").read()
    r = bridge.call("export_xlsx", ["replace", "売上.md", edited(a=("| 5 | 80 |", "| 6 | 80 |")), meta(book)],
                    answers=["no"])
    assert r["message"].startswith("元のブックを置き換えられません。") and not r["ok"]
    assert not backups(tmp_path) and open(book, "rb").read() == before


def test_table_wider_than_the_sheet(tmp_path, bridge):
    book = fixture_copy(tmp_path, "book.xlsx")
    wide = "| " + " | ".join(["h"] * 16400) + " |\n|" + "---|" * 16400 + "\n"
    r = bridge.call("export_xlsx", ["add", "x.md", wide, None], answers=[[str(tmp_path / "wide.xlsx")]])
    assert not r["ok"] and r["message"].startswith("表がシートに収まりません（シート「表1」の 1 行目・16385 列目）。")
    assert not os.path.exists(tmp_path / "wide.xlsx")
    # Into a copy of a sheet whose block starts at column B, one column fewer already overflows.
    r = bridge.call("export_xlsx", ["replace", "売上.md", "| " + " | ".join(["h"] * 16384) + " |\n|" + "---|" * 16384 + "\n",
                                    meta(book)], answers=["no"])
    assert not r["ok"] and "16385 列目" in r["message"] and not backups(tmp_path)


def test_backup_cut_short_is_refused_and_removed(tmp_path):
    """A copy the file-size limit cut short is no backup: nothing is written, nothing is left."""
    book = fixture_copy(tmp_path, "book.xlsx")
    before = open(book, "rb").read()
    limited = tmp_path / "limited-bridge"
    limited.write_text(f"#!/bin/sh\ntrap '' XFSZ\nulimit -f {len(before) // 2 // 512}\n"
                       f"exec {os.path.join(BUILD, 'pennoak-bridge')} \"$@\"\n")
    limited.chmod(0o755)
    with Bridge(exe=str(limited)) as b:
        r = b.call("export_xlsx", ["replace", "売上.md", edited(a=("| 5 | 80 |", "| 6 | 80 |")), meta(book)],
                   answers=["no"])
    assert not r["ok"]
    assert r["message"].startswith("変更前のコピーを作れません: ") and r["message"].endswith("\n\n元のブックには手を付けていません。")
    assert not backups(tmp_path) and open(book, "rb").read() == before
