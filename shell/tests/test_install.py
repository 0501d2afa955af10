"""--install without a display: the question on standard output answered on standard input,
the refusals that protect folders that are not ours, the acceptance of an earlier install,
and a copy cut short that is reported and registers nothing."""
import filecmp
import os
import resource
import shutil
import signal
import subprocess

import pytest

from shell_env import Account

QUESTION_END = "続けますか？ [y/N] "


@pytest.fixture
def acct(tmp_path):
    return Account(tmp_path)


def text(r):
    return r.stdout.decode()


def make(folder, *names):
    os.makedirs(folder, exist_ok=True)
    for n in names:
        p = os.path.join(folder, n)
        if n.endswith("/"):
            os.makedirs(p, exist_ok=True)
        else:
            with open(p, "w") as f:
                f.write("content of " + n)


def make_install(folder, *extra):
    """What an earlier install leaves: the program, the bridge and _internal with a page."""
    make(folder, "pennoak", "pennoak-bridge", "_internal/", "_internal/pennoak_page_v27.html", "_internal/old.so", *extra)


def replaced_line(*names):
    return ("配置先の次のファイルは新しいものに置き換えられます。ほかのファイル（設定・FAQ・辞書・記録など）はそのまま残ります。\n"
            + "\n".join(names) + "\n\n")


def tree(folder):
    """Every file below the folder with its bytes."""
    out = {}
    for dirpath, _, names in os.walk(folder):
        for n in names:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, folder)] = f.read()
    return out


def users_data(folder):
    """The files a used install holds beside the program: settings, the FAQ database (a
    real SQLite file), dictionaries, the start-up log and CSV, caches, a page and a component
    put beside the program, and a document of the user's."""
    import sqlite3
    make(folder, "pennoak.ini", "feedback.ini", "ocr_fix.csv", "pennoak.log", "pennoak_計測.csv", "grep_speed.json",
         "grep_ocr_cache.json", "pennoak_page_v30.html", "dure2re.so", "report.docx", "faq_images/", "faq_images/1.png")
    db = sqlite3.connect(os.path.join(folder, "faq.db"))
    db.execute("create table faq (q text, a text)")
    db.execute("insert into faq values ('質問', '回答')")
    db.commit()
    db.close()
    return tree(folder)


def test_upgrade_replaces_only_the_program_and_keeps_the_users_data(acct):
    target = os.path.join(acct.root, "apps", "pennoak")
    # Files put inside the old _internal/ (settings read from there, notes) are not the install's.
    put_inside = ["_internal/feedback.ini", "_internal/my_notes.md"]
    make_install(target, *put_inside)
    kept = {k: v for k, v in users_data(target).items()
            if k in put_inside or k.split("/")[0] not in ("pennoak", "pennoak-bridge", "_internal")}
    r = acct.run("--install", target, answer="y\n")
    out = text(r)
    assert r.returncode == 0, out + r.stderr.decode()
    question = out[:out.index(QUESTION_END) + len(QUESTION_END)]
    head = f"実行ファイルと _internal 一式を配置し、.md を関連付けます。\n\n配置元: {acct.app}\n配置先: {target}\n\n"
    assert question.startswith(head + replaced_line("")[:-3]), question
    named = question[len(head):].split("\n")[1:4]
    assert sorted(named) == ["_internal", "pennoak", "pennoak-bridge"], question
    assert question.endswith("\n\n" + QUESTION_END)
    for name in kept:
        assert os.path.basename(name) not in question, name
    assert out[len(question):].startswith("関連付けを登録しました。")

    after = tree(target)
    for name, data in kept.items():
        assert after.get(name) == data, name
    assert filecmp.cmp(acct.exe, os.path.join(target, "pennoak"), shallow=False)
    assert os.access(os.path.join(target, "pennoak"), os.X_OK)
    assert os.stat(acct.exe).st_mtime == os.stat(os.path.join(target, "pennoak")).st_mtime
    # The new built-in files are all there and the old editor page is gone.
    for name in os.listdir(os.path.join(acct.app, "_internal")):
        assert filecmp.cmp(os.path.join(acct.app, "_internal", name), os.path.join(target, "_internal", name), shallow=False)
    assert not os.path.exists(os.path.join(target, "_internal", "pennoak_page_v27.html"))
    assert acct.default_handler() == "Pennoaker.app.desktop"
    with open(acct.entry) as f:
        assert f'Exec="{target}/pennoak" %F\n' in f.read()

    # The copy reports itself as the program the desktop starts.
    r = acct.run("--version", exe=os.path.join(target, "pennoak"))
    assert "→ いま動いている実行体と一致しています。" in text(r)


