"""The version report: `pennoak --version > ver.txt` with no display, its lines for a
fixture installation, the bridge's `about` (the same report as a record, never failing), and
the copy window under Xvfb filling the clipboard."""
import json
import os
import shutil
import subprocess
import threading

import pytest

from shell_env import Account, FIXTURES

FIELDS = ["app", "version", "kind", "frozen", "exe", "exe_dir", "bundle", "viewer", "viewer_note", "viewer_found", "viewer_unused",
          "dure2re", "html2docx", "du2doro", "pdf2md", "ocr_win", "docx_state", "xlsx_state", "pdf_state", "ocr_state", "queue_dir",
          "install_dir", "config", "log", "log_path", "profile", "runtime", "pid", "cwd", "argv", "assoc", "text"]


@pytest.fixture
def acct(tmp_path):
    a = Account(tmp_path)
    # A lower page beside the program loses to the built-in one and is reported.
    page = os.path.join(a.app, "_internal", "pennoak_page_v1.html")
    if not os.path.exists(page):
        with open(page, "w") as f:
            f.write("<!doctype html><title>page</title>")
    os.rename(page, os.path.join(a.app, "_internal", "pennoak_page_v3.html"))
    with open(os.path.join(a.app, "pennoak_page_v2.html"), "w") as f:
        f.write("<!doctype html><title>old page</title>")
    with open(os.path.join(a.app, "pennoak.ini"), "w") as f:
        f.write("[settings]\nlog = off\n")
    return a


def report_of(acct, **env):
    out = os.path.join(acct.root, "ver.txt")
    with open(out, "wb") as f:
        r = subprocess.run([acct.exe, "a.md", "--version"], stdout=f, stderr=subprocess.PIPE, env=acct.env(**env), timeout=300,
                           cwd=acct.root)
    assert r.returncode == 0, r.stderr.decode()
    with open(out, "rb") as f:
        return f.read()


def blocks(text):
    """{heading: [lines]} of the report's ■ blocks."""
    out, head = {}, None
    for line in text.split("\n"):
        if line.startswith("■ "):
            head = line
            out[head] = []
        elif head and line:
            out[head].append(line)
        elif not line:
            head = None
    return out


def test_version_with_no_display_writes_the_report_as_utf8_lines(acct):
    raw = report_of(acct)
    assert b"\r" not in raw and raw.endswith(b"\n") and not raw.endswith(b"\n\n")
    text = raw.decode("utf-8")
    lines = text.split("\n")
    assert lines[:2] == ["Pennoak v10.35", ""]
    b = blocks(text)
    assert b["■ いま動いている実行体（実行ファイルと _internal フォルダ一式）"] == [acct.exe]
    assert b["■ 実行体のあるフォルダ"] == [acct.app]
    page = os.path.join(acct.app, "_internal", "pennoak_page_v3.html")
    assert [page] in [v for k, v in b.items() if k.startswith("■ 表示に使っている HTML（")]
    assert b["■ 使っていない HTML が実行ファイルの隣に残っています"] == ["pennoak_page_v2.html",
                                                        "（版番号が小さいので使われません。紛らわしいので消して構いません）"]
    assert b["■ 内蔵ファイルの展開先"] == [os.path.join(acct.app, "_internal")]
    # No component in this installation: each says so, and the report goes on.
    assert b["■ Excel 読み込み（dure2re）"] == ["（内蔵/未配置）"]
    assert b["■ Word 書き出し（html2docx）"][0].startswith("使えません: Word 書き出しの処理を読み込めません。")
    assert b["■ PDF 読み込み（pdf2md）"][0].startswith("使えません: ")
    # Nothing registered: no program, no command, no verdict.
    assert b["■ .md をダブルクリックしたときに起動される設定"] == ["デスクトップエントリ: （未設定）", "コマンド: （未登録）"]
    assert b["■ 既定の配置先（--install）"] == [os.path.join(acct.data, "pennoak-app")]
    assert b["■ 起動時間の記録（記録しない）"] is not None
    assert b["■ WebKitGTK の作業フォルダ"] == ["使い回す: " + os.path.join(acct.data, "pennoak-profile", "WebView2")]
    last = lines[-2]
    assert last.startswith("プロセスID: ") and " / libstdc++ " in last and "GTK 3." in last and "WebKitGTK 2." in last


def test_another_programs_default_is_named_with_its_verdict(acct):
    apps = os.path.join(acct.data, "applications")
    os.makedirs(apps)
    shutil.copy(os.path.join(FIXTURES, "other-editor.desktop"), apps)
    assert subprocess.run([acct.exe, "--register"], capture_output=True, env=acct.env()).returncode == 0
    os.makedirs(acct.config, exist_ok=True)
    with open(acct.mimeapps, "w") as f:  # the user then picks the other editor
        f.write("[Default Applications]\ntext/markdown=other-editor.desktop;\n")
    b = blocks(report_of(acct).decode())
    assert b["■ .md をダブルクリックしたときに起動される設定"] == [
        "デスクトップエントリ: other-editor", "コマンド: other-editor --new-window %F", "→ いま動いている実行体とは別のものが登録されています。"]


