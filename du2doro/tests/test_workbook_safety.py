"""A workbook is never harmed: short copies, other spellings of its path, texts that look like
formulas, sheet names at the length limit, large carried-over parts and stale formula results.
Every written workbook is read back by openpyxl and LibreOffice."""
import glob
import hashlib
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import zipfile

import openpyxl
import pytest

from readback import BUILD, DU2DORO, FAULTS, check_cells, fixture_copy, libreoffice_sheets, raw_entries, run
from test_du2doro import TAB, backups, edited, write_md

EDIT = dict(a=("| りんご | 3 |", "| りんご | 4 |"))


def limited_run(args, limit_bytes, cwd=None):
    """du2doro with a file-size limit; SIGXFSZ ignored, so a write past it is cut short
    (EFBIG) instead of killing the program."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit_bytes, limit_bytes))
    return subprocess.run([DU2DORO, *args], capture_output=True, text=True, preexec_fn=limit, cwd=cwd, timeout=300)


def folder(tmp_path):
    return sorted(os.listdir(tmp_path))


def test_backup_cut_short_is_no_backup(tmp_path):
    book = fixture_copy(tmp_path, "book.xlsx")
    before = open(book, "rb").read()
    md = write_md(tmp_path, edited(**EDIT))
    listed = folder(tmp_path)
    r = limited_run([md, "--mode", "replace", "--book", book, "--sheet", "売上"], len(before) // 2)
    assert r.returncode == 1
    assert "変更前のコピーを作れません: " in r.stderr and "元のブックには手を付けていません。" in r.stderr
    assert "変更前のコピー: " not in r.stdout
    # No partial copy is left, and the workbook was not replaced.
    assert folder(tmp_path) == listed
    assert open(book, "rb").read() == before


def test_temporary_workbook_cut_short_leaves_the_workbook(tmp_path):
    book = fixture_copy(tmp_path, "book.xlsx")
    before = open(book, "rb").read()
    # Rows that do not compress make the new workbook larger than the old one.
    rows = "".join(f"| {hashlib.sha256(str(i).encode()).hexdigest()} | {i} |  |  |  |  |\n" for i in range(400))
    md = write_md(tmp_path, TAB + rows)
    r = limited_run([md, "--mode", "replace", "--book", book, "--sheet", "売上"], len(before) + 512)
    assert r.returncode == 1, r.stdout
    # The backup was whole; the failed save left no temporary file behind.
    (backup,) = backups(tmp_path)
    assert open(backup, "rb").read() == before
    assert sorted(os.listdir(tmp_path)) == sorted(["book.xlsx", "売上.md", os.path.basename(backup)])
    assert open(book, "rb").read() == before
    check_cells(book, {("売上", "C4"): 3}, lo=False)


def test_failed_flush_keeps_the_workbook(tmp_path):
    """A temporary workbook the system could not flush never takes the workbook's place."""
    book = fixture_copy(tmp_path, "book.xlsx")
    before = open(book, "rb").read()
    r = run([write_md(tmp_path, edited(**EDIT)), "--mode", "replace", "--book", book, "--sheet", "売上"],
            env={"LD_LIBRARY_PATH": FAULTS, "PENNOAK_TEST_SAVE_FAULT": "sync"})
    assert r.returncode == 1 and "Input/output error" in r.stderr
    assert open(book, "rb").read() == before and not os.path.exists(book + ".du2doro.tmp")


def test_special_file_as_workbook_is_refused(tmp_path):
    fifo = str(tmp_path / "book.xlsx")
    os.mkfifo(fifo)
    r = run([write_md(tmp_path, TAB), "--mode", "replace", "--book", fifo, "--sheet", "売上"])
    assert r.returncode == 1 and "変更前のコピーを作れません: " in r.stderr
    assert not backups(tmp_path)