def test_answer_no_deletes_nothing(acct):
    target = os.path.join(acct.root, "old")
    make_install(target, "notes.txt")
    before = tree(target)
    r = acct.run("--install", target, answer="n\n")
    assert r.returncode == 1
    assert text(r).endswith(QUESTION_END)
    assert tree(target) == before
    assert not os.path.exists(acct.entry)


def test_missing_folder_is_made_and_the_question_does_not_speak_of_deleting(acct):
    target = os.path.join(acct.root, "new", "deep", "pennoak")
    r = acct.run("--install", "--force", target, answer="yes\n")  # other switches before the folder are passed over
    assert r.returncode == 0, text(r)
    assert "削除" not in text(r).split(QUESTION_END)[0]
    assert os.path.isfile(os.path.join(target, "pennoak"))


def test_default_folder_follows_localappdata_then_xdg_data_home(acct):
    local = os.path.join(acct.root, "local")
    os.makedirs(local)
    r = acct.run("--install", answer="y\n", env=acct.env(LOCALAPPDATA=local))
    assert r.returncode == 0, text(r)
    assert os.path.isfile(os.path.join(local, "pennoak-app", "pennoak"))
    data = os.path.join(acct.root, "xdgdata")
    r = acct.run("--install", answer="y\n", env=acct.env(LOCALAPPDATA=os.path.join(acct.root, "missing"), XDG_DATA_HOME=data))
    assert r.returncode == 0, text(r)
    assert os.path.isfile(os.path.join(data, "pennoak-app", "pennoak"))


def test_default_folder_leaves_the_packaged_programs_data_alone(acct):
    """$XDG_DATA_HOME/pennoak holds the packaged program's FAQ and dictionary: a folder copy
    goes beside it, neither refused nor mixed in. An install made there by earlier versions
    is still updated where it is."""
    data = os.path.join(acct.root, "xdgdata")
    make(os.path.join(data, "pennoak"), "faq.db", "ocr_fix.csv")
    user_data = tree(os.path.join(data, "pennoak"))
    env = acct.env(XDG_DATA_HOME=data)
    r = acct.run("--install", answer="y\n", env=env)
    assert r.returncode == 0, text(r)
    assert sorted(os.listdir(os.path.join(data, "pennoak-app"))) == ["_internal", "pennoak", "pennoak-bridge"]
    assert tree(os.path.join(data, "pennoak")) == user_data

    earlier = os.path.join(acct.root, "older")
    shutil.copytree(os.path.join(data, "pennoak-app"), os.path.join(earlier, "pennoak"), symlinks=True)
    make(os.path.join(earlier, "pennoak"), "faq.db")
    r = acct.run("--install", answer="y\n", env=acct.env(XDG_DATA_HOME=earlier))
    assert r.returncode == 0, text(r)
    assert "pennoak-app" not in os.listdir(earlier)
    with open(os.path.join(earlier, "applications", "Pennoaker.app.desktop"), encoding="utf-8") as f:
        assert os.path.join(earlier, "pennoak", "pennoak") in f.read()
    assert "faq.db" in os.listdir(os.path.join(earlier, "pennoak"))


