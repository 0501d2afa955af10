"""Changes made elsewhere and the recovery copies, through the real pennoak-bridge."""
import json
import os
import shutil
import signal
import time

import pytest

from bridge_driver import BRIDGE, Bridge


def test_save_refuses_to_overwrite_a_change_made_elsewhere(tmp_path):
    a = tmp_path / "a.md"
    a.write_bytes("一行目\r\n二行目\r\n".encode("cp932"))
    with Bridge() as br:
        [doc] = br.call("open_paths", [[str(a)]])["docs"]
        read = doc["disk"]
        assert read["size"] == len(a.read_bytes()) and len(read["hash"]) == 32

        # A touch, and a rewrite with the same bytes, are no change: the save goes through.
        os.utime(a, (1, 1))
        a.write_bytes(a.read_bytes())
        assert br.call("disk_check", [[{"path": str(a), "disk": read}]])[0]["state"] == "same"
        saved = br.call("save", [str(a), "一行目\r\n直した\r\n", "cp932", read])
        assert saved["ok"] and saved["disk"]["hash"] != read["hash"]

        # Someone else writes: the save with the old record is refused and the file keeps theirs.
        a.write_bytes("ほかの人の版\r\n".encode("cp932"))
        # A tab that knew no file there (null) finds one: a change too; a record of nothing usable is not asked.
        checked = br.call("disk_check", [[{"path": str(a), "disk": saved["disk"]}, {"path": str(a), "disk": None},
                                          {"path": str(a), "disk": "junk"}]])
        assert [c["state"] for c in checked] == ["changed", "changed", "unknown"]
        assert checked[1]["disk"]["hash"] == checked[0]["disk"]["hash"] != ""
        refused = br.call("save", [str(a), "自分の版\r\n", "cp932", saved["disk"]])
        assert refused["ok"] is False and refused["conflict"] == "changed"
        assert a.read_bytes() == "ほかの人の版\r\n".encode("cp932")
        assert not [n for n in os.listdir(tmp_path) if n != "a.md"], "no temporary left behind"

        # The user chose to overwrite: the record of the file as it is now lets the save through.
        again = br.call("save", [str(a), "自分の版\r\n", "cp932", refused["disk"]])
        assert again["ok"] and a.read_bytes() == "自分の版\r\n".encode("cp932")
        reread = br.call("reload", [str(a)])
        assert reread["disk"]["hash"] == again["disk"]["hash"]

        # Deleted or moved away: refused as gone; written back only without a record.
        a.rename(tmp_path / "moved.md")
        assert br.call("disk_check", [[{"path": str(a), "disk": again["disk"]}]])[0]["state"] == "gone"
        gone = br.call("save", [str(a), "x", "utf-8", again["disk"]])
        assert gone["conflict"] == "gone" and gone["disk"] is None and not a.exists()
        assert br.call("disk_check", [[{"path": str(a), "disk": None}]])[0]["state"] == "gone"
        # Written back expecting nothing there: a file that came back meanwhile is a change.
        assert br.call("save", [str(a), "x", "utf-8", {"absent": True}])["ok"] and a.read_text() == "x"
        back = br.call("save", [str(a), "y", "utf-8", {"absent": True}])
        assert back["conflict"] == "changed" and back["disk"]["size"] == 1 and a.read_text() == "x"
        assert br.call("save", [str(a), "y", "utf-8", None])["ok"] and a.read_text() == "y"


@pytest.mark.skipif(not shutil.which("strace"), reason="strace is not installed")
def test_the_record_of_a_save_is_of_its_own_bytes_even_when_another_program_writes_right_after(tmp_path):
    # strace holds the bridge for a second once its rename has put the new file in place; the
    # other program writes then, between the rename and anything the save does after it.
    exe = tmp_path / "bridge.sh"
    exe.write_text(f'#!/bin/sh\nexec strace -qq -f -o /dev/null -e trace=rename,renameat,renameat2 '
                   f'-e inject=rename,renameat,renameat2:delay_exit=1000000 -- "{BRIDGE}" "$@"\n')
    exe.chmod(0o755)
    a = tmp_path / "a.md"
    a.write_bytes(b"A" * 4000)
    with Bridge(exe=str(exe)) as br:
        read = br.call("reload", [str(a)])["disk"]
        mine = b"mine" + b"B" * 3996
        cid = br.start("save", [str(a), mine.decode(), "utf-8", read])
        deadline = time.time() + 60
        while a.read_bytes() != mine and time.time() < deadline:
            time.sleep(0.005)
        fd = os.open(a, os.O_WRONLY)
        os.pwrite(fd, b"OTHER", 0)
        os.close(fd)
        saved = br.wait(cid)
        assert saved["ok"]
        checked = br.call("disk_check", [[{"path": str(a), "disk": saved["disk"]}]])[0]
        assert checked["state"] == "changed", "the other program's write must not pass for the save's own"
        assert br.call("save", [str(a), "again", "utf-8", saved["disk"]])["conflict"] == "changed"
        assert a.read_bytes().startswith(b"OTHER")


