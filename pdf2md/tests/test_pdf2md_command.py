"""The stand-alone pdf2md command, run as a user would."""
import os
import shutil
import subprocess

from bridge_driver import BUILD, fixture

PDF2MD = os.path.join(BUILD, "pdf2md")


def run(*args):
    return subprocess.run([PDF2MD, *args], capture_output=True, text=True, timeout=300)


def test_writes_markdown_beside_the_pdf_or_where_asked(tmp_path):
    pdf = tmp_path / "二段組.pdf"
    shutil.copy(fixture("pdf2md", "tests", "fixtures", "two_columns.pdf"), pdf)
    r = run(str(pdf))
    md = tmp_path / "二段組.md"
    text = md.read_bytes().decode("utf-8")
    assert r.returncode == 0 and r.stdout == f"書き出しました: {md}（{len(text)} 文字）\n"
    assert text.startswith("# 二段組\n") and text.endswith("右の段のおわりの文です。\n") and "\r" not in text
    out = tmp_path / "out.md"
    assert run(str(pdf), str(out)).returncode == 0 and out.read_bytes() == md.read_bytes()


def test_usage_and_failures():
    r = run()
    assert r.returncode == 1 and r.stdout.startswith("使い方: pdf2md <PDF ファイル>")
    r = run(fixture("pdf2md", "tests", "fixtures", "password.pdf"))
    assert r.returncode == 1 and r.stderr.startswith("PDF として開けませんでした。")


def test_scans_report_each_page_read(tmp_path):
    out = tmp_path / "scan.md"
    r = run(fixture("pdf2md", "tests", "fixtures", "scanned.pdf"), str(out))
    assert r.returncode == 0
    assert [line.split("（")[0] for line in r.stderr.splitlines()] == ["文字認識 1/2 ページ", "文字認識 2/2 ページ"]
    assert "見積書の送付について" in out.read_text(encoding="utf-8")