def test_default_install_works_after_a_first_run_and_keeps_its_profile(acct):
    """A first run left the page profile where earlier versions kept it, inside the default
    install folder: --install without a folder moves it out once and installs."""
    data = os.path.join(acct.root, "xdgdata")
    old = os.path.join(data, "pennoak", "WebView2")
    make(old, "localstorage/", "localstorage/file__0.localstorage", "cookies")
    profile = tree(old)
    env = acct.env(XDG_DATA_HOME=data)
    r = acct.run("--install", answer="y\n", env=env)
    assert r.returncode == 0, text(r)
    assert "置き換え" not in text(r).split(QUESTION_END)[0]
    assert sorted(os.listdir(os.path.join(data, "pennoak-app"))) == ["_internal", "pennoak", "pennoak-bridge"]
    assert tree(os.path.join(data, "pennoak-profile", "WebView2")) == profile

    # Installing again (an upgrade) keeps the profile where it now is; a stale folder of the
    # old name does not move over it.
    make(old, "stale")
    r = acct.run("--install", answer="y\n", env=env)
    assert r.returncode == 0, text(r)
    assert tree(os.path.join(data, "pennoak-profile", "WebView2")) == profile
    assert os.listdir(old) == ["stale"]


def test_running_from_the_install_folder_only_registers(acct):
    r = acct.run("--install", acct.app)  # no answer on standard input: a question would mean no
    assert r.returncode == 0
    assert text(r).startswith("関連付けを登録しました。")


def refusal_cases(acct):
    docs = os.path.join(acct.root, "docs")
    make(docs, "report.docx", "plan.xlsx")
    a_file = os.path.join(acct.root, "a_file")
    make(acct.root, "a_file")
    link = os.path.join(acct.root, "link")
    empty = os.path.join(acct.root, "empty")
    os.makedirs(empty)
    os.symlink(empty, link)
    project = os.path.join(acct.root, "src")
    make(project, "pennoak/", "README.md")  # a folder named like the program is no install
    checkout_parent = os.path.join(acct.root, "target")
    make(checkout_parent, "pennoak/", "pennoak/src/", "pennoak/src/main.cpp")  # nor is the parent of a checkout
    bare = os.path.join(acct.root, "bare")
    make(bare, "pennoak", "notes.txt")  # a file named like the program, without our page
    return [
        (docs, "配置先に別のファイルが入っています。", ["report.docx", "plan.xlsx"]),
        (a_file, "配置先に別のファイルが入っています。", None),
        (link, "配置先がリンクになっています。", None),
        ("/", "配置先にファイルシステムの最上位（/ やマウント位置）は指定できません。", None),
        ("/proc", "配置先にファイルシステムの最上位（/ やマウント位置）は指定できません。", None),
        (acct.home, "配置先にホームフォルダやその上のフォルダは指定できません。", None),
        (os.path.join(acct.app, "_internal", "sub"), "配置先と配置元のフォルダが重なっています。", None),
        (project, "配置先に別のファイルが入っています。", ["pennoak", "README.md"]),
        (checkout_parent, "配置先に別のファイルが入っています。", ["pennoak"]),
        (bare, "配置先に別のファイルが入っています。", ["pennoak", "notes.txt"]),
    ]


def test_refusals_leave_everything_in_place(acct):
    for target, message, kept in refusal_cases(acct):
        r = acct.run("--install", target)
        assert r.returncode == 1, target
        assert text(r).startswith(message + "\n\n"), (target, text(r))
        assert "[y/N]" not in text(r)
        if kept:
            assert sorted(os.listdir(target)) == sorted(kept)
    assert os.path.isfile(os.path.join(acct.root, "target", "pennoak", "src", "main.cpp"))
    assert not os.path.exists(acct.entry)
    assert os.path.isfile(os.path.join(acct.root, "a_file"))


