"""The du2doro console program on real workbooks; every written workbook is read back by
openpyxl and LibreOffice."""
import datetime
import glob
import os
import shutil
import subprocess
import zipfile

import openpyxl
import pytest

from readback import FAULTS, check_cells, entries, fixture_copy, raw_entries, run

TAB = """# 売上

> 出典: book.xlsx / シート「売上」

| 品目 | 数 | 単価 | 日付 | 計 | 備考 |
| --- | --- | --- | --- | --- | --- |
| りんご | 3 | 120.5 | 2025-01-05 | 361.5 | 甘い |
| みかん | 5 | 80 | 2025-02-01 | 400 | 一行目<br>二行目 |
| ぶどう | 2 | 300 | 2025-03-09 | 600 |  |
|  |  |  |  |  |  |
|  |  |  |  |  |  |
| 合計は別表 |  |  |  |  |  |
"""


def edited(**swaps):
    text = TAB
    for old, new in swaps.values():
        text = text.replace(old, new, 1)
    return text


def write_md(tmp_path, text, name="売上.md"):
    p = tmp_path / name
    p.write_text(text, encoding="utf-8")
    return str(p)


def backups(tmp_path, stem="book"):
    return sorted(glob.glob(str(tmp_path / f"{stem}_変更前_*")))


def test_replace_rewrites_only_changed_cells_and_keeps_their_format(tmp_path):
    book = fixture_copy(tmp_path, "book.xlsx")
    before = open(book, "rb").read()
    md = write_md(tmp_path, edited(
        a=("| りんご | 3 |", "| りんご | 30 |"),
        b=("一行目<br>二行目", "一行目<br>二行目<br>三行目"),
        c=("| ぶどう | 2 | 300 | 2025-03-09 | 600 |  |", "| ぶどう | 2 | 300 | 2025-04-01 | 600 | 007 |"),
        d=("| 合計は別表 |  |  |  |  |  |", "| 合計は別表 |  |  |  |  |  |\n| メロン | 1 | 900 | 2025-05-05 |  | =B1 |")))
    r = run([md, "--mode", "replace", "--book", book, "--sheet", "売上"])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("変更前のコピー: ") and len(backups(tmp_path)) == 1
    assert open(backups(tmp_path)[0], "rb").read() == before
    assert lines[1] == f"{book} のシート「売上」の 9 個のセルを書き換えました"

    check_cells(book, {
        ("売上", "C4"): 30, ("売上", "B4"): "りんご", ("売上", "G5"): "一行目\n二行目\n三行目",
        ("売上", "E6"): datetime.datetime(2025, 4, 1), ("売上", "G6"): "007",
        ("売上", "F4"): "=C4*D4",  # untouched formula stays a formula
        ("売上", "B10"): "メロン", ("売上", "C10"): 1, ("売上", "E10"): datetime.datetime(2025, 5, 5),
        ("売上", "G10"): "=B1",  # text beginning with "=" where no formula was: stays text
        ("メモ", "A2"): "ここは触らない",
    })
    wb = openpyxl.load_workbook(book)
    ws = wb["売上"]
    # The edited cell keeps fill, border and number format; the added row takes the last row's.
    assert ws["C4"].fill.fgColor.rgb.endswith("E2EFDA") and ws["C4"].border.left.style == "thin"
    assert ws["C4"].number_format == "#,##0"
    c9, c10 = ws["C9"], ws["C10"]
    assert (c10.fill.patternType, c10.border.top.style, c10.font.b, c10.number_format) == \
        (c9.fill.patternType, c9.border.top.style, c9.font.b, c9.number_format)
    assert ws["G10"].data_type == "s"
    # The wrapped cell's row lost its fixed height; the merged range is still there.
    assert not ws.row_dimensions[5].customHeight
    assert "B9:D9" in [str(m) for m in ws.merged_cells.ranges]


def test_unchanged_table_writes_no_cell(tmp_path):
    book = fixture_copy(tmp_path, "book.xlsx")
    r = run([write_md(tmp_path, TAB), "--mode", "replace", "--book", book, "--sheet", "売上"])
    assert r.returncode == 0, r.stderr
    assert "の 0 個のセルを書き換えました" in r.stdout
    # Every entry of the package came through, the sheet part unchanged too.
    assert entries(book) == entries(backups(tmp_path)[0])


