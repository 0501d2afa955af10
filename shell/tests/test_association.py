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
    assert out.startswith("関連付けを登録しました。\n\n\"" + acct.exe + "\" %F\n\n")
    assert acct.default_handler() == "Pennoaker.app.desktop"
    assert acct.default_handler("text/x-markdown") == "Pennoaker.app.desktop"

    entry = read(acct.entry).decode()
    assert f'Exec="{acct.exe}" %F\n' in entry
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


@pytest.mark.parametrize("folder, reason", [("line\nbreak", "制御文字"), ("100%", "「%」")])
def test_a_path_the_desktop_cannot_start_is_refused(acct, folder, reason):
    """A "%" is valid in an entry ("%%") and desktop-file-validate passes it, but GLib looks
    the program up under the quoted name and never loads the entry: refused, as a line break is."""
    odd = os.path.join(acct.root, folder)
    os.makedirs(odd)
    exe = os.path.join(odd, "pennoak")
    shutil.copy2(acct.exe, exe)
    r = acct.run("--register", exe=exe)
    assert r.returncode == 1
    assert reason in r.stdout.decode()
    assert not os.path.exists(acct.entry)
    # Installing into such a folder is refused before anything is copied.
    target = os.path.join(acct.root, "inst " + folder)
    r = acct.run("--install", target, answer="y\n")
    assert r.returncode == 1 and reason in r.stdout.decode()
    assert "[y/N]" not in r.stdout.decode()
    assert not os.path.exists(target)


def glib_loads(acct, entry):
    """What GLib, which launches the entry, makes of it: its Exec's program, or None."""
    import subprocess
    code = ("import gi,sys; gi.require_version('Gio','2.0'); from gi.repository import Gio, GLib;"
            "\ntry: a=Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\nexcept TypeError: a=None\n"
            "print(GLib.shell_parse_argv(a.get_string('Exec'))[1][0] if a else 'None')")
    got = subprocess.run(["/usr/bin/python3", "-c", code, entry], capture_output=True, env=acct.env(), timeout=60)
    out = got.stdout.decode().strip()
    return None if out == "None" else out


def test_a_percent_entry_is_what_glib_refuses(acct, tmp_path):
    """The fact the refusal rests on: an entry with "%%" in its program's path does not load."""
    odd = os.path.join(acct.root, "100%")
    os.makedirs(odd)
    shutil.copy2(acct.exe, os.path.join(odd, "pennoak"))
    entry = tmp_path / "percent.desktop"
    entry.write_text(f'[Desktop Entry]\nType=Application\nName=P\nExec="{odd}%/pennoak" %F\n')  # 100%%
    assert glib_loads(acct, str(entry)) is None


def test_unregister_gives_back_the_file_byte_for_byte(acct):
    """Groups that register added go again with unregister: a list without them, or no list."""
    os.makedirs(acct.config, exist_ok=True)
    without_groups = b"[Default Applications]\nimage/png=viewer.desktop;\n"
    for original in (without_groups, without_groups.replace(b"\n", b"\r\n"), None):
        if original is None:
            os.remove(acct.mimeapps)
        else:
            with open(acct.mimeapps, "wb") as f:
                f.write(original)
        assert acct.run("--register").returncode == 0
        assert b"[Added Associations]" in read(acct.mimeapps)
        assert acct.run("--unregister").returncode == 0
        if original is None:
            assert not os.path.exists(acct.mimeapps)
        else:
            assert read(acct.mimeapps) == original


OURS_REMOVED = b"[Removed Associations]\ntext/markdown=other-editor.desktop;Pennoaker.app.desktop;\n"


@pytest.mark.parametrize("original", [
    b"[Default Applications]\nimage/png=viewer.desktop;",                                # no final newline
    b"[Default Applications]\nimage/png=viewer.desktop;\n\n\n[Added Associations]\nimage/png=viewer.desktop;\n",
    b"[Default Applications]\nimage/png=viewer.desktop;\n\n[Added Associations]\n",   # an empty group at the end
    b"[Default Applications]\n\n[Added Associations]\nimage/png=viewer.desktop;",
    OURS_REMOVED,                                                                       # the user had taken us out
    b"[Default Applications]\r\nimage/png=viewer.desktop;\r\n\r\n" + OURS_REMOVED.replace(b"\n", b"\r\n"),
    b"",
], ids=["no-final-newline", "blank-lines", "empty-group-at-end", "empty-group-first", "ours-removed", "ours-removed-crlf",
        "empty-file"])
def test_register_and_unregister_give_back_every_shape_byte_for_byte(acct, original):
    os.makedirs(acct.config, exist_ok=True)
    with open(acct.mimeapps, "wb") as f:
        f.write(original)
    assert acct.run("--register").returncode == 0
    assert acct.default_handler() == "Pennoaker.app.desktop"
    assert b"Pennoaker.app.desktop" not in read(acct.mimeapps).partition(b"[Removed Associations]")[2].partition(b"[")[0]
    assert acct.run("--register").returncode == 0  # twice: still the first one's original
    assert acct.run("--unregister").returncode == 0
    assert read(acct.mimeapps) == original
    assert not os.listdir(os.path.join(acct.home, ".local", "state", "pennoak")), "nothing left to remember"


def test_a_list_changed_after_register_is_edited_on_unregister(acct):
    os.makedirs(acct.config, exist_ok=True)
    with open(acct.mimeapps, "wb") as f:
        f.write(b"[Default Applications]\nimage/png=viewer.desktop;")
    assert acct.run("--register").returncode == 0
    with open(acct.mimeapps, "ab") as f:
        f.write(b"[Default Applications]\ntext/plain=gedit.desktop;\n")  # another program's change since
    changed = read(acct.mimeapps)
    assert acct.run("--unregister").returncode == 0
    after = read(acct.mimeapps)
    assert b"text/plain=gedit.desktop;\n" in after and b"Pennoaker" not in after
    assert after != changed


def test_a_desktops_own_list_naming_another_editor_gets_ours_first(acct):
    install_other_editor(acct)
    # GLib passes over entries whose program it cannot find: this editor's exists.
    apps = os.path.join(acct.data, "applications")
    with open(os.path.join(apps, "real-editor.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Real\nExec=/bin/true %F\nMimeType=text/markdown;\n")
    gnome = os.path.join(acct.config, "gnome-mimeapps.list")
    original = b"[Default Applications]\ntext/markdown=real-editor.desktop;\n"
    with open(gnome, "wb") as f:
        f.write(original)
    env = acct.env(XDG_CURRENT_DESKTOP="GNOME")
    import subprocess

    def default():
        r = subprocess.run(["gio", "mime", "text/markdown"], capture_output=True, env=env, timeout=60)
        return r.stdout.decode().splitlines()[0]

    assert "real-editor.desktop" in default()
    r = acct.run("--register", env=env)
    assert r.returncode == 0 and r.stdout.decode().startswith("関連付けを登録しました。")
    assert "Pennoaker.app.desktop" in default()
    assert acct.run("--unregister", env=env).returncode == 0
    assert read(gnome) == original


def test_path_with_quotes_and_dollar_registers_a_command_that_runs_it(acct):
    odd = os.path.join(acct.root, 'my "apps" $HOME `x`')
    os.makedirs(odd)
    exe = os.path.join(odd, "pennoak")
    shutil.copy2(acct.exe, exe)
    assert acct.run("--register", exe=exe).returncode == 0
    # GLib, which launches it, loads the entry and reads back our path as one argument.
    assert glib_loads(acct, acct.entry) == exe