def test_folder_holding_the_program_is_refused_even_beside_a_file_named_like_it(acct):
    outer = os.path.join(acct.root, "outer")
    app = acct.make_app(os.path.join(outer, "build"))
    make(outer, "pennoak")  # would mark the folder as an earlier install
    r = acct.run("--install", outer, exe=os.path.join(app, "pennoak"), answer="y\n")
    assert r.returncode == 1
    assert text(r).startswith("配置先と配置元のフォルダが重なっています。")
    assert os.path.isfile(os.path.join(app, "pennoak"))


def test_copy_cut_short_is_reported_and_registers_nothing(acct):
    target = os.path.join(acct.root, "small")
    size = os.path.getsize(acct.exe)

    def limit():
        # A file-size limit gives short writes, as a full disk does.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size // 2, size // 2))

    r = acct.run("--install", target, answer="y\n", preexec_fn=limit)
    out = text(r)
    assert r.returncode == 1, out
    assert "配置できません。\n\n" in out
    assert not os.path.exists(acct.entry)


def test_entries_that_cannot_be_deleted_are_named(acct, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs a folder that even its owner cannot empty: an immutable file needs root")
    target = os.path.join(acct.root, "busy")
    make_install(target)
    held = os.path.join(target, "_internal", "pennoak_page_v27.html")  # replaced, as the old page
    r = os.system(f"chattr +i '{held}' 2>/dev/null")
    if r != 0:
        pytest.skip("the file system does not take the immutable flag")
    try:
        out = acct.run("--install", target, answer="y\n")
        assert out.returncode == 1
        assert "配置先の古いファイルを削除できません。\n\n_internal\n\n" in text(out)
        assert not os.path.exists(acct.entry)
    finally:
        os.system(f"chattr -i '{held}'")


@pytest.mark.skipif(not shutil.which("Xvfb") or not shutil.which("gio"), reason="needs Xvfb and gio")
def test_installed_copy_opens_a_double_clicked_file(acct):
    """A fresh account: --install, then the desktop's default handler (gio open) starts the
    installed copy on the file, whose window is titled with it."""
    from xserver import X, XServer, wait_for
    page = os.path.join(acct.app, "_internal", "pennoak_page_v1.html")
    if not os.path.exists(page):
        with open(page, "w") as f:
            f.write("<!doctype html><meta charset=utf-8><title>page</title><p>page")
    target = os.path.join(acct.root, "installed")
    assert acct.run("--install", target, answer="y\n").returncode == 0
    doc = os.path.join(acct.root, "report.md")
    with open(doc, "w") as f:
        f.write("# report\n")
    local, run = os.path.join(acct.root, "local"), os.path.join(acct.root, "run")
    os.makedirs(local)
    os.makedirs(run, mode=0o700)
    with XServer() as display:
        # A queue and lock of this account's own: no other window on the machine takes the file.
        env = acct.env(DISPLAY=display, LOCALAPPDATA=local, XDG_RUNTIME_DIR=run, PENNOAK_TRACE_EVENTS="1")
        log = open(os.path.join(acct.root, "launched.err"), "wb")
        assert subprocess.run(["gio", "open", doc], env=env, stdout=log, stderr=log, timeout=120).returncode == 0
        x = X(display)
        title = "report.md — Pennoak  1.1.0.004_20260930_171054".encode()
        win = wait_for(lambda: next((w for w in x.shown_windows() if x.title(w) == title), None), "the window of the installed copy")
        pid = int(open(os.path.join(local, "pennoak_queue", "alive.txt")).read().split()[0]) if os.path.exists(
            os.path.join(local, "pennoak_queue", "alive.txt")) else None
        if pid:
            assert os.path.realpath(f"/proc/{pid}/exe") == os.path.join(target, "pennoak")
        x.ask_close(win)
        wait_for(lambda: not any(x.title(w) == title for w in x.shown_windows()), "the window to close")