def test_macro_workbook_keeps_its_project_and_every_untouched_entry(tmp_path):
    book = fixture_copy(tmp_path, "macro.xlsm")
    original = raw_entries(book)
    r = run([write_md(tmp_path, edited(a=("| 5 | 80 |", "| 6 | 80 |"))), "--mode", "replace", "--book", book,
             "--sheet", "売上"])
    assert r.returncode == 0, r.stderr
    after = raw_entries(book)
    assert zipfile.ZipFile(book).read("xl/vbaProject.bin") == zipfile.ZipFile(FIXTURES_MACRO()).read("xl/vbaProject.bin")
    changed = {n for n in original if after.get(n) != original[n]}
    # Only the sheet written to and the workbook part (recalculation on load) changed; the
    # rest was copied without being unpacked.
    assert changed <= {"xl/worksheets/sheet1.xml", "xl/workbook.xml"}, changed
    check_cells(book, {("売上", "C5"): 6, ("売上", "F5"): "=C5*D5"})


def FIXTURES_MACRO():
    from readback import FIXTURES
    return os.path.join(FIXTURES, "macro.xlsm")


def test_label_stays_after_replace_and_after_output_elsewhere(tmp_path):
    book = fixture_copy(tmp_path, "labeled.xlsx")
    md = write_md(tmp_path, edited(a=("| りんご | 3 |", "| りんご | 4 |")))
    out = str(tmp_path / "out.xlsx")
    r = run([md, "--mode", "replace", "--book", book, "--sheet", "売上", "-o", out])
    assert r.returncode == 0, r.stderr
    assert not backups(tmp_path), "no backup when the source is not written"
    assert open(book, "rb").read() == open(os.path.join(os.path.dirname(FIXTURES_MACRO()), "labeled.xlsx"), "rb").read()
    r = run([md, "--mode", "replace", "--book", book, "--sheet", "売上"])
    assert r.returncode == 0, r.stderr
    for path in (out, book):
        with zipfile.ZipFile(path) as z:
            names = z.namelist()
            assert "docMetadata/LabelInfo.xml" in names
            assert b"MSIP_Label_3c1e0a2b" in z.read("docProps/custom.xml")
            assert b'PartName="/docMetadata/LabelInfo.xml"' in z.read("[Content_Types].xml")
            assert b'Target="docMetadata/LabelInfo.xml"' in z.read("_rels/.rels")
        check_cells(path, {("売上", "C4"): 4})


def test_add_without_book_makes_a_new_workbook_of_plain_sheets(tmp_path):
    md = write_md(tmp_path, "| 名前 | 数 | 日 |\n| --- | --- | --- |\n| 東京 | 1 | 2025-1-5 |\n| 大阪 | 007 | x |\n\n"
                            "## 明細\n\n| a | b |\n|:--|--:|\n| =1+1 | 1234567890123456 |\n", "報告.md")
    r = run([md])
    assert r.returncode == 0, r.stderr
    out = str(tmp_path / "報告_add.xlsx")
    assert r.stdout.strip() == f"{out} に「表1 / 明細」を足しました"
    check_cells(out, {("表1", "A1"): "名前", ("表1", "B2"): 1, ("表1", "C2"): datetime.datetime(2025, 1, 5),
                      ("表1", "B3"): "007", ("明細", "A2"): "=1+1", ("明細", "B2"): "1234567890123456"})
    ws = openpyxl.load_workbook(out)["表1"]
    assert ws["A1"].font.b and ws["A1"].fill.fgColor.rgb.endswith("DDEBF7") and ws["B2"].border.top.style == "thin"
    assert ws.freeze_panes == "A2"
    assert ws.column_dimensions["A"].width == 8
    assert ws["C2"].number_format == "yyyy-mm-dd"
    assert openpyxl.load_workbook(out)["明細"]["A2"].data_type == "s"


