"""Files that are not what they seem, through the real pennoak-bridge: special files, files the
user may not write, hard links, paths with a zero byte, saves killed midway, and the code page
932 mapping against Python's own codec."""
import base64
import json
import os
import resource
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

import pytest

from bridge_driver import BRIDGE, Bridge

NOBODY, NOGROUP = 65534, 65534


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


# --- special files ---------------------------------------------------------------------------

@pytest.fixture
def specials(tmp):
    """A FIFO, a socket, a device node and links to them, each beside a regular file."""
    fifo = tmp / "pipe.md"
    os.mkfifo(fifo)
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tmp / "sock.md"))
    found = {"fifo": fifo, "socket": tmp / "sock.md", "link to fifo": tmp / "link.md"}
    os.symlink(fifo, tmp / "link.md")
    try:
        os.mknod(tmp / "null.md", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        found["device"] = tmp / "null.md"
    except PermissionError:
        pass
    yield found
    sock.close()


def test_special_files_are_never_opened_for_reading(tmp, specials):
    names = [str(p) for p in specials.values()]
    with Bridge(files=names) as br:
        assert br.call("startup", timeout=60) == []
        r = br.call("open_paths", [names + ["/dev/zero"]], timeout=60)
        assert r["docs"] == []
        assert len(r["missing"]) + len(r["errors"]) == len(names) + 1
        for p in names:
            reloaded = br.call("reload", [p], timeout=60)
            assert "error" in reloaded and "通常のファイルではありません" in reloaded["error"]
        for p in names:  # chosen in the open dialog, even under a converter's extension
            for name in [p, p + ".pdf"]:
                if name != p:
                    os.symlink(p, name)
                r = br.call("open_dialog", ["", ""], answers=[[name]], timeout=60)
                assert "通常のファイルではありません" in r["error"], (name, r)
        # the hand-off still works afterwards: the bridge is not stuck in an open()
        ok = tmp / "ok.md"
        ok.write_text("fine", encoding="utf-8")
        assert br.call("open_paths", [[str(ok)]])["docs"][0]["text"] == "fine"


def test_saving_over_a_special_file_leaves_it_alone(specials):
    with Bridge() as br:
        for what, p in specials.items():
            before = os.lstat(p)
            r = br.call("save", [str(p), "text"], timeout=60)
            assert r["ok"] is False, what
            assert r["message"].startswith("保存できません: 通常のファイルではありません"), what
            after = os.lstat(p)
            assert (stat.S_IFMT(after.st_mode), after.st_ino) == (stat.S_IFMT(before.st_mode), before.st_ino), what
            assert not [n for n in os.listdir(p.parent) if n.startswith(".")], what  # no temporary left


# --- paths with a zero byte and unknown encoding names ---------------------------------------

def test_a_path_with_a_zero_byte_is_refused_not_cut(tmp):
    real = tmp / "a.md"
    real.write_text("keep", encoding="utf-8")
    cut = str(real) + "\0.txt"
    with Bridge() as br:
        r = br.call("open_paths", [[cut]])
        assert r["docs"] == [] and r["missing"] == [cut]
        r = br.call("save", [cut, "overwritten"])
        assert r["ok"] is False and r["message"].startswith("保存できません: ")
        assert "error" in br.call("reload", [cut])
        assert br.call("exists", [cut])["kind"] == "none"
    assert real.read_text(encoding="utf-8") == "keep"


@pytest.mark.parametrize("name, used, note", [
    ("UTF-8", "utf-8", ""),
    ("utf_16le", "utf-16-le", ""),
    ("Shift_JIS", "cp932", ""),
    ("latin-9", "utf-8", "（latin-9 という文字コードでは書けないため UTF-8 で保存）"),
    ("cp932", "utf-8", "（cp932 で表せない文字があるため UTF-8 で保存）"),
])
def test_encoding_names_and_their_notes(tmp, name, used, note):
    text = "日本😀" if name == "cp932" else "日本"
    with Bridge() as br:
        r = br.call("save", [str(tmp / "e.md"), text, name])
    assert (r["encoding"], r["message"]) == (used, "上書き保存しました" + note)
    codec = {"utf-8": "utf-8", "utf-16-le": "utf-16-le", "cp932": "cp932"}[used]
    assert (tmp / "e.md").read_bytes() == text.encode(codec)


def test_drop_image_named_dot_dot_makes_no_hidden_file(tmp):
    doc = tmp / "doc.md"
    doc.write_text("x", encoding="utf-8")
    png = base64.b64encode(b"\x89PNG\r\n\x1a\nfake").decode()
    with Bridge() as br:
        for name in ["..", ".", "../..", ".hidden.png", "dir/.."]:
            r = br.call("drop_image", [str(doc), name, png])
            assert r["ok"], (name, r)
            assert r["rel"].startswith("img/") and not r["rel"][4:].startswith("."), (name, r)
    assert not [n for n in os.listdir(tmp / "img") if n.startswith(".")]
    assert sorted(os.listdir(tmp)) == ["doc.md", "img"]


# --- code page 932 ---------------------------------------------------------------------------

def all_cp932_characters():
    """Every character Python's cp932 codec decodes, with its bytes."""
    out = []
    for b in range(0x80, 0x100):
        try:
            out.append((bytes([b]), bytes([b]).decode("cp932")))
        except UnicodeDecodeError:
            for t in range(0x40, 0x100):
                try:
                    out.append((bytes([b, t]), bytes([b, t]).decode("cp932")))
                except UnicodeDecodeError:
                    pass
    return out


def test_cp932_reads_and_writes_as_the_code_page_defines(tmp):
    chars = all_cp932_characters()
    raw = b"\n".join(code for code, _ in chars)
    expected = "\n".join(ch for _, ch in chars)
    src = tmp / "all.txt"
    src.write_bytes(raw)
    with Bridge() as br:
        [doc] = br.call("open_paths", [[str(src)]])["docs"]
        assert doc["encoding"] == "cp932"
        got = doc["text"].split("\n")
        wrong = [(code.hex(), ch, g) for (code, ch), g in zip(chars, got) if ch != g]
        assert not wrong and len(got) == len(chars)
        # written to a new file exactly, with the code Windows chooses for characters that have
        # several: the IBM extensions rather than their NEC selection (where Python differs); a
        # file saved over keeps the codes it used (test_bridge_text.py)
        out = tmp / "written.txt"
        r = br.call("save", [str(out), expected, "cp932"])
        assert r["encoding"] == "cp932" and r["message"] == "上書き保存しました"
        written = out.read_bytes()
        assert written.decode("cp932") == expected
        for (code, ch), back in zip(chars, written.split(b"\n")):
            python = ch.encode("cp932")
            if python[0] in (0xED, 0xEE):
                assert 0xFA <= back[0] <= 0xFC, (code.hex(), back.hex())
            else:
                assert back == python, (code.hex(), back.hex(), python.hex())

        # look-alikes are never written in place of a character
        for text in ["¥100", "A—B", "‾", "−", "€", "é", "〜"]:
            if _encodes(text):
                continue
            r = br.call("save", [str(src), text, "cp932"])
            assert r["encoding"] == "utf-8", text
            assert src.read_bytes() == text.encode("utf-8"), text


def _encodes(text):
    try:
        text.encode("cp932")
        return True
    except UnicodeEncodeError:
        return False


# --- saving over files the user may or may not write ------------------------------------------

@pytest.fixture
def shared():
    """A folder nobody may use, for saves run as nobody."""
    d = tempfile.mkdtemp(prefix="pennoak_perm_")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def as_nobody(folder):
    """A pennoak-bridge that runs as nobody (as the current user when not root)."""
    if os.geteuid() != 0:
        return BRIDGE, {}
    app = os.path.join(folder, "app")
    os.makedirs(app)
    exe = os.path.join(app, "pennoak-bridge")
    shutil.copy2(BRIDGE, exe)
    wrapper = os.path.join(app, "run")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec setpriv --reuid={NOBODY} --regid={NOGROUP} --clear-groups {exe} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    return wrapper, {"HOME": folder}


def chown(path, uid, gid):
    if os.geteuid() == 0:
        os.chown(path, uid, gid)


def test_files_the_user_may_not_write_stay_as_they_were(shared):
    exe, env = as_nobody(shared)
    work = os.path.join(shared, "docs")
    os.makedirs(work)
    chown(work, NOBODY, NOGROUP)  # the folder is the user's: a rename would succeed

    readonly = os.path.join(work, "readonly.md")
    theirs = os.path.join(work, "theirs.md")
    for p, mode in [(readonly, 0o444), (theirs, 0o644)]:
        with open(p, "w") as f:
            f.write("old")
        os.chmod(p, mode)
    chown(readonly, NOBODY, NOGROUP)

    # without root, "theirs" would be the tester's own file
    refused = [readonly, theirs] if os.geteuid() == 0 else [readonly]
    with Bridge(exe=exe, env=env) as br:
        for p in refused:
            r = br.call("save", [p, "new"])
            assert r["ok"] is False and r["message"].startswith("保存できません: "), r
    for p in refused:
        with open(p) as f:
            assert f.read() == "old"
    assert stat.S_IMODE(os.stat(readonly).st_mode) == 0o444
    assert os.stat(theirs).st_uid == os.geteuid()
    assert not [n for n in os.listdir(work) if n.startswith(".")]


def test_hard_links_mode_owner_and_group_are_kept(shared):
    exe, env = as_nobody(shared)
    work = os.path.join(shared, "docs")
    os.makedirs(work)
    chown(work, NOBODY, NOGROUP)
    a, b = os.path.join(work, "a.md"), os.path.join(work, "b.md")
    with open(a, "w") as f:
        f.write("old old old")
    os.link(a, b)
    os.chmod(a, 0o640)
    chown(a, NOBODY, NOGROUP)
    # another user's file that the user may write: owner and group stay
    other = os.path.join(work, "other.md")
    with open(other, "w") as f:
        f.write("old")
    os.chmod(other, 0o666)
    owner = os.stat(other)
    with Bridge(exe=exe, env=env) as br:
        assert br.call("save", [a, "new"])["ok"]
        assert br.call("save", [other, "newer text"])["ok"]
    assert os.stat(a).st_ino == os.stat(b).st_ino and os.stat(a).st_nlink == 2
    with open(b) as f:
        assert f.read() == "new"
    assert stat.S_IMODE(os.stat(a).st_mode) == 0o640
    with open(other) as f:
        assert f.read() == "newer text"
    after = os.stat(other)
    assert (after.st_uid, after.st_gid) == (owner.st_uid, owner.st_gid)
    if os.geteuid() == 0:
        assert after.st_ino == owner.st_ino  # written in place: a new file would be nobody's
    assert stat.S_IMODE(after.st_mode) == 0o666


def test_a_read_only_file_stays_read_only_even_for_root(tmp):
    p = tmp / "ro.md"
    p.write_text("old", encoding="utf-8")
    os.chmod(p, 0o444)
    with Bridge() as br:
        r = br.call("save", [str(p), "new"])
    assert r == {"ok": False, "message": f"保存できません: 読み取り専用のファイルです: '{p}'"}
    assert p.read_text(encoding="utf-8") == "old"


def limited_bridge(limit):
    """A pennoak-bridge whose files may not grow past `limit` bytes (writes come back short)."""
    def setup():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return setup


def test_a_short_write_keeps_the_old_content_also_in_place(tmp):
    plain, linked = tmp / "plain.md", tmp / "linked.md"
    for p in (plain, linked):
        p.write_text("old content", encoding="utf-8")
    os.link(linked, tmp / "other-name.md")
    proc = subprocess.Popen([BRIDGE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            preexec_fn=limited_bridge(4096), env=dict(os.environ, GSETTINGS_BACKEND="memory"))
    big = "x" * 100_000
    reqs = "".join(json.dumps({"id": i, "op": "save", "args": [str(p), big]}) + "\n"
                   for i, p in enumerate([plain, linked]))
    out, _ = proc.communicate(reqs.encode(), timeout=120)
    answers = [json.loads(line) for line in out.splitlines()]
    assert len(answers) == 2
    for a in answers:
        assert a["result"]["ok"] is False and a["result"]["message"].startswith("保存できません: "), a
    for p in (plain, linked, tmp / "other-name.md"):
        assert p.read_text(encoding="utf-8") == "old content", p
    assert not [n for n in os.listdir(tmp) if n.startswith(".")]


# --- saves at the same time and saves killed midway --------------------------------------------

def test_two_saves_of_one_file_at_once(tmp):
    p = tmp / "same.md"
    p.write_text("old", encoding="utf-8")
    texts = [("a" * 3_000_000), ("b" * 3_000_000)]
    with Bridge() as br:
        for _ in range(3):
            ids = [br.start("save", [str(p), t]) for t in texts]
            assert all(br.wait(i)["ok"] for i in ids)
            assert p.read_text(encoding="utf-8") in texts
    assert os.listdir(tmp) == ["same.md"]


def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_a_save_killed_midway_leaves_the_old_or_the_new_file(tmp):
    p = tmp / "big.md"
    old = ("古い行です。\n" * 2_000_000)
    new = ("新しい行です。\n" * 2_000_000)
    p.write_text(old, encoding="utf-8")
    # a leftover of a save killed earlier, and one of a save still running elsewhere
    stale = tmp / f".big.md.{dead_pid()}.Ab12Cd"
    stale.write_bytes(b"x" * 1000)
    running = tmp / f".big.md.{os.getpid()}.Zz99Yy"
    running.write_bytes(b"y")

    br = Bridge()
    try:
        ino = p.stat().st_ino
        br.start("save", [str(p), new, "cp932"])
        # the moment: our temporary file is there, being written (or the save is done already)
        while not [n for n in os.listdir(tmp) if n.startswith(".big.md.") and n not in (stale.name, running.name)]:
            if p.stat().st_ino != ino:
                break
            time.sleep(0.001)
        os.kill(br.proc.pid, signal.SIGKILL)
        br.proc.wait()
    finally:
        br.proc.kill()
    content = p.read_bytes()
    assert content in (old.encode("utf-8"), new.encode("cp932"))
    assert not stale.exists()  # removed by the killed save before it wrote
    assert running.exists()

    with Bridge() as br:
        assert br.call("save", [str(p), "short", "utf-8"])["ok"]
    assert p.read_text(encoding="utf-8") == "short"
    assert sorted(os.listdir(tmp)) == sorted(["big.md", running.name])
