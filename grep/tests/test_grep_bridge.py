"""Folder search through the real pennoak-bridge: a mixed folder of text, a workbook made by
openpyxl and recalculated by LibreOffice, text and scanned PDFs, and images read by the real
OCR component; progress polled from another call while a search runs, and a stopped search."""
import os
import shutil
import subprocess
import tempfile

import pytest

from bridge_driver import BUILD, Bridge, bridge_copy, fixture

PDFS = fixture("pdf2md", "tests", "fixtures")
IMAGES = fixture("ocr_win", "tests", "fixtures")


def make_book(path):
    """A workbook with a formula whose saved result holds the word, a two-line cell, a date and
    a hidden sheet: written by openpyxl, then opened and saved by LibreOffice so that the
    formula results are stored as a spreadsheet program stores them."""
    code = r'''
import datetime, sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Sheet1"
ws["A1"] = "請求"
ws["B2"] = '=A1&"書"'
ws["C7"] = "一行目\n二行目 請求"
ws["D3"] = datetime.datetime(2024, 5, 6, 7, 8, 9)
ws["D3"].number_format = "yyyy-mm-dd hh:mm:ss"
ws["E4"] = 2.5
ws["F5"] = True
ws["G6"] = '=CONCATENATE("ab","cd")'
hidden = wb.create_sheet("隠し")
hidden["A2"] = "隠れた請求"
hidden.sheet_state = "hidden"
wb.save(sys.argv[1])
'''
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.xlsx")
        subprocess.run(["/usr/bin/python3", "-c", code, raw], check=True)
        out = os.path.join(tmp, "out")
        subprocess.run(["soffice", f"-env:UserInstallation=file://{tmp}/profile", "--headless",
                        "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir", out, raw],
                       check=True, capture_output=True, timeout=300)
        shutil.copy(os.path.join(out, "raw.xlsx"), path)


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    root = tmp_path_factory.mktemp("mixed")
    (root / "a.md").write_text("はじめ\n請求書の件 \U0001F600 請求\n", encoding="utf-8")
    (root / "sub").mkdir()
    (root / "sub" / "b.txt").write_bytes("請求書\r\n".encode("cp932"))
    (root / ".git").mkdir()
    (root / ".git" / "c.md").write_text("請求", encoding="utf-8")
    make_book(str(root / "book.xlsx"))
    shutil.copy(os.path.join(PDFS, "two_columns.pdf"), root / "two.pdf")
    shutil.copy(os.path.join(PDFS, "scanned.pdf"), root / "scan.pdf")
    shutil.copy(os.path.join(PDFS, "damaged.pdf"), root / "damaged.pdf")
    shutil.copy(os.path.join(IMAGES, "small.png"), root / "small.png")
    shutil.copy(os.path.join(IMAGES, "truncated.png"), root / "truncated.png")
    os.mkfifo(root / "pipe.md")
    return root


@pytest.fixture
def app(tmp_path):
    return bridge_copy(str(tmp_path), ["pdf2md", "ocr_win"])


def test_mixed_folder_end_to_end(mixed, app):
    small_words = open(os.path.join(IMAGES, "small.txt"), encoding="utf-8").read().split()
    with Bridge(exe=app) as br:
        est = br.call("grep_estimate", [str(mixed)])
        assert est["ok"] and est["files"] == 8
        assert [k["kind"] for k in est["kinds"]] == ["text", "book", "pdf", "img_new"]
        r = br.call("grep", [str(mixed), "請求"])
        assert r["ok"] and r["truncated"] is False and r["ocr_new"] == 1
        kinds = {h["rel"]: h for h in r["hits"]}
        a = [h for h in r["hits"] if h["rel"] == "a.md"][0]
        assert a["line"] == 2 and a["cols"] == [[0, 2], [9, 11]]
        book = [h for h in r["hits"] if h["rel"] == "book.xlsx"]
        assert [(h["cell"], h["line"], h["text"]) for h in book] == [
            ("Sheet1!A1", 1, "請求"), ("Sheet1!B2", 2, "請求書"), ("Sheet1!C7", 7, "一行目 二行目 請求"),
            ("隠し!A2", 2, "隠れた請求")]
        assert book[0]["sheet"] == "Sheet1" and "page" not in book[0]
        assert kinds["sub/b.txt"]["text"] == "請求書"
        assert ".git/c.md" not in kinds
        assert set(r["skipped"]) >= {"scan.pdf（文字を持たない（スキャン））"}
        assert any(s.startswith("damaged.pdf（PDF として読めない: ") for s in r["skipped"])
        assert any(s.startswith("truncated.png（文字認識できない: ") for s in r["skipped"])
        assert r["files"] == 5  # a.md, b.txt, book, two.pdf, small.png
        assert isinstance(r["ms"], int)

        values = br.call("grep", [str(mixed), "2024-05-06 07:08:09|^2\\.5$|^True$|^abcd$", {"regex": True}])
        assert sorted(h["cell"] for h in values["hits"]) == ["Sheet1!D3", "Sheet1!E4", "Sheet1!F5", "Sheet1!G6"]
        assert br.call("grep", [str(mixed), "CONCATENATE"])["hits"] == []  # formula texts are not searched

        word = small_words[0]
        again = br.call("grep", [str(mixed), word, {"case": True}])
        assert again["ocr_new"] == 0
        [img] = [h for h in again["hits"] if h["rel"] == "small.png"]
        assert img["ocr"] is True and img["cell"] == f"OCR {img['line']}"
        est = br.call("grep_estimate", [str(mixed)])
        assert {k["kind"]: k["n"] for k in est["kinds"]}["img_cached"] == 1

        opened = br.call("grep_ocr_open", ["file://" + img["path"]])
        assert opened["errors"] == []
        lines = opened["docs"][0]["text"].split("\n")
        assert lines[2] == "> Grep から開いたため、誤読辞書（ocr_fix.csv）を当ててあります。"
        assert img["text"] in lines
        assert "読み取ったものです" in lines[0] and "（" not in lines[0].split("OCR）")[1].split("で読み取")[0]

        missing = br.call("grep_ocr_open", [str(mixed / "none.png")])
        assert missing == {"docs": [], "errors": [f"ファイルが見つかりません: {mixed / 'none.png'}"]}
        assert br.call("grep", [str(mixed), "x", {"recursive": 0}])["exts"]  # still searches
        flat = br.call("grep", [str(mixed), "請求", {"recursive": False}])
        assert all("/" not in h["rel"] for h in flat["hits"])
    here = os.path.dirname(app)
    assert sorted(n for n in os.listdir(here) if n.startswith("grep_")) == ["grep_ocr_cache.json", "grep_speed.json"]


