"""The dure2re console program run as a user would, on the committed fixture workbooks."""
import os
import resource
import shutil
import signal
import subprocess

import pytest
from bridge_driver import BUILD, fixture

EXE = os.path.join(BUILD, "dure2re")


def run(*args, cwd=None, stdin=subprocess.DEVNULL):
    p = subprocess.run([EXE, *args], cwd=cwd, stdin=stdin, capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode("utf-8")


@pytest.fixture
def books(tmp_path):
    for name in ("report.xlsx", "dup.xlsx", "hidden.xls", "book.xlsx", "bomb.xlsx"):
        shutil.copy(fixture("dure2re", "tests", "fixtures", name), tmp_path)
    return tmp_path


def test_folder_per_workbook_then_backups(books):
    code, out = run(str(books / "report.xlsx"))
    assert code == 0
    folder = books / "report"
    assert out == (f"report.xlsx:\n  出力先: {folder}\n  2 行 -> 明細.md\n  1 行 -> 集計.md\n"
                   "  スキップ（非表示）: メモ\n\n2 ファイルを作成しました。\n")
    assert (folder / "明細.md").read_bytes().decode("utf-8") == (
        "# 明細\n\n> 出典: report.xlsx / シート「明細」\n\n| 品名 | 数量 |\n| --- | --- |\n| りんご | 3 |\n")
    (folder / "集計.md").write_text("edited", encoding="utf-8")
    code, out = run(str(books / "report.xlsx"))
    assert "  2 行 -> 明細.md （旧版を 明細.md.bak に退避）\n" in out
    assert "  1 行 -> 集計.md （旧版を 集計.md.bak に退避）\n" in out
    assert (folder / "集計.md.bak").read_text(encoding="utf-8") == "edited"
    run(str(books / "report.xlsx"))  # only the previous generation survives
    assert (folder / "集計.md.bak").read_text(encoding="utf-8").startswith("# 集計")
    assert sorted(os.listdir(folder)) == ["明細.md", "明細.md.bak", "集計.md", "集計.md.bak"]


def test_options(books, tmp_path):
    out_dir = tmp_path / "out"
    code, out = run(str(books / "report.xlsx"), "--flat", "-o", str(out_dir), "--all", "--no-header", "--layout", "list")
    assert code == 0
    assert sorted(os.listdir(out_dir)) == ["report_メモ.md", "report_明細.md", "report_集計.md"]
    assert "出力先" not in out
    text = (out_dir / "report_明細.md").read_text(encoding="utf-8")
    assert "## 1. 品名\n\n**列1**: 品名\n\n**列2**: 数量\n\n---\n" in text

    code, out = run(str(books / "dup.xlsx"))
    assert "  1 行 -> a_b.md\n  1 行 -> A_b_2.md\n" in out

    code, out = run(str(books / "report.xlsx"), "--sheet", "集計", "--flat")
    assert out == "report.xlsx:\n  1 行 -> report_集計.md\n\n1 ファイルを作成しました。\n"
    code, out = run(str(books / "report.xlsx"), "--sheet", "ない")
    assert out.endswith("  シート「ない」が見つかりません\n\n0 ファイルを作成しました。\n")
    code, out = run(str(books / "report.xlsx"), "--sheet", "メモ")  # hidden counts as not found
    assert "  シート「メモ」が見つかりません\n" in out


@pytest.mark.parametrize("args, code, expected", [
    ([], 1, "使い方"),
    (["-h"], 1, "使い方"),
    (["--help", "x.xlsx"], 1, "--layout"),
    (["--version"], 0, "dure2re v1.8\n"),
    (["--layout"], 1, "--layout は auto / table / list のいずれかです。\n"),
    (["--layout", "wide", "x"], 1, "--layout は auto / table / list のいずれかです。\n"),
    (["missing.xlsx"], 1, "変換するブックが指定されていません。\n"),
])
def test_switches_and_refusals(books, args, code, expected):
    got_code, out = run(*args, cwd=books)
    assert got_code == code
    assert expected in out


def test_failures_go_on_with_the_next_workbook(books):
    (books / "data.csv").write_text("a,b\n", encoding="utf-8")
    (books / "plain").write_text("x", encoding="utf-8")
    (books / "fake.xlsx").write_text("a,b\n", encoding="utf-8")
    code, out = run("data.csv", "plain", "fake.xlsx", "bomb.xlsx", "hidden.xls", cwd=books)
    assert code == 0
    assert "data.csv:\n  対応していない形式です: .csv\n  .xlsx / .xlsm / .xls を指定してください。\n" in out
    assert "plain:\n  対応していない形式です: (拡張子なし)\n" in out
    assert "fake.xlsx:\n  Excel のブックとして読めませんでした。" in out
    assert "bomb.xlsx:\n  ブックの中身が大きすぎるため" in out
    assert "  スキップ（非表示）: 隠し\n" in out
    assert out.endswith("\n2 ファイルを作成しました。\n")
    assert not (books / "data").exists()  # nothing is made for a file that was not converted


def test_no_pause_from_a_program_and_silent_end_of_input(books):
    # Started by another program (not a file manager or a terminal of its own): no wait.
    code, out = run("--version", stdin=None)
    assert "Enter" not in out


def make_book(path, sheets, patch=None):
    """openpyxl workbook of {title: rows}; patch(part, text) -> text rewrites parts afterwards."""
    import zipfile
    import openpyxl
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for i, (title, rows) in enumerate(sheets.items()):
        ws = wb.create_sheet(f"S{i}")
        for row in rows:
            ws.append(row)
    wb.save(path)
    with zipfile.ZipFile(path) as z:
        items = [(i.filename, z.read(i.filename)) for i in z.infolist()]
    titles = list(sheets)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in items:
            text = data.decode("utf-8")
            if name == "xl/workbook.xml":
                for i, title in enumerate(titles):
                    text = text.replace(f'name="S{i}"', f'name="{title}"')
            if patch:
                text = patch(name, text)
            z.writestr(name, text.encode("utf-8"))


def test_titles_that_cannot_be_file_names(tmp_path):
    book = tmp_path / "b.xlsx"
    long_title = "長" * 200  # 600 bytes: too long for one file name
    make_book(book, {long_title: [["a"]], "tab&#9;and&#1;": [["b"]], "x&#10;": [["c"]]})
    code, out = run(str(book))
    assert code == 0
    assert out.endswith("\n3 ファイルを作成しました。\n")
    names = sorted(os.listdir(tmp_path / "b"))
    assert len(names) == 3
    assert "tab_and_.md" in names  # control characters cannot be part of a file name
    assert "x.md" in names
    assert all(len(n.encode("utf-8")) <= 255 - len(".bak") for n in names)
    assert "長" * 80 + ".md" in names
    run(str(book))  # the backups fit too
    assert len(os.listdir(tmp_path / "b")) == 6


def test_files_written_before_a_failure_are_counted(tmp_path):
    book = tmp_path / "b.xlsx"
    make_book(book, {"一": [["a"]], "二": [["b"]]},
              patch=lambda name, text: text.replace("<sheetData>", "<sheetData><row>") if name.endswith("sheet2.xml") else text)
    code, out = run(str(book))
    assert "  1 行 -> 一.md\n" in out
    assert "sheet2.xml" in out
    assert out.endswith("\n1 ファイルを作成しました。\n")

    # A FIFO where a file would go is never opened (that would wait for a reader).
    os.remove(tmp_path / "b" / "一.md")
    os.mkfifo(tmp_path / "b" / "一.md")
    make_book(book, {"一": [["a"]], "二": [["b"]]})
    code, out = run(str(book))
    assert "  変換できません: FsError:" in out
    assert out.endswith("\n0 ファイルを作成しました。\n")
    assert not os.path.exists(tmp_path / "b" / "一.md.bak")


def test_a_write_cut_short_keeps_the_previous_version(tmp_path):
    # A full disk (here a file-size limit) ends the write: the cut-short file goes and the
    # previous version comes back from its backup, ready for the next run.
    book = tmp_path / "big.xlsx"
    make_book(book, {"明細": [[f"行{i}", str(i), "説明" * 10] for i in range(3000)]})
    code, out = run(str(book))
    assert code == 0, out
    good = (tmp_path / "big" / "明細.md").read_bytes()
    assert len(good) > 200_000

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))

    p = subprocess.run([EXE, str(book)], stdin=subprocess.DEVNULL, capture_output=True, timeout=120, preexec_fn=small_files)
    out = p.stdout.decode("utf-8")
    assert "変換できません: FsError:" in out, out
    assert out.endswith("\n0 ファイルを作成しました。\n")
    assert (tmp_path / "big" / "明細.md").read_bytes() == good
    assert not (tmp_path / "big" / "明細.md.bak").exists()