def test_add_from_sheet_copies_it_then_rewrites_differences(tmp_path):
    book = fixture_copy(tmp_path, "book.xlsx")
    md = write_md(tmp_path, edited(a=("| りんご | 3 |", "| りんご | 9 |")) + "\n## 次\n\n| x |\n| -- |\n| 1 |\n")
    r = run([md, "--book", book, "--sheet", "売上", "--with-diff"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[1] == f"{book} に「売上_2 / 次」を足しました（元シートの複製）"
    wb = openpyxl.load_workbook(book)
    assert wb.sheetnames == ["売上", "メモ", "差分_売上", "売上_2", "次"]
    copy = wb["売上_2"]
    assert copy["C4"].value == 9 and wb["売上"]["C4"].value == 3
    assert copy["C4"].fill.fgColor.rgb.endswith("E2EFDA") and copy.column_dimensions["B"].width == 18
    assert "B9:D9" in [str(m) for m in copy.merged_cells.ranges]
    check_cells(book, {("売上_2", "C4"): 9, ("売上_2", "F4"): "=C4*D4", ("差分_売上", "A8"): "C4",
                       ("差分_売上", "D8"): "9", ("次", "A2"): 1})


EXCEL_APP = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
             '<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties" '
             'xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">'
             '<Application>Microsoft Excel</Application><DocSecurity>0</DocSecurity>'
             '<HeadingPairs><vt:vector size="2" baseType="variant"><vt:variant><vt:lpstr>ワークシート</vt:lpstr></vt:variant>'
             '<vt:variant><vt:i4>2</vt:i4></vt:variant></vt:vector></HeadingPairs>'
             '<TitlesOfParts><vt:vector size="2" baseType="lpstr"><vt:lpstr>売上</vt:lpstr><vt:lpstr>メモ</vt:lpstr></vt:vector></TitlesOfParts>'
             '<Company>経理部</Company><AppVersion>16.0300</AppVersion></Properties>')


def with_excel_properties(src, dst):
    """The fixture with the document properties Excel writes: the sheets listed by name."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            zout.writestr(info, EXCEL_APP if info.filename == "docProps/app.xml" else zin.read(info.filename))


@pytest.mark.parametrize("adds", [False, True])
def test_sheet_list_in_document_properties_is_never_out_of_date(tmp_path, adds):
    book = str(tmp_path / "book.xlsx")
    with_excel_properties(fixture_copy(tmp_path, "book.xlsx", "plain.xlsx"), book)
    text = edited(a=("| りんご | 3 |", "| りんご | 9 |")) + ("\n## 次\n\n| x |\n| -- |\n| 1 |\n" if adds else "")
    r = run([write_md(tmp_path, text), "--book", book, "--sheet", "売上"] + ([] if adds else ["--mode", "replace"]))
    assert r.returncode == 0, r.stderr
    with zipfile.ZipFile(book) as z:
        app = z.read("docProps/app.xml").decode()
    if adds:
        # The old list would leave out the new sheets; the rest of the properties stay.
        assert "TitlesOfParts" not in app and "HeadingPairs" not in app
        assert "<Company>経理部</Company>" in app and "<Application>Microsoft Excel</Application>" in app
        check_cells(book, {("次", "A2"): 1})
    else:
        assert app == EXCEL_APP


def test_diff_sheet_and_printed_lines(tmp_path):
    book = fixture_copy(tmp_path, "book.xlsx")
    text = TAB.replace("| りんご | 3 | 120.5 | 2025-01-05 | 361.5 |", "| りんご | 3 | 120.5 | 2025-01-05 | 1 |")
    r = run([write_md(tmp_path, text), "--mode", "diff", "--book", book, "--sheet", "売上", "--with-diff"])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[1] == f"{book} に「差分_売上」を足しました（違い 1 件）"
    assert lines[2] == "  F4 変更: 361.5 -> 1"
    sheets = check_cells(book, {("差分_売上", "A1"): "差分", ("差分_売上", "B5"): "1 件", ("差分_売上", "E8"): "=C4*D4",
                                ("売上", "F4"): "=C4*D4"})
    assert sheets["差分_売上"][3][0] == "調べた日時" and sheets["差分_売上"][3][1].startswith("20")
    ws = openpyxl.load_workbook(book)["差分_売上"]
    assert ws["E8"].data_type == "s" and ws["A8"].fill.fgColor.rgb.endswith("EDEDED") and ws.freeze_panes == "A8"


def test_many_differences_print_forty_lines(tmp_path):
    book = fixture_copy(tmp_path, "book.xlsx")
    rows = "\n".join(f"| r{i} | {i} |  |  |  |  |" for i in range(50))
    md = write_md(tmp_path, TAB.split("| りんご")[0] + rows + "\n")
    r = run([md, "--mode", "diff", "--book", book, "--sheet", "売上"])
    assert r.returncode == 0, r.stderr
    assert len([l for l in r.stdout.splitlines() if l.startswith("  ")]) == 40


def test_shared_formula_anchor_overwritten_and_calc_chain(tmp_path):
    book = fixture_copy(tmp_path, "formulas.xlsx")
    r = run([write_md(tmp_path, TAB.replace("| 361.5 |", "| 999 |")), "--mode", "replace", "--book", book,
             "--sheet", "売上"])
    assert r.returncode == 0, r.stderr
    check_cells(book, {("売上", "F4"): 999, ("売上", "F5"): "=C5*D5", ("売上", "F6"): "=C6*D6"})
    chain = zipfile.ZipFile(book).read("xl/calcChain.xml").decode()
    assert 'r="F4"' not in chain and 'r="F5" i="1"' in chain


@pytest.mark.parametrize("args, message", [
    (["--mode", "bogus", "--book", "B", "--sheet", "売上"], "--mode は add / replace / diff のいずれかです。"),
    (["--mode", "replace", "--book", "B"], "--book と --sheet が要ります。"),
])
def test_refused_options_write_nothing(tmp_path, args, message):
    book = fixture_copy(tmp_path, "book.xlsx")
    args = [book if a == "B" else a for a in args]
    r = run([write_md(tmp_path, TAB), *args])
    assert r.returncode == 1 and r.stdout.strip() == message
    assert not backups(tmp_path)


def test_failures_end_with_code_one_and_leave_the_backup(tmp_path):
    book = fixture_copy(tmp_path, "book.xlsx")
    before = open(book, "rb").read()
    r = run([write_md(tmp_path, TAB), "--mode", "replace", "--book", book, "--sheet", "売り上げ"])
    assert r.returncode == 1
    assert "シート「売り上げ」が元のブックにありません。\nいまあるのは: 売上 / メモ" in r.stderr
    assert len(backups(tmp_path)) == 1 and open(book, "rb").read() == before
    xls = fixture_copy(tmp_path, "book.xlsx", "old.xls")
    r = run([write_md(tmp_path, TAB), "--mode", "diff", "--book", xls, "--sheet", "売上", "-o", str(tmp_path / "o.xlsx")])
    assert r.returncode == 1


@pytest.mark.parametrize("fault", ["kill", "rename", "write"])
def test_fault_during_save_leaves_old_workbook_whole(tmp_path, fault):
    """A fault between the temporary file and the rename (or while writing it) leaves the
    workbook on disk exactly as it was, and it still opens."""
    book = fixture_copy(tmp_path, "book.xlsx")
    before = open(book, "rb").read()
    env = {"LD_LIBRARY_PATH": FAULTS, "PENNOAK_TEST_SAVE_FAULT": fault}
    r = run([write_md(tmp_path, edited(a=("| りんご | 3 |", "| りんご | 4 |"))), "--mode", "replace", "--book", book,
             "--sheet", "売上"], env=env)
    assert r.returncode != 0
    assert open(book, "rb").read() == before
    check_cells(book, {("売上", "C4"): 3}, lo=False)
    if fault == "rename":
        assert "元のブックを置き換えられません。\nExcel で開いたままになっていないか確認してください。" in r.stderr
    if fault != "kill":
        assert not os.path.exists(book + ".du2doro.tmp")
    # Without the fault the same run goes through.
    r = run([write_md(tmp_path, edited(a=("| りんご | 3 |", "| りんご | 4 |"))), "--mode", "replace", "--book", book,
             "--sheet", "売上"], env={"LD_LIBRARY_PATH": FAULTS})
    assert r.returncode == 0, r.stderr
    check_cells(book, {("売上", "C4"): 4}, lo=False)


def test_version_and_usage():
    r = run(["--version"])
    assert r.returncode == 0 and r.stdout.strip() == "du2doro v1.4"
    r = run(["--help"])
    assert r.returncode == 1 and "_変更前_" in r.stdout
    r = run(["nothing-here.md"])
    assert r.returncode == 1 and r.stdout.strip() == "変換する .md が指定されていません。"
