"""A later launch of the real pennoak hands its files to a window through the hand-off folder;
pennoak-bridge stands in for the window (its `poll` drains the folder as the window's does).
The launch finds a receiver when the single-instance lock is held and a fresh heartbeat names
a live process with window 0 (still starting)."""
import fcntl
import os
import pwd
import shutil
import subprocess
import tempfile
import time

import pytest

from bridge_driver import BUILD, Bridge

PENNOAK = os.path.join(BUILD, "pennoak")


@pytest.fixture
def home():
    path = tempfile.mkdtemp(prefix="pennoak_hand_off_")
    os.chmod(path, 0o755)  # others may pass through, as in /tmp
    yield path
    shutil.rmtree(path, ignore_errors=True)


def launch_env(home, **extra):
    run = os.path.join(home, "run")
    os.makedirs(run, mode=0o700, exist_ok=True)
    e = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    # Empty counts as not set; the bridge's environment starts from ours.
    e.update(HOME=home, XDG_RUNTIME_DIR=run, GSETTINGS_BACKEND="memory", LOCALAPPDATA="", XDG_CACHE_HOME="")
    e.update(extra)
    return e


def hand_over(env, queue, bridge, *files):
    """A launch of pennoak with the files while the bridge stands as the receiver: the lock
    held and a fresh heartbeat in `queue` naming the bridge process."""
    lock_dir = os.path.join(env["XDG_RUNTIME_DIR"], "pennoak")
    os.makedirs(lock_dir, mode=0o700, exist_ok=True)
    with open(os.path.join(lock_dir, "single_instance.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        os.makedirs(queue, mode=0o700, exist_ok=True)
        with open(os.path.join(queue, "alive.txt"), "w") as f:
            f.write(f"{bridge.proc.pid}\n0\n{time.time():.3f}\n0.000\n")
        done = subprocess.run([PENNOAK, *files], env=env, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stdout.decode(errors="replace")


def test_a_name_that_is_not_utf8_arrives_with_its_bytes(home):
    env = launch_env(home, LOCALAPPDATA=home)
    folder = os.path.join(home, "docs").encode()
    os.mkdir(folder)
    name = folder + b"/\x95\xbd\x90\xac \xff.md"  # Shift_JIS bytes and a stray 0xFF
    with open(name, "wb") as f:
        f.write("# 届いた\n".encode())
    with Bridge(env=env) as b:
        hand_over(env, os.path.join(home, "pennoak_queue"), b, name)
        docs = b.call("poll", [None])
    assert len(docs) == 1
    assert docs[0]["text"] == "# 届いた\n"
    # Shown with replacement characters; the bytes stay the file's own.
    assert docs[0]["name"] == "\ufffd\ufffd\ufffd\ufffd \ufffd.md"
    assert os.path.exists(name)


@pytest.mark.skipif(os.geteuid() != 0, reason="making a folder of another user needs root")
def test_a_shared_folder_of_another_user_is_never_trusted(home):
    tmp = os.path.join(home, "tmp")
    os.mkdir(tmp)
    os.chmod(tmp, 0o1777)
    env = launch_env(home, TMPDIR=tmp)
    nobody = pwd.getpwnam("nobody")
    secret = os.path.join(home, "secret.md")
    with open(secret, "w") as f:
        f.write("secret\n")
    planted = os.path.join(tmp, "pennoak_queue")
    os.mkdir(planted)
    with open(os.path.join(planted, "1_00000000.txt"), "w") as f:
        f.write(secret)
    # A heartbeat naming a live process that is no window: a launch trusting it hands its files to nobody.
    with open(os.path.join(planted, "alive.txt"), "w") as f:
        f.write(f"1\n0\n{time.time() + 3600:.3f}\n0.000\n")
    for p in [planted] + [os.path.join(planted, n) for n in os.listdir(planted)]:
        os.chown(p, nobody.pw_uid, nobody.pw_gid)
    os.chmod(planted, 0o777)
    before = sorted(os.listdir(planted))

    mine = os.path.join(home, "mine.md")
    with open(mine, "w") as f:
        f.write("# 自分の\n")
    with Bridge(env=env) as b:
        assert b.call("poll", [None]) == [], "a planted item is not opened"
        own = os.path.join(tmp, f"pennoak_queue-{os.getuid()}")
        hand_over(env, own, b, mine)
        docs = b.call("poll", [None])
    assert [d["text"] for d in docs] == ["# 自分の\n"]
    assert sorted(os.listdir(planted)) == before, "the other user's folder is left as it was"
    st = os.lstat(own)
    assert (st.st_uid, st.st_mode & 0o777) == (os.getuid(), 0o700)