def test_refusals_and_bad_arguments(app, tmp_path):
    with Bridge(exe=app) as br:
        assert br.call("grep", ["", "x"]) == {"ok": False, "message": "フォルダが見つかりません: "}
        assert br.call("grep", [str(tmp_path), ""]) == {"ok": False, "message": "探す文字が空です"}
        bad = br.call("grep", [str(tmp_path), "(", {"regex": True}])
        assert bad["ok"] is False and bad["message"].startswith("正規表現の書き方が正しくありません: ")
        assert br.call("grep_progress") == {"running": False}
        assert br.call("grep_estimate", [str(tmp_path / "none")]) == {
            "ok": False, "message": f"フォルダが見つかりません: {tmp_path / 'none'}"}


def test_settings_choose_the_extensions(tmp_path):
    exe = bridge_copy(str(tmp_path))
    with open(os.path.join(os.path.dirname(exe), "pennoak-bridge.ini"), "w", encoding="utf-8") as f:
        f.write("[settings]\ngrep_exts = .log\n")
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "a.log").write_text("hit")
    (docs / "b.md").write_text("hit")
    with Bridge(exe=exe) as br:
        r = br.call("grep", [str(docs), "hit"])
    assert r["exts"] == [".log"] and [h["rel"] for h in r["hits"]] == ["a.log"]


def slow_folder(tmp_path, n):
    """A copy of the program whose OCR takes a while for every image, and n new images."""
    exe = bridge_copy(str(tmp_path))
    shutil.copy(os.path.join(BUILD, "tests", "ocr_win_slow", "ocr_win.so"), os.path.dirname(exe))
    docs = tmp_path / "docs"
    docs.mkdir()
    for i in range(n):
        shutil.copy(os.path.join(IMAGES, "small.png"), docs / f"img{i:02}.png")
    return exe, docs


def wait_progress(br, check):
    """Polls grep_progress from other calls until `check` holds; each poll is its own call."""
    while True:
        p = br.call("grep_progress")
        if check(p):
            return p


def test_progress_is_polled_while_the_search_runs(tmp_path):
    exe, docs = slow_folder(tmp_path, 3)
    with Bridge(exe=exe, env={"PENNOAK_TEST_OCR_DELAY": "1"}) as br:
        call = br.start("grep", [str(docs), "zzz"])
        p = wait_progress(br, lambda p: p.get("running") and p["done"] >= 1)
        assert p["total"] == 3 and p["elapsed"] >= 0 and p["rest"] >= 0
        r = br.wait(call)
        assert r["files"] == 3 and r["ocr_new"] == 3
        end = br.call("grep_progress")
        assert end["running"] is False and end["done"] == 3
    speed = open(os.path.join(os.path.dirname(exe), "grep_speed.json"), encoding="utf-8").read()
    assert speed.startswith('{\n "text": 0.01,\n')


def test_a_stopped_search_returns_what_it_found(tmp_path):
    exe, docs = slow_folder(tmp_path, 30)
    (docs / "a.md").write_text("zzz here\n")
    with Bridge(exe=exe, env={"PENNOAK_TEST_OCR_DELAY": "0.5"}) as br:
        call = br.start("grep", [str(docs), "zzz"])
        wait_progress(br, lambda p: p.get("running") and p["done"] >= 2)
        assert br.call("grep_cancel") == {"ok": True, "running": True}
        r = br.wait(call)
        assert r["stopped"] is True and r["truncated"] is True
        assert r["files"] < 31 and [h["rel"] for h in r["hits"]] == ["a.md"]
        assert r["note"].startswith("途中で止めました")
        assert br.call("grep_cancel") == {"ok": True, "running": False}
    # What was read before the stop is kept for next time.
    cache = open(os.path.join(os.path.dirname(exe), "grep_ocr_cache.json"), encoding="utf-8").read()
    assert "img00.png" in cache


def test_a_negative_zero_cell_reads_as_zero(app, tmp_path):
    import openpyxl
    wb = openpyxl.Workbook()
    wb.active["A1"] = -0.0
    wb.active["A2"] = "-0 as text"
    wb.save(str(tmp_path / "zero.xlsx"))
    with Bridge(app) as br:
        r = br.call("grep", [str(tmp_path), "0", {"case": True}])
        assert [(h["cell"], h["text"]) for h in r["hits"]] == [("Sheet!A1", "0"), ("Sheet!A2", "-0 as text")]
