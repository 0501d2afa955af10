"""The Debian package, packed from the tree already built (cpack runs no build).

Checked as a user's machine would see it: lintian finds no error, the AppStream record and the
desktop entry validate, nothing lands under /usr/local, /home or the build tree, and the package
unpacked into a throw-away root runs from there: it finds its components, page and data in the
packaged folder and writes the user's files only in the XDG folders."""
import configparser
import glob
import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest

from bridge_driver import BUILD, SOURCE, Bridge

TOOLS = ["cpack", "dpkg-deb", "lintian", "appstreamcli", "desktop-file-validate"]
pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in TOOLS),
                                reason="needs " + ", ".join(TOOLS))
PACKAGE_ID = "org.pennoak.Pennoak"
COMMANDS = ["pennoak", "pennoak-bridge", "dure2re", "du2doro", "pdf2md", "html2docx"]
# Programs kept in /usr/lib/pennoak only: their names are too plain for /usr/bin.
INNER_PROGRAMS = ["ocr_win", "feedback"]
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
    for c in INNER_PROGRAMS:
        assert f"./usr/lib/pennoak/{c}" in paths and f"./usr/bin/{c}" not in paths
    assert [p for p in paths if p.endswith("/pennoak.svg")] == ["./usr/share/icons/hicolor/scalable/apps/pennoak.svg"]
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


def test_every_part_the_page_loads_is_packaged(deb, root):
    """The page draws its first frame from the HTML and loads the rest from the part files it
    names: a part left out leaves the preview or a panel broken."""
    lib = os.path.join(root, "usr/lib/pennoak")
    with open(os.path.join(lib, "pennoak_page_v1.html"), encoding="utf-8") as f:
        named = set(re.findall(r"pennoak_page_v1\.[a-z_]+-[0-9a-f]+\.js", f.read()))
    built = {os.path.basename(p) for p in glob.glob(os.path.join(BUILD, "_internal", "pennoak_page_v1.*.js"))}
    assert named and named == built, (named, built)
    assert {"preview", "help"} <= {n.split(".")[1].split("-")[0] for n in named}
    listing = run("dpkg-deb", "-c", deb).stdout
    for name in sorted(named):
        assert f"./usr/lib/pennoak/{name}" in listing
        assert os.path.getsize(os.path.join(lib, name)) > 0


def test_desktop_entry_and_appstream_record_agree(root):
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(os.path.join(root, f"usr/share/applications/{PACKAGE_ID}.desktop"), encoding="utf-8")
    categories = [c for c in entry["Desktop Entry"]["Categories"].split(";") if c]
    record = ET.parse(os.path.join(root, f"usr/share/metainfo/{PACKAGE_ID}.metainfo.xml"))
    assert [c.text for c in record.iter("category")] == categories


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
    assert "■ 既定の配置先（--install）\n（使いません: パッケージがそのままインストールです）" in out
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


def test_version_report_makes_no_folder(root, tmp_path):
    home = str(tmp_path / "home")
    os.makedirs(home)
    r = run(os.path.join(root, "usr/bin/pennoak"), "--version", env={**os.environ, **user_env(home)})
    assert r.returncode == 0, r.stdout + r.stderr
    assert tree(home) == {"run"}


def test_install_is_refused_and_register_names_the_packages_entry(root, tmp_path):
    """The package is the installation: --install copies nothing; --register makes the package's
    own desktop entry the default and writes no second one; --unregister takes only that out."""
    home = str(tmp_path / "home")
    os.makedirs(home)
    # The unpacked root stands for /usr: its entry's "pennoak" is found on PATH there.
    env = {**os.environ, **user_env(home), "XDG_DATA_DIRS": os.path.join(root, "usr/share"),
           "PATH": os.path.join(root, "usr/bin") + ":" + os.environ["PATH"]}
    exe = os.path.join(root, "usr/bin/pennoak")
    r = run(exe, "--install", input="y\n", env=env)
    assert r.returncode == 1 and "システムのパッケージで入っているため、--install は使えません" in r.stdout, r.stdout
    assert tree(home) == {"run"}

    mimeapps = os.path.join(home, ".config/mimeapps.list")
    os.makedirs(os.path.dirname(mimeapps))
    with open(mimeapps, "w") as f:
        f.write("[Default Applications]\ntext/plain=other.desktop;\n")
    r = run(exe, "--register", env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not os.path.exists(os.path.join(home, ".local/share/applications"))
    assert not os.path.exists(os.path.join(home, ".local/share/icons"))
    with open(mimeapps) as f:
        text = f.read()
    assert f"text/markdown={PACKAGE_ID}.desktop;" in text and "text/plain=other.desktop;" in text, text
    r = run(exe, "--version", env=env)
    assert "デスクトップエントリ: org.pennoak.Pennoak\n" in r.stdout, r.stdout
    assert "→ いま動いている実行体と一致しています。" in r.stdout
    assert run(exe, "--unregister", env=env).returncode == 0
    with open(mimeapps) as f:
        assert f.read() == "[Default Applications]\ntext/plain=other.desktop;\n"


def test_feedback_copies_stay_in_the_users_data_folder(root, tmp_path):
    """A relative save_dir and the default alike land in $XDG_DATA_HOME/pennoak, never in the
    packaged folder; a relative XDG_DATA_HOME counts for nothing."""
    home = str(tmp_path / "home")
    os.makedirs(os.path.join(home, ".config/pennoak"))
    env = {**user_env(home), "XDG_DATA_HOME": "relative/data"}
    before = tree(root)
    for setting, folder in [("save_dir = copies\n", "copies"), ("", "feedback")]:
        with open(os.path.join(home, ".config/pennoak/feedback.ini"), "w", encoding="utf-8") as f:
            # Teams to a closed port: refused at once, after the copy was kept.
            f.write("[settings]\nsend_mail = no\nteams_url = http://127.0.0.1:9/\n" + setting)
        with Bridge(exe=os.path.join(root, "usr/bin/pennoak-bridge"), env=env, cwd=str(tmp_path)) as br:
            info = br.call("fb_info", [])
            assert info["save_dir"] == os.path.join(home, ".local/share/pennoak", folder), info
            br.call("fb_send", [{"kind": "問合せ", "title": "控え", "body": "本文"}])
        copies = os.listdir(os.path.join(home, ".local/share/pennoak", folder))
        assert len(copies) == 1, copies
    assert tree(root) == before
    assert not os.path.exists(os.path.join(tmp_path, "relative"))
