"""Reads written workbooks back with programs that are not ours: openpyxl and LibreOffice."""
import csv
import glob
import os
import shutil
import subprocess
import tempfile
import zipfile

import openpyxl

BUILD = os.environ.get("PENNOAK_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.environ.get("PENNOAK_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
DU2DORO = os.path.join(BUILD, "du2doro")
FIXTURES = os.path.join(SOURCE, "du2doro", "tests", "fixtures")
FAULTS = os.path.join(BUILD, "tests", "du2doro_faults")


def fixture_copy(tmp_path, name, as_name=None):
    dst = os.path.join(str(tmp_path), as_name or name)
    shutil.copy2(os.path.join(FIXTURES, name), dst)
    return dst


def run(args, env=None, cwd=None):
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run([DU2DORO, *args], capture_output=True, text=True, env=full, cwd=cwd, timeout=300)


def libreoffice_sheets(path):
    """Every sheet as LibreOffice shows it: {title: rows of cell texts}. Fails when LibreOffice
    cannot open the file."""
    out_dir = tempfile.mkdtemp(prefix="lo_out_")
    profile = tempfile.mkdtemp(prefix="lo_profile_")
    try:
        # UTF-8, comma, quotes, all sheets, formatted text as shown.
        subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to",
                        'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1',
                        "--outdir", out_dir, path], check=True, capture_output=True, timeout=300)
        stem = os.path.splitext(os.path.basename(path))[0]
        sheets = {}
        for f in glob.glob(os.path.join(out_dir, "*.csv")):
            title = os.path.splitext(os.path.basename(f))[0]
            title = title[len(stem) + 1:] if title.startswith(stem + "-") else title
            with open(f, encoding="utf-8", newline="") as fh:
                sheets[title] = [row for row in csv.reader(fh)]
        assert sheets, f"LibreOffice could not open {path}"
        return sheets
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)


def lo_cell(sheets, title, addr):
    col = 0
    i = 0
    while addr[i].isalpha():
        col = col * 26 + ord(addr[i].upper()) - 64
        i += 1
    row = int(addr[i:])
    rows = sheets[title]
    if row > len(rows) or col > len(rows[row - 1]):
        return ""
    return rows[row - 1][col - 1]


def check_cells(path, expected, lo=True):
    """expected: {(sheet, addr): value as openpyxl gives it (formula text for formulas)}.
    LibreOffice must open the file and show the same text for plain values."""
    wb = openpyxl.load_workbook(path)
    for (sheet, addr), want in expected.items():
        got = wb[sheet][addr].value
        assert got == want, f"openpyxl {sheet}!{addr}: {got!r} != {want!r}"
    if not lo:
        return
    sheets = libreoffice_sheets(path)
    for (sheet, addr), want in expected.items():
        if isinstance(want, str) and want.startswith("="):
            continue
        shown = lo_cell(sheets, sheet, addr)
        if want is None:
            assert shown == "", f"LibreOffice {sheet}!{addr}: {shown!r} should be empty"
        elif isinstance(want, str):
            assert shown == want, f"LibreOffice {sheet}!{addr}: {shown!r} != {want!r}"
        elif hasattr(want, "year"):
            assert shown.startswith(want.strftime("%Y-%m-%d")), f"LibreOffice {sheet}!{addr}: {shown!r}"
        elif isinstance(want, bool):
            assert shown.upper() == str(want).upper()
        else:
            assert float(shown.replace(",", "")) == float(want), f"LibreOffice {sheet}!{addr}: {shown!r} != {want!r}"
    return sheets


def entries(path):
    """{name: (compressed bytes, crc)} of a zip archive, read raw."""
    out = {}
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            out[info.filename] = (z.read(info.filename), info.CRC)
    return out


def raw_entries(path):
    """{name: bytes of the compressed data as stored}."""
    out = {}
    with zipfile.ZipFile(path) as z, open(path, "rb") as f:
        for info in z.infolist():
            f.seek(info.header_offset)
            head = f.read(30)
            name_len = int.from_bytes(head[26:28], "little")
            extra_len = int.from_bytes(head[28:30], "little")
            f.seek(info.header_offset + 30 + name_len + extra_len)
            out[info.filename] = f.read(info.compress_size)
    return out
