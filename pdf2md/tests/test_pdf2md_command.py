"""The stand-alone pdf2md command, run as a user would."""
import os
import resource
import shutil
import signal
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


def test_a_write_cut_short_keeps_the_previous_file(tmp_path):
    # A full disk (here a file-size limit) fails the run and leaves the old Markdown whole.
    out = tmp_path / "out.md"
    out.write_text("前のメモ\n", encoding="utf-8")

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))

    r = subprocess.run([PDF2MD, fixture("pdf2md", "tests", "fixtures", "two_columns.pdf"), str(out)],
                       capture_output=True, text=True, timeout=300, preexec_fn=small_files)
    assert r.returncode == 1 and r.stderr, r.stdout
    assert out.read_text(encoding="utf-8") == "前のメモ\n"
    assert os.listdir(tmp_path) == ["out.md"]


def test_the_pdf_itself_is_never_the_output(tmp_path):
    pdf = tmp_path / "x.md"  # a PDF named like its own output
    shutil.copy(fixture("pdf2md", "tests", "fixtures", "two_columns.pdf"), pdf)
    before = pdf.read_bytes()
    for args in ([str(pdf)], [str(pdf), str(tmp_path / "." / "x.md")]):
        r = run(*args)
        assert r.returncode == 1 and r.stderr.startswith("出力先が PDF そのものです。"), r.stderr
    assert pdf.read_bytes() == before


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