def recovery_env(tmp_path):
    return {"XDG_STATE_HOME": str(tmp_path / "state"), "HOME": str(tmp_path)}


def test_unsaved_text_outlives_a_killed_process_and_is_offered_once(tmp_path):
    env = recovery_env(tmp_path)
    folder = tmp_path / "state" / "pennoak" / "recovery"
    text = "未保存の本文\r\n" * 1000
    first = Bridge(env=env)
    assert first.call("recovery_put", ["t1", "/docs/報告.md", "報告.md", "cp932", text])["ok"]
    assert first.call("recovery_put", ["t2", "", "無題1.md", "utf-8", "new"])["ok"]
    assert first.call("recovery_drop", ["t2"])["ok"]
    assert oct(folder.stat().st_mode & 0o777) == "0o700"

    # A second window while the first runs sees nothing of it.
    with Bridge(env=env) as other:
        assert other.call("recovery_offer")["entries"] == []

    first.proc.send_signal(signal.SIGKILL)
    first.proc.wait()
    with Bridge(env=env) as later:
        offer = later.call("recovery_offer")
        [entry] = offer["entries"]
        assert (entry["path"], entry["name"], entry["encoding"]) == ("/docs/報告.md", "報告.md", "cp932")
        assert offer["pruned"] == []
        assert len(os.listdir(folder)) == 1, "offering removes nothing"
        got = later.call("recovery_take", [entry["id"], "r1"])
        assert got["ok"] and got["text"] == text
        assert later.call("recovery_take", [entry["id"], "r2"])["ok"] is False
    # That window ended normally without dropping the copy: the next one offers it again.
    with Bridge(env=env) as again:
        [entry] = again.call("recovery_offer")["entries"]
        assert again.call("recovery_discard", [[entry["id"]]])["removed"] == 1
    assert os.listdir(folder) == []


def test_copies_older_than_thirty_days_of_gone_windows_are_pruned_with_a_notice(tmp_path):
    env = recovery_env(tmp_path)
    folder = tmp_path / "state" / "pennoak" / "recovery"
    folder.mkdir(parents=True, mode=0o700)
    for name, age_days in (("old", 31), ("young", 29)):
        body = name.encode()
        header = {"pennoak_recovery": 1, "pid": 999999, "start_ms": 1, "tab": name, "path": f"/d/{name}.md",
                  "name": f"{name}.md", "encoding": "utf-8", "time": 0, "bytes": len(body)}
        header["time"] = time.time() - age_days * 86400
        (folder / f"999999-1-{name}.rec").write_bytes(json.dumps(header).encode() + b"\n" + body)
    with Bridge(env=env) as br:
        offer = br.call("recovery_offer")
    assert [e["name"] for e in offer["pruned"]] == ["old.md"]
    assert [e["name"] for e in offer["entries"]] == ["young.md"]
    assert sorted(os.listdir(folder)) == ["999999-1-young.rec"]


def test_a_folder_others_may_enter_is_closed_and_a_file_in_its_place_keeps_nothing(tmp_path):
    env = recovery_env(tmp_path)
    folder = tmp_path / "state" / "pennoak" / "recovery"
    folder.mkdir(parents=True)
    folder.chmod(0o777)
    with Bridge(env=env) as br:
        assert br.call("recovery_put", ["t1", "", "a.md", "utf-8", "kept"])["ok"]
    assert oct(folder.stat().st_mode & 0o777) == "0o700" and len(os.listdir(folder)) == 1
    shutil.rmtree(folder)
    folder.write_text("x")
    with Bridge(env=env) as br:
        put = br.call("recovery_put", ["t1", "", "a.md", "utf-8", "secret"])
        assert put["ok"] is False and "フォルダでないもの" in put["message"]
        assert "フォルダでないもの" in br.call("recovery_offer")["message"]
    assert folder.read_text() == "x"
