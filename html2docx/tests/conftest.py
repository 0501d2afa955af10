import base64
import os
import shutil
import subprocess
import tempfile

import pytest
from bridge_driver import BUILD, SOURCE

CLI = os.path.join(BUILD, "html2docx")
FIXTURES = os.path.join(SOURCE, "html2docx", "tests", "fixtures")
ARTIFACTS = os.path.join(BUILD, "test-artifacts", "html2docx")


def fixture_uri(name, media_type):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f"data:{media_type};base64," + base64.b64encode(f.read()).decode()


def convert(html, out_dir, name="out.docx"):
    """Runs the stand-alone command; returns (completed process, output path)."""
    src = os.path.join(out_dir, name + ".html")
    with open(src, "w", encoding="utf-8") as f:
        f.write(html)
    out = os.path.join(out_dir, name)
    return subprocess.run([CLI, src, out], capture_output=True, text=True, timeout=300), out


def to_pdf(docx_paths, out_dir):
    """Converts with LibreOffice headless in a profile of its own; returns the PDF paths."""
    profile = tempfile.mkdtemp(prefix="lo-profile-")
    try:
        r = subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", "pdf",
                            "--outdir", out_dir, *docx_paths], capture_output=True, text=True, timeout=900)
        assert r.returncode == 0, r.stderr
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    pdfs = [os.path.join(out_dir, os.path.splitext(os.path.basename(p))[0] + ".pdf") for p in docx_paths]
    for p in pdfs:
        assert os.path.isfile(p) and os.path.getsize(p) > 500, f"LibreOffice made no PDF of {p}"
    return pdfs


def pdf_text(path):
    return subprocess.run(["pdftotext", "-layout", path, "-"], capture_output=True, text=True, check=True).stdout


@pytest.fixture
def artifacts():
    os.makedirs(ARTIFACTS, exist_ok=True)
    return ARTIFACTS
