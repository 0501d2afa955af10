"""No text of the Linux build sends the user to a Windows facility.

Every string of the built programs and components, the data files and the page's own sources is
searched for the names of Windows facilities. What remains allowed are names that files read by
others rely on (start-up log columns, settings keys, an encoding label, a web address), each
listed with the reason it stays."""
import glob
import os
import re
import subprocess
import tempfile

BUILD = os.environ.get("PENNOAK_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.environ.get("PENNOAK_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))

WINDOWS_WORDS = re.compile(
    r"(?-i:\bWindows\b)|\bexplorer\b|エクスプローラ|\.exe\b|\bexe ?(?:の|に|と|1つ)|%[A-Z_]{3,}%|outlook|コマンドプロンプト"
    r"|webview2|shellexecute|appdata|(?-i:ProgID)|ドライブ直下".encode(),
    re.IGNORECASE)

# Whole strings that may hold one of the words, and why.
ALLOWED = {
    b"WebView2\xe7\x89\x88": "start-up log column (WebView2版)",
    "WebView2データ".encode(): "start-up log column",
    "WebView2プロファイル".encode(): "settings key in pennoak.ini",
    b"WebView2": "folder name of the kept page profile",
    b"windows-31j": "encoding label accepted for Shift_JIS",
    b"outlook.office.com": "Teams webhook host",
    b"explorer.exe": "process name the launcher check recognises",
    b"LOCALAPPDATA": "environment variable the program honours for its data folder",
    b"%CSP%": "page build placeholder",
    b"/*%CSS%*/": "page build placeholder",
    b"/*%SCRIPT%*/": "page build placeholder",
}


def built_files():
    programs = ["pennoak", "pennoak-bridge", "dure2re", "du2doro", "pdf2md", "ocr_win", "html2docx", "feedback"]
    out = [os.path.join(BUILD, p) for p in programs]
    out += sorted(glob.glob(os.path.join(BUILD, "_internal", "*.so")))
    out += sorted(f for f in glob.glob(os.path.join(SOURCE, "data", "*")) if not f.endswith("CMakeLists.txt"))
    for folder in ("src", "faq_ui"):
        out += sorted(glob.glob(os.path.join(SOURCE, "page", folder, "*.*")))
    return out


def string_at(data, start, end):
    """The NUL- or line-delimited string holding data[start:end], and where it begins."""
    begin = max(data.rfind(b"\0", 0, start), data.rfind(b"\n", 0, start)) + 1
    ends = [e for e in (data.find(b"\0", end), data.find(b"\n", end)) if e >= 0]
    return data[begin:min(ends) if ends else len(data)], begin


def covered(text, start, end):
    """True when an allowed name in `text` spans text[start:end]."""
    for name in ALLOWED:
        at = text.find(name)
        while at >= 0:
            if at <= start and end <= at + len(name):
                return True
            at = text.find(name, at + 1)
    return False


def read_texts(path):
    """The bytes a user may read: the read-only data of a program or library (its string
    literals; not its symbol names), or the whole of any other file."""
    data = open(path, "rb").read()
    if not data.startswith(b"\x7fELF"):
        return data
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "rodata")
        subprocess.run(["objcopy", "--dump-section", ".rodata=" + out, path, os.path.join(tmp, "copy")],
                       check=True, capture_output=True)
        return open(out, "rb").read()


def offending(path):
    data = read_texts(path)
    found = []
    for m in WINDOWS_WORDS.finditer(data):
        text, begin = string_at(data, m.start(), m.end())
        if not covered(text, m.start() - begin, m.end() - begin):
            found.append(text.decode("utf-8", "replace"))
    return found


def test_built_texts_name_no_windows_facility():
    files = built_files()
    missing = [f for f in files[:8] if not os.path.exists(f)]
    assert not missing, f"build first: {missing}"
    # The search reads the programs' literals: the Linux wording is there.
    assert "ファイルマネージャーで開きました".encode() in read_texts(os.path.join(BUILD, "pennoak-bridge"))
    report = {os.path.relpath(f, BUILD if f.startswith(BUILD) else SOURCE): sorted(set(offending(f))) for f in files}
    assert {k: v for k, v in report.items() if v} == {}


def test_the_check_sees_a_windows_text(tmp_path):
    sample = tmp_path / "sample.bin"
    sample.write_bytes(b"\0WebView2\xe7\x89\x88\0"
                       + "エクスプローラーで開きました".encode() + b"\0"
                       + b"pennoak.exe --install %LOCALAPPDATA%\0windows-31j\0")
    assert offending(str(sample)) == ["エクスプローラーで開きました", "pennoak.exe --install %LOCALAPPDATA%",
                                      "pennoak.exe --install %LOCALAPPDATA%"]
