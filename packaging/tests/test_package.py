"""The Debian package, packed from the tree already built (cpack runs no build).

Checked as a user's machine would see it: lintian finds no error, the AppStream record and the
desktop entry validate, nothing lands under /usr/local, /home or the build tree, and the package
unpacked into a throw-away root runs from there: it finds its components, page and data in the
packaged folder and writes the user's files only in the XDG folders."""
import glob
import os
import shutil
import subprocess

import pytest

from bridge_driver import BUILD, SOURCE, Bridge

TOOLS = ["cpack", "dpkg-deb", "lintian", "appstreamcli", "desktop-file-validate"]
pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in TOOLS),
                                reason="needs " + ", ".join(TOOLS))
PACKAGE_ID = "org.pennoak.Pennoak"
COMMANDS = ["pennoak", "pennoak-bridge", "dure2re", "du2doro", "pdf2md", "ocr_win", "html2docx", "feedback"]
COMPONENTS = ["dure2re", "du2doro", "pdf2md", "ocr_win", "html2docx", "faq", "feedback"]


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=600, **kw)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    r = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", str(out))
    assert r.returncode == 0, r.stdout + r.stderr
    [path] = glob.glob(str(out / "pennoak_*_amd64.deb"))
    return path


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory):
    where = tmp_path_factory.mktemp("root")
    r = run("dpkg-deb", "-x", deb, str(where))
    assert r.returncode == 0, r.stderr
    return str(where)


def user_env(home):
    env = {"HOME": home, "DISPLAY": "", "WAYLAND_DISPLAY": "", "LOCALAPPDATA": "",
           "XDG_RUNTIME_DIR": os.path.join(home, "run")}
    for v in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
        env[v] = ""
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


def tree(folder):
    return {os.path.relpath(os.path.join(d, n), folder) for d, dirs, names in os.walk(folder) for n in dirs + names}


def test_contents_and_dependencies(deb):
    listing = run("dpkg-deb", "-c", deb).stdout
    paths = [line.split()[5] for line in listing.splitlines()]
    links = {line.split()[5]: line.split()[-1] for line in listing.splitlines() if line.startswith("l")}
    for c in COMMANDS:
        assert f"./usr/lib/pennoak/{c}" in paths
        assert links[f"./usr/bin/{c}"] == f"../lib/pennoak/{c}"
    for c in COMPONENTS:
        assert f"./usr/lib/pennoak/{c}.so" in paths
    for f in ["pennoak_page_v1.html", "mermaid.min.js", "faq_ui.html", "初期FAQ.md", "初期誤読辞書.csv", "packaged"]:
        assert f"./usr/lib/pennoak/{f}" in paths
    for f in [f"./usr/share/applications/{PACKAGE_ID}.desktop", f"./usr/share/metainfo/{PACKAGE_ID}.metainfo.xml",
              "./usr/share/icons/hicolor/scalable/apps/pennoak.svg", "./usr/share/doc/pennoak/copyright"]:
        assert f in paths
    assert not [p for p in paths if p.startswith(("./usr/local", "./home", "./root", "./tmp"))]
    assert BUILD not in listing and os.path.realpath(BUILD) not in listing and "_internal" not in listing

    depends = run("dpkg-deb", "-f", deb, "Depends").stdout
    for needed in ["tesseract-ocr-jpn", "tesseract-ocr-eng", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libtesseract5", "liblept5",
                   "libpoppler-cpp0v5", "libsqlite3-0"]:
        assert needed in depends, depends


def test_lintian_finds_no_error(deb):
    r = run("lintian", "--no-tag-display-limit", deb)
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    assert errors == [], r.stdout


def test_appstream_and_desktop_entry_validate(root):
    r = run("appstreamcli", "validate", "--no-net", os.path.join(root, f"usr/share/metainfo/{PACKAGE_ID}.metainfo.xml"))
    assert r.returncode == 0, r.stdout + r.stderr
    r = run("desktop-file-validate", os.path.join(root, f"usr/share/applications/{PACKAGE_ID}.desktop"))
    assert r.returncode == 0 and not [l for l in r.stdout.splitlines() if "error:" in l or "warning:" in l], r.stdout


def test_version_report_names_the_packaged_folders(root, tmp_path):
    home = str(tmp_path / "home")
    os.makedirs(os.path.join(home, ".config/pennoak"))
    settings = os.path.join(home, ".config/pennoak/pennoak.ini")
    with open(settings, "w", encoding="utf-8") as f:
        f.write("[settings]\nlog = off\n")
    lib = os.path.join(root, "usr/lib/pennoak")
    r = run(os.path.join(root, "usr/bin/pennoak"), "--version", env={**os.environ, **user_env(home)})
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    assert f"■ いま動いている実行体（システムのパッケージ（{lib} に一式））" in out
    assert f"■ 表示に使っている HTML（実行ファイルの隣にある版）\n{os.path.join(lib, 'pennoak_page_v1.html')}" in out
    assert "■ Word 書き出し（html2docx）\n使えます" in out
    assert "■ PDF 読み込み（pdf2md）\n使えます" in out
    assert f"■ 設定ファイル\n読み込みました: {settings}" in out
    assert "■ 起動時間の記録（記録しない）" in out
    assert ("■ 利用者ごとのファイルの置き場所\n"
            f"設定: {home}/.config/pennoak\nFAQ・誤読辞書: {home}/.local/share/pennoak\n"
            f"記録: {home}/.local/state/pennoak\nキャッシュ: {home}/.cache/pennoak") in out
    assert BUILD not in out


def test_packaged_program_opens_a_file_and_writes_only_in_the_xdg_folders(root, tmp_path):
    home = str(tmp_path / "home")
    os.makedirs(home)
    env = user_env(home)
    env.update({"XDG_CONFIG_HOME": os.path.join(home, "conf"), "XDG_DATA_HOME": os.path.join(home, "data"),
                "XDG_CACHE_HOME": os.path.join(home, "cache")})
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "メモ.md").write_text("# 見出し\n検索語\n", encoding="utf-8")
    before = tree(root)
    with Bridge(exe=os.path.join(root, "usr/bin/pennoak-bridge"), env=env) as br:
        [doc] = br.call("open_paths", [[str(docs / "メモ.md")]])["docs"]
        assert doc["text"] == "# 見出し\n検索語\n"
        br.call("ocr_fix_add", ["椅子", "いす"])
        assert br.call("faq_list", [])["items"]
        assert br.call("grep", [str(docs), "検索語"])
    assert tree(root) == before
    written = tree(home)
    assert {"data/pennoak/ocr_fix.csv", "data/pennoak/faq.db"} <= written, written
    assert not [p for p in written if p.startswith("conf/") and "." in os.path.basename(p)]
    assert os.stat(os.path.join(home, "data/pennoak")).st_mode & 0o777 == 0o700
