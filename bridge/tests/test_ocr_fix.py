"""The OCR correction dictionary through the real pennoak-bridge, in a copy of the program
so the dictionary beside it is the test's own."""
import os

import pytest

from bridge_driver import Bridge, bridge_copy

BOM = b"\xef\xbb\xbf"


@pytest.fixture
def app(tmp_path):
    exe = bridge_copy(str(tmp_path))
    here = os.path.dirname(exe)
    return exe, here, os.path.join(here, "ocr_fix.csv")


def write_csv(path, rows, encoding="utf-8-sig"):
    with open(path, "w", encoding=encoding, newline="") as f:
        for r in rows:
            f.write(",".join('"' + x.replace('"', '""') + '"' if any(c in x for c in ',"\r\n') else x for x in r) + "\r\n")


def test_no_dictionary_and_no_starter_lists_nothing_and_creates_nothing(app):
    exe, here, dic = app
    with Bridge(exe=exe) as br:
        assert br.call("ocr_fix_list") == {"ok": True, "path": dic, "rows": [], "count": 0, "message": ""}
    assert not os.path.exists(dic)


def test_starter_dictionary_is_put_in_place_once(app):
    exe, here, dic = app
    starter = os.path.join(here, "_internal", "初期誤読辞書.csv")
    with open(starter, "wb") as f:
        f.write(BOM + "誤読,正しい\r\n# メモ,x\r\n力ード,カード\r\n".encode())
    with Bridge(exe=exe) as br:
        r = br.call("ocr_fix_list")
        assert r["rows"] == [["力ード", "カード"]] and r["count"] == 1
        assert br.call("ocr_fix_add", ["口グ", "ログ"])["count"] == 2
        assert br.call("ocr_fix_list")["rows"] == [["力ード", "カード"], ["口グ", "ログ"]]
    with open(dic, "rb") as f:
        assert f.read() == BOM + "誤読,正しい\r\n力ード,カード\r\n口グ,ログ\r\n".encode()


def test_add_replaces_the_first_pair_and_drops_later_ones(app):
    exe, here, dic = app
    write_csv(dic, [["誤読", "正しい"], ["a", "1"], ["b", "2"], ["a", "3"]])
    with Bridge(exe=exe) as br:
        r = br.call("ocr_fix_add", ["a", "新"])
        assert r == {"ok": True, "path": dic, "count": 2, "updated": True, "message": "覚え直しました"}
        assert br.call("ocr_fix_list")["rows"] == [["a", "新"], ["b", "2"]]
        r = br.call("ocr_fix_add", ["two\r\nlines", ""])
        assert (r["updated"], r["message"], r["count"]) == (False, "辞書に覚えました", 3)
        assert br.call("ocr_fix_list")["rows"][-1] == ["two\nlines", ""]
        assert br.call("ocr_fix_add", ["", "x"]) == {"ok": False, "message": "誤読のほうが空です"}
        assert br.call("ocr_fix_add", ["same", "same"]) == {"ok": False, "message": "誤読と正しい字が同じです"}


def test_a_shift_jis_dictionary_is_read_and_rewritten_as_utf8(app):
    exe, here, dic = app
    write_csv(dic, [["誤読", "正しい"], ["曰本", "日本"], ["複数\r\n行", "直す"]], encoding="cp932")
    with Bridge(exe=exe) as br:
        assert br.call("ocr_fix_list")["rows"] == [["曰本", "日本"], ["複数\n行", "直す"]]
        br.call("ocr_fix_add", ["ロ座", "口座"])
    with open(dic, "rb") as f:
        assert f.read() == BOM + '誤読,正しい\r\n曰本,日本\r\n"複数\n行",直す\r\nロ座,口座\r\n'.encode()


def test_a_folder_in_the_dictionarys_place(app):
    exe, here, dic = app
    os.mkdir(dic)
    with Bridge(exe=exe) as br:
        assert br.call("ocr_fix_list")["rows"] == []
        r = br.call("ocr_fix_add", ["a", "b"])
    assert r["ok"] is False and r["path"] == dic
    assert r["message"].startswith("辞書に書けませんでした: ") and r["message"].endswith("\n\n" + dic)
    assert os.path.isdir(dic)


def test_merge_takes_new_pairs_and_keeps_the_users_own(app, tmp_path):
    exe, here, dic = app
    write_csv(dic, [["誤読", "正しい"], ["a", "1"], ["b", "2"]])
    other = str(tmp_path / "他の人.csv")
    conflicts = [[f"k{i}", "x"] for i in range(25)]
    write_csv(other, [["誤読", "正しい"], ["a", "1"], ["b", "9"], ["c", "3"], ["c", "4"]] + conflicts)
    with Bridge(exe=exe) as br:
        for i in range(25):
            br.call("ocr_fix_add", [f"k{i}", "mine"])
        r = br.call("ocr_fix_merge", [], answers=[[other]])
        [dialog] = br.dialogs
        assert dialog["kind"] == "open" and dialog["filters"] == ["CSV (*.csv)", "All files (*.*)"]
        rows = br.call("ocr_fix_list")["rows"]
    backup = r.pop("backup")
    assert r == {"ok": True, "file": other, "path": dic, "read": 29, "added": 1, "same": 1, "kept": 27,
                 "kept_list": ["b", "c"] + [f"k{i}" for i in range(18)], "count": 28, "message": "29件を読み、1件を足しました"}
    # Within the imported file the first pair for a misreading wins too.
    assert rows[-1] == ["c", "3"] and ["b", "2"] in rows
    assert os.path.basename(backup).startswith("ocr_fix.csv.bak_") and os.path.dirname(backup) == here
    with open(backup, "rb") as f:
        assert "c,3" not in f.read().decode("utf-8-sig")


