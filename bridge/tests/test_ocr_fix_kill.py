"""SIGKILL while the OCR dictionary is written: the dictionary is always the old or the new
one, and the next write goes through. strace stops the bridge at the flush of the new file and
at the rename that puts it in place (events, not times)."""
import os
import shutil
import subprocess
import json

import pytest

from bridge_driver import bridge_copy

STRACE = shutil.which("strace")
BOM = b"\xef\xbb\xbf"


def dictionary(rows):
    return BOM + "".join(f"{a},{b}\r\n" for a, b in [("誤読", "正しい"), *rows]).encode()


def add(exe, pair, strace_args=()):
    """Runs one ocr_fix_add through the bridge (under strace when told); the answer or None."""
    cmd = [exe]
    if strace_args:
        cmd = [STRACE, "-qq", "-f", "-o", "/dev/null", *strace_args, "--", exe]
    line = json.dumps({"id": 1, "op": "ocr_fix_add", "args": list(pair)}) + "\n"
    env = dict(os.environ, GSETTINGS_BACKEND="memory")
    r = subprocess.run(cmd, input=line.encode(), capture_output=True, env=env, timeout=300)
    out = [json.loads(l) for l in r.stdout.decode().splitlines()]
    return r.returncode, (out[0] if out else None)


@pytest.mark.skipif(not STRACE, reason="strace is not installed")
# Counted per thread: the call's thread flushes and renames only the new dictionary.
@pytest.mark.parametrize("moment", ["fsync", "rename"])
def test_a_kill_while_writing_the_dictionary_keeps_the_old_one(tmp_path, moment):
    exe = bridge_copy(str(tmp_path))
    dic = os.path.join(os.path.dirname(exe), "ocr_fix.csv")
    rows = [(f"誤{i}", f"正{i}") for i in range(20000)]
    old = dictionary(rows)
    with open(dic, "wb") as f:
        f.write(old)
    code, answer = add(exe, ("口グ", "ログ"), ["-e", f"inject={moment}:signal=SIGKILL:when=1"])
    assert code != 0 and answer is None, "the bridge was not stopped"
    with open(dic, "rb") as f:
        assert f.read() == old
    # The next write is not hindered by what the killed one left behind.
    code, answer = add(exe, ("口グ", "ログ"))
    assert code == 0 and answer["result"]["ok"], answer
    with open(dic, "rb") as f:
        assert f.read() == dictionary([*rows, ("口グ", "ログ")])