def bridge(acct, requests):
    p = subprocess.Popen([os.path.join(acct.app, "pennoak-bridge")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         env=acct.env(), cwd=acct.root)
    out, _ = p.communicate("".join(json.dumps(r) + "\n" for r in requests).encode(), timeout=300)
    return {m["id"]: m for m in map(json.loads, out.decode().splitlines()) if "id" in m}


def test_about_through_the_bridge_is_the_record_with_its_text(acct):
    answers = bridge(acct, [{"id": 1, "op": "about", "args": []}, {"id": 2, "op": "about", "args": []}])
    for i in (1, 2):  # two calls at once both answer
        r = answers[i]["result"]
        assert list(r.keys()) == FIELDS
        assert r["exe"] == os.path.join(acct.app, "pennoak-bridge")
        assert r["viewer_unused"] == ["pennoak_page_v2.html"] and r["viewer_found"] is True
        assert r["assoc"]["available"] is True and r["assoc"]["ours"] == "Pennoaker.app" and r["assoc"]["progid"] is None
        assert r["text"].startswith("Pennoak v10.35\n\n■ いま動いている実行体（")
        assert r["text"].endswith(f"プロセスID: {r['pid']} / {r['runtime']}")
        assert r["argv"][0].endswith("pennoak-bridge")


# --- the copy window, in a real X server ------------------------------------------------------

CLIPBOARD = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk;"
             "t = Gtk.Clipboard.get_default(__import__('gi').repository.Gdk.Display.get_default()).wait_for_text();"
             "print(repr(t))")


@pytest.mark.skipif(not shutil.which("Xvfb"), reason="Xvfb is not installed")
def test_copy_window_shows_and_fills_the_clipboard(acct):
    from xserver import X, XServer, wait_for
    with XServer() as display:
        env = acct.env(DISPLAY=display)
        p = subprocess.Popen([acct.exe, "--version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=acct.root)
        printed = []
        reader = threading.Thread(target=lambda: printed.append(p.stdout.read()))
        reader.start()
        x = X(display)
        title = "Pennoak — バージョン情報".encode()
        win = wait_for(lambda: next((w for w in x.shown_windows() if x.title(w) == title), None), "the copy window")
        a = x.WindowAttributes()
        x.x11.XGetWindowAttributes(x.d, win, __import__("ctypes").byref(a))
        assert (a.width, a.height) == (760, 520)
        # The text has the focus; Tab moves on to "すべてコピー", space presses it.
        x.move(a.x + a.width // 2, a.y + a.height // 2)
        x.key("Tab")
        x.key("space")

        def clipboard():
            r = subprocess.run(["/usr/bin/python3", "-c", CLIPBOARD], capture_output=True, env=env, timeout=120)
            got = eval(r.stdout.decode().strip() or "None")
            return got if got and got.startswith("Pennoak v10.35") else None

        copied = wait_for(clipboard, "the report on the clipboard")
        x.ask_close(win)
        assert p.wait(120) == 0
        reader.join(60)
        assert printed[0].decode() == copied + "\n"
        assert copied.split("\n")[-1].startswith("プロセスID: ")


def test_users_choice_of_a_program_that_is_gone_gives_way_to_the_next(acct):
    assert subprocess.run([acct.exe, "--register"], capture_output=True, env=acct.env()).returncode == 0
    with open(acct.mimeapps, "w") as f:
        f.write("[Default Applications]\ntext/markdown=removed-editor.desktop;Pennoaker.app.desktop;\n")
    assoc = bridge(acct, [{"id": 1, "op": "about"}])[1]["result"]["assoc"]
    assert assoc["user_choice"] == "removed-editor" and assoc["progid"] == "Pennoaker.app"
    assert assoc["command"] == assoc["our_command"] == f'"{acct.exe}" %F'
    assert assoc["target"] == acct.exe and assoc["matches"] is False  # the bridge is not the registered program


@pytest.mark.parametrize("log_dir, says, where", [
    ("logs/run", "記録する", "app/logs/run/pennoak.log"),  # relative: from the program's folder, not the working one
    ("/etc/passwd/logs", "記録する設定ですが、記録先のフォルダに書き込めません", "/etc/passwd/logs/pennoak.log"),
])
def test_log_folder_is_reported_where_the_log_really_goes(acct, log_dir, says, where):
    with open(os.path.join(acct.app, "pennoak.ini"), "w") as f:
        f.write(f"[settings]\nlog = on\nlog_dir = {log_dir}\n")
    text = report_of(acct).decode()
    path = where if where.startswith("/") else os.path.join(acct.root, where)
    assert blocks(text)[f"■ 起動時間の記録（{says}）"] == [path]