def test_merge_refusals_and_nothing_new(app, tmp_path):
    exe, here, dic = app
    write_csv(dic, [["誤読", "正しい"], ["a", "1"]])
    known = str(tmp_path / "known.csv")
    write_csv(known, [["a", "1"]])
    empty = str(tmp_path / "empty.csv")
    write_csv(empty, [["誤読", "正しい"], ["# only a comment", ""]])
    with Bridge(exe=exe) as br:
        assert br.call("ocr_fix_merge", answers=[None]) == {"ok": False, "message": ""}
        assert br.call("ocr_fix_merge", [dic])["message"] == "いま使っている辞書そのものです"
        assert br.call("ocr_fix_merge", ["file://" + dic])["message"] == "いま使っている辞書そのものです"
        assert br.call("ocr_fix_merge", [empty])["message"] == "取り込める行がありませんでした:\n" + empty
        r = br.call("ocr_fix_merge", [known])
    assert (r["ok"], r["added"], r["same"], r["backup"]) == (True, 0, 1, "")
    assert [n for n in os.listdir(here) if ".bak_" in n] == []


def test_pairs_that_would_not_read_back_are_refused(app):
    exe, here, dic = app
    write_csv(dic, [["誤読", "正しい"], ["a", "1"]])
    with open(dic, "rb") as f:
        before = f.read()
    with Bridge(exe=exe) as br:
        for wrong, right in [["#1", "＃1"], ["  # x", "y"], ["誤読", "正しい"], [" 誤読 ", "正しい\r\n"]]:
            r = br.call("ocr_fix_add", [wrong, right])
            assert r["ok"] is False and r["message"] in (
                "「#」で始まる誤読は辞書に入れられません（その行はメモとして読み飛ばされます）",
                "見出しの行と同じ組は辞書に入れられません"), (wrong, r)
        # What reads back is kept: the header word with another correction, a '#' further in.
        for wrong, right in [["誤読", "誤り"], ["1#", "1＃"], [" lead", "x"]]:
            assert br.call("ocr_fix_add", [wrong, right])["ok"] is True
        rows = br.call("ocr_fix_list")["rows"]
    assert rows == [["a", "1"], ["誤読", "誤り"], ["1#", "1＃"], [" lead", "x"]]
    assert before != open(dic, "rb").read()


def test_eight_adds_at_once_keep_every_pair(app):
    exe, here, dic = app
    write_csv(dic, [["誤読", "正しい"], ["a", "1"]])
    with Bridge(exe=exe) as br:
        calls = [br.start("ocr_fix_add", [f"誤{i}", f"正{i}"]) for i in range(8)]
        answers = [br.wait(c) for c in calls]
        rows = br.call("ocr_fix_list")["rows"]
    assert [a["message"] for a in answers] == ["辞書に覚えました"] * 8
    assert sorted(a["count"] for a in answers) == list(range(2, 10))
    assert sorted(rows) == sorted([["a", "1"]] + [[f"誤{i}", f"正{i}"] for i in range(8)])
    assert sorted(os.listdir(here)) == ["_internal", "ocr_fix.csv", "pennoak-bridge"]  # no temporary file left


def test_merges_in_one_second_keep_every_backup(app, tmp_path):
    exe, here, dic = app
    write_csv(dic, [["誤読", "正しい"], ["a", "1"]])
    with open(dic, "rb") as f:
        original = f.read()
    others = []
    for i in range(3):
        other = str(tmp_path / f"other{i}.csv")
        write_csv(other, [[f"k{i}", "v"]])
        others.append(other)
    with Bridge(exe=exe) as br:
        answers = [br.wait(c) for c in [br.start("ocr_fix_merge", [o]) for o in others]]
        rows = br.call("ocr_fix_list")["rows"]
    backups = [a["backup"] for a in answers]
    assert all(a["ok"] and a["added"] == 1 for a in answers)
    assert len(set(backups)) == 3 and all(os.path.dirname(b) == here for b in backups)
    contents = sorted(open(b, "rb").read() for b in backups)
    assert contents[0] == original  # the dictionary as it was before the first merge
    assert len(rows) == 4


def test_a_pipe_is_refused_not_waited_on(app, tmp_path):
    exe, here, dic = app
    fifo = str(tmp_path / "pipe.csv")
    os.mkfifo(fifo)
    with Bridge(exe=exe) as br:
        r = br.call("ocr_fix_merge", [fifo], timeout=60)
    assert r == {"ok": False, "message": f"読めませんでした: 普通のファイルではありません（{fifo}）"}


def test_a_short_write_is_no_backup_and_leaves_the_dictionary(app, tmp_path):
    exe, here, dic = app
    write_csv(dic, [["誤読", "正しい"]] + [[f"長い誤読{i:04d}", "正しい字"] for i in range(400)])
    with open(dic, "rb") as f:
        original = f.read()
    assert len(original) > 8192
    other = str(tmp_path / "other.csv")
    write_csv(other, [["new", "pair"]])
    # Files may grow to 4 KB only: the backup and the new dictionary are cut short.
    wrapper = os.path.join(str(tmp_path), "limited.sh")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\ntrap '' XFSZ\nulimit -f 8\nexec {exe} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    with Bridge(exe=wrapper) as br:
        r = br.call("ocr_fix_merge", [other])
    assert r["ok"] is False and r["message"].startswith("辞書に書けませんでした: ")
    with open(dic, "rb") as f:
        assert f.read() == original
    assert sorted(os.listdir(here)) == ["_internal", "ocr_fix.csv", "pennoak-bridge"]