@pytest.mark.parametrize("spelling", ["./book.xlsx", "sub/../book.xlsx", "link.xlsx", "hard.xlsx"])
def test_output_naming_the_workbook_by_another_spelling_goes_through_the_backup(tmp_path, spelling):
    book = fixture_copy(tmp_path, "book.xlsx")
    before = open(book, "rb").read()
    os.mkdir(tmp_path / "sub")
    os.symlink("book.xlsx", tmp_path / "link.xlsx")
    os.link(book, tmp_path / "hard.xlsx")
    r = run([write_md(tmp_path, edited(**EDIT)), "--mode", "replace", "--book", "book.xlsx", "--sheet", "売上",
             "-o", spelling], cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("変更前のコピー: ")
    (backup,) = backups(tmp_path)
    assert open(backup, "rb").read() == before
    # A link stays a link, and the file it names holds the change.
    assert os.path.islink(tmp_path / "link.xlsx")
    check_cells(str(tmp_path / spelling), {("売上", "C4"): 4}, lo=spelling == "link.xlsx")
    if spelling != "hard.xlsx":
        check_cells(book, {("売上", "C4"): 4}, lo=False)


def test_replace_keeps_owner_group_and_mode(tmp_path):
    book = fixture_copy(tmp_path, "book.xlsx")
    os.chown(book, 1234, 2345)
    os.chmod(book, 0o640)
    r = run([write_md(tmp_path, edited(**EDIT)), "--mode", "replace", "--book", book, "--sheet", "売上"])
    assert r.returncode == 0, r.stderr
    for path in (book, backups(tmp_path)[0]):
        st = os.stat(path)
        assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (1234, 2345, 0o640), path
    check_cells(book, {("売上", "C4"): 4}, lo=False)


# ---- Texts beginning with "=", and formula results that the change made stale

@pytest.fixture(scope="module")
def texts_book(tmp_path_factory):
    """Made by openpyxl, saved again by LibreOffice so every formula carries its result."""
    tmp = tmp_path_factory.mktemp("texts")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "売上"
    for row in [["品目", "数", "計", "メモ"], ["りんご", 3, "=B2*2", "=x"], ["みかん", 5, "=B3*2", "=== 区切り ==="]]:
        ws.append(row)
    for addr in ("D2", "D3"):
        ws[addr].data_type = "s"  # texts, not formulas
    other = wb.create_sheet("集計")
    other["A1"], other["B1"] = "合計", "=SUM(売上!B2:B3)"
    other["A2"], other["B2"] = "定数", "=1+1"
    src = str(tmp / "src.xlsx")
    wb.save(src)
    profile = tempfile.mkdtemp(prefix="lo_profile_")
    out = tmp / "out"
    try:
        subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", "xlsx",
                        "--outdir", str(out), src], check=True, capture_output=True, timeout=300)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    made = str(out / "src.xlsx")
    values = openpyxl.load_workbook(made, data_only=True)
    assert values["売上"]["C2"].value == 6 and values["集計"]["B1"].value == 8
    assert openpyxl.load_workbook(made)["売上"]["D2"].value == "=x"
    return made


def sheet_markdown(book, sheet, out_dir):
    subprocess.run([os.path.join(BUILD, "dure2re"), book, "-o", out_dir, "--flat", "--sheet", sheet],
                   check=True, capture_output=True, timeout=300)
    stem = os.path.splitext(os.path.basename(book))[0]
    return open(os.path.join(out_dir, f"{stem}_{sheet}.md"), encoding="utf-8").read()


def test_text_cells_beginning_with_equals_stay_text_and_stale_results_go(tmp_path, texts_book):
    book = shutil.copy(texts_book, tmp_path / "texts.xlsx")
    text = sheet_markdown(book, "売上", str(tmp_path / "md"))
    assert "| りんご | 3 | 6 | =x |" in text
    text = (text.replace("| りんご | 3 | 6 | =x |", "| りんご | 30 | 6 | =y |")
                .replace("| みかん | 5 | 10 | === 区切り === |", "| みかん | 5 | =B3*3 | === 区切り2 === |"))
    r = run([write_md(tmp_path, text), "--mode", "replace", "--book", book, "--sheet", "売上"])
    assert r.returncode == 0, r.stderr
    assert "の 4 個のセルを書き換えました" in r.stdout

    # Texts stay texts; a formula cell edited to "=..." holds the new formula.
    ws = openpyxl.load_workbook(book)["売上"]
    assert (ws["D2"].value, ws["D2"].data_type) == ("=y", "s")
    assert (ws["D3"].value, ws["D3"].data_type) == ("=== 区切り2 ===", "s")
    assert ws["C3"].value == "=B3*3" and ws["C2"].value == "=B2*2"
    # The results computed from the old values are gone, here and on the sheet that reads
    # this one; a formula that reads neither keeps its result.
    values = openpyxl.load_workbook(book, data_only=True)
    assert values["売上"]["C2"].value is None and values["集計"]["B1"].value is None
    assert values["集計"]["B2"].value == 2
    # The spreadsheet program computes them afresh and shows the texts as they are.
    check_cells(book, {("売上", "D2"): "=y", ("売上", "D3"): "=== 区切り2 ===", ("売上", "B2"): 30})
    shown = libreoffice_sheets(book)
    assert shown["売上"][1][2] == "60" and shown["売上"][2][2] == "15" and shown["集計"][0][1] == "35"
    # Our own reader shows the formula instead of the old total.
    again = sheet_markdown(book, "売上", str(tmp_path / "md2"))
    assert "| りんご | 30 | =B2*2 | =y |" in again
    assert "| 合計 | =SUM(売上!B2:B3) |" in sheet_markdown(book, "集計", str(tmp_path / "md3"))


