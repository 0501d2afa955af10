"""--register and --unregister in an account of their own: the desktop's own tool
(xdg-mime) must see our entry as the default after --register and not after --unregister,
and everybody else's lines of mimeapps.list survive byte for byte."""
import os
import shutil
import stat

import pytest

from shell_env import FIXTURES, SOURCE, Account

pytestmark = pytest.mark.skipif(not shutil.which("xdg-mime"), reason="xdg-mime is not installed")


@pytest.fixture
def acct(tmp_path):
    return Account(tmp_path)


def install_other_editor(acct):
    apps = os.path.join(acct.data, "applications")
    os.makedirs(apps, exist_ok=True)
    shutil.copy(os.path.join(FIXTURES, "other-editor.desktop"), apps)
    os.makedirs(acct.config, exist_ok=True)
    shutil.copy(os.path.join(FIXTURES, "mimeapps_others.list"), acct.mimeapps)
    with open(acct.mimeapps, "rb") as f:
        return f.read()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_register_and_unregister_round_trip_keeps_other_programs(acct):
    original = install_other_editor(acct)
    assert acct.default_handler() == "other-editor.desktop"

    r = acct.run("--register")
    out = r.stdout.decode()
    assert r.returncode == 0, out + r.stderr.decode()
    assert out.startswith("関連付けを登録しました。\n\n\"" + acct.exe + "\" %f\n\n")
    assert acct.default_handler() == "Pennoaker.app.desktop"
    assert acct.default_handler("text/x-markdown") == "Pennoaker.app.desktop"

    entry = read(acct.entry).decode()
    assert f'Exec="{acct.exe}" %f\n' in entry
    assert "MimeType=text/markdown;text/x-markdown;\n" in entry and "Name=Pennoak\n" in entry and "Icon=pennoak\n" in entry
    icon = os.path.join(acct.data, "icons", "hicolor", "scalable", "apps", "pennoak.svg")
    assert read(icon) == read(os.path.join(SOURCE, "data", "pennoak.svg"))

    # Every line that does not speak of our types is as it was, in the same order, CR LF kept.
    after = read(acct.mimeapps)
    others = [l for l in original.splitlines(keepends=True) if b"text/markdown" not in l]
    kept = [l for l in after.splitlines(keepends=True) if b"text/markdown" not in l and b"text/x-markdown" not in l]
    assert kept == others
    assert b"text/markdown = Pennoaker.app.desktop;other-editor.desktop;\r\n" in after

    # Registering twice changes nothing.
    assert acct.run("--register").returncode == 0
    assert read(acct.mimeapps) == after

    r = acct.run("--unregister")
    assert r.returncode == 0
    assert r.stdout.decode().startswith("関連付けを解除しました。")
    assert not os.path.exists(acct.entry) and not os.path.exists(icon)
    assert acct.default_handler() == "other-editor.desktop"
    # Only what we added has gone: the file is what the user had, byte for byte.
    assert read(acct.mimeapps) == original


def test_register_on_a_fresh_account_and_unregister_leaves_no_default(acct):
    r = acct.run("--register")
    assert r.returncode == 0, r.stdout.decode()
    assert acct.default_handler() == "Pennoaker.app.desktop"
    assert acct.run("--unregister").returncode == 0
    assert acct.default_handler() == ""
    # Unregistering what is not there is no failure either.
    assert acct.run("--unregister").returncode == 0


def test_mimeapps_list_kept_as_a_link_is_written_through_the_link(acct):
    os.makedirs(acct.config)
    real = os.path.join(acct.root, "dotfiles_mimeapps.list")
    shutil.copy(os.path.join(FIXTURES, "mimeapps_others.list"), real)
    os.symlink(real, acct.mimeapps)
    assert acct.run("--register").returncode == 0
    assert os.path.islink(acct.mimeapps)
    assert b"Pennoaker.app.desktop" in read(real)


@pytest.mark.parametrize("kind", ["fifo", "folder"])
def test_mimeapps_list_that_is_no_file_is_refused_and_left_alone(acct, kind):
    os.makedirs(acct.config)
    if kind == "fifo":
        os.mkfifo(acct.mimeapps)
    else:
        os.makedirs(acct.mimeapps)
    r = acct.run("--register")
    out = r.stdout.decode()
    assert r.returncode == 1
    assert out.startswith("関連付けを登録できません。\n\n" + acct.mimeapps)
    mode = os.lstat(acct.mimeapps).st_mode
    assert stat.S_ISFIFO(mode) if kind == "fifo" else stat.S_ISDIR(mode)


def test_applications_folder_that_cannot_be_made_fails_the_switch(acct):
    os.makedirs(os.path.join(acct.data))
    with open(os.path.join(acct.data, "applications"), "w") as f:  # a file where the folder goes
        f.write("x")
    r = acct.run("--register")
    assert r.returncode == 1
    assert r.stdout.decode().startswith("関連付けを登録できません。")
    assert not os.path.exists(acct.mimeapps)


def test_a_path_a_desktop_entry_cannot_carry_is_refused(acct):
    odd = os.path.join(acct.root, "line\nbreak")
    os.makedirs(odd)
    exe = os.path.join(odd, "pennoak")
    shutil.copy2(acct.exe, exe)
    r = acct.run("--register", exe=exe)
    assert r.returncode == 1
    assert "制御文字" in r.stdout.decode()
    assert not os.path.exists(acct.entry)


def test_path_with_quotes_and_dollar_registers_a_command_that_runs_it(acct):
    odd = os.path.join(acct.root, 'my "apps" $HOME `x`')
    os.makedirs(odd)
    exe = os.path.join(odd, "pennoak")
    shutil.copy2(acct.exe, exe)
    assert acct.run("--register", exe=exe).returncode == 0
    # GLib, which launches it, reads back our path as one argument.
    import subprocess
    code = ("import gi,sys; gi.require_version('Gio','2.0'); from gi.repository import Gio, GLib;"
            "a=Gio.DesktopAppInfo.new_from_filename(sys.argv[1]); print(GLib.shell_parse_argv(a.get_string('Exec'))[1][0])")
    got = subprocess.run(["/usr/bin/python3", "-c", code, acct.entry], capture_output=True, env=acct.env(), timeout=60)
    assert got.stdout.decode().strip() == exe