# ---- Sheet names

def test_every_sheet_keeps_the_name_we_gave(tmp_path):
    long_source = "a" * 27 + "'zz"  # its difference sheet's name is cut right after the apostrophe
    wb = openpyxl.Workbook()
    wb.active.title = long_source
    wb.active.append(["品目", "数"])
    wb.active.append(["りんご", 1])
    book = str(tmp_path / "names.xlsx")
    wb.save(book)
    titles = ["x" * 30 + "'yy", "'引用'", "History", "売上/集計[1]", "𠮷" * 15 + "'あ"]
    md = "".join(f"## {t}\n\n| 品目 | 数 |\n| --- | --- |\n| りんご | 2 |\n\n" for t in titles)
    r = run([write_md(tmp_path, md), "--book", book, "--sheet", long_source, "--with-diff"])
    assert r.returncode == 0, r.stderr
    want = [long_source, "差分_" + "a" * 27 + "_", "x" * 30 + "_", "_引用_", "History_2", "売上_集計_1_",
            "𠮷" * 15 + "_"]
    assert openpyxl.load_workbook(book).sheetnames == want
    assert sorted(libreoffice_sheets(book)) == sorted(want)


# ---- Carried-over parts

def zeros_part(z, name, size):
    """A part of `size` zero bytes, deflated, written without holding it in memory."""
    with z.open(zipfile.ZipInfo(name), "w", force_zip64=True) as f:
        block = bytes(1 << 20)
        for _ in range(size >> 20):
            f.write(block)


def with_parts(src, dst, parts):
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as z:
        for info in zin.infolist():
            z.writestr(info, zin.read(info.filename))
        for name, size in parts:
            zeros_part(z, name, size)


def peak_memory_mb(args):
    """Runs du2doro in a child of a fresh interpreter and returns its peak resident size."""
    code = ("import resource, subprocess, sys; r = subprocess.run(sys.argv[1:], capture_output=True); "
            "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024)")
    out = subprocess.run([sys.executable, "-c", code, DU2DORO, *args], capture_output=True, text=True, timeout=600)
    code, mb = out.stdout.split()
    return int(code), int(mb)


def test_large_custom_parts_are_copied_without_being_read(tmp_path):
    book = str(tmp_path / "big.xlsx")
    parts = [(f"customXml/item{i}.xml", 60 << 20) for i in range(1, 6)]
    with_parts(fixture_copy(tmp_path, "labeled.xlsx", "src.xlsx"), book, parts)
    before = raw_entries(book)
    code, mb = peak_memory_mb([write_md(tmp_path, edited(**EDIT)), "--mode", "replace", "--book", book,
                               "--sheet", "売上"])
    assert code == 0
    # Five parts of 60 MB each are never inflated into memory.
    assert mb < 150, f"{mb} MB"
    after = raw_entries(book)
    for name, _ in parts:
        assert after[name] == before[name]
    assert "docMetadata/LabelInfo.xml" in after
    check_cells(book, {("売上", "C4"): 4})


def test_relationship_texts_past_the_limit_are_refused(tmp_path):
    book = str(tmp_path / "rels.xlsx")
    with_parts(fixture_copy(tmp_path, "labeled.xlsx", "src.xlsx"), book, [("customXml/_rels/item1.xml.rels", 65 << 20)])
    before = open(book, "rb").read()
    r = run([write_md(tmp_path, edited(**EDIT)), "--mode", "replace", "--book", book, "--sheet", "売上"])
    assert r.returncode == 1
    assert "ブックの関係づけや付帯情報が大きすぎるため、書き込みをやめました（読むのは合わせて 64 MB までです）。" in r.stderr
    assert open(book, "rb").read() == before
    assert not glob.glob(str(tmp_path / "*.tmp"))
