"""The FAQ operations through the real pennoak-bridge: attaching at start, seeding, the
dialogs of import and export, links, several saves at once, and a machine without the
component."""
import os
import pathlib
import re
import shutil
import tempfile

import pytest

from bridge_driver import BUILD, Bridge, BridgeError, bridge_copy

INTERNAL = os.path.join(BUILD, "_internal")


def app_copy(tmp_path, seed=True, ui=True):
    """pennoak-bridge in a folder of its own with the FAQ component (and its data files)."""
    exe = bridge_copy(str(tmp_path), ["faq"])
    internal = os.path.join(os.path.dirname(exe), "_internal")
    if seed:
        shutil.copy2(os.path.join(INTERNAL, "初期FAQ.md"), internal)
    if ui:
        shutil.copy2(os.path.join(INTERNAL, "faq_ui.html"), internal)
    return exe


def run(exe, **kw):
    env = kw.pop("env", {})
    env.setdefault("HOME", os.path.dirname(exe))
    return Bridge(exe=exe, env=env, **kw)


def test_the_initial_faq_fills_a_new_database_once(tmp_path):
    exe = app_copy(tmp_path)
    db = os.path.join(os.path.dirname(exe), "faq.db")
    with run(exe) as b:
        first = b.call("faq_list")
        assert first["ok"] and first["total"] >= 10
        assert first["app"] == "Pennoak"
        assert "ファイル" in first["categories"] and "Excel" in first["categories"]
        questions = [it["question"] for it in first["items"]]
        assert questions[0] == "Pennoak はどんなアプリですか"
        assert [it["sort"] for it in first["items"]] == list(range(1, len(questions) + 1))
        b.call("faq_delete", [[it["id"] for it in first["items"]]])
    with run(exe) as b:
        assert b.call("faq_list")["total"] == 0, "emptied by the user: not seeded again"
    os.remove(db)
    with run(exe) as b:
        assert b.call("faq_list")["total"] == len(questions), "a new database takes the initial FAQ"


def test_store_operations_and_bad_arguments(tmp_path):
    exe = app_copy(tmp_path, seed=False)
    with run(exe) as b:
        a = b.call("faq_save", [{"question": "質問A", "answer": "回答", "category": "分類1"}])
        assert a == {"ok": True, "id": a["id"], "message": "登録しました"}
        c = b.call("faq_save", kwargs={"item": {"question": "質問B"}})
        assert b.call("faq_move", [c["id"], -1]) == {"ok": True}
        assert [i["question"] for i in b.call("faq_list")["items"]] == ["質問B", "質問A"]
        assert b.call("faq_move", [c["id"], -1]) == {"ok": False}
        assert b.call("faq_move", ["x", 1]) == {"ok": False}
        assert b.call("faq_list", ["a", "分類1"])["hit"] == 1
        assert b.call("faq_text", ["", "分類1"])["text"] == "FAQ（1件）\n\n1. 質問A  ［分類1］\n回答\n"
        assert b.call("faq_delete", [[]]) == {"ok": False, "message": "選ばれていません"}
        assert b.call("faq_save", [{"question": " "}]) == {"ok": False, "message": "質問を書いてください"}
        for op, args in [("faq_save", ["not a record"]), ("faq_delete", [["x"]]), ("faq_list", [5]),
                         ("faq_save", [{"id": "x", "question": "q"}])]:
            with pytest.raises(BridgeError) as e:
                b.call(op, args)
            assert e.value.kind == "argument", (op, e.value.message)
        assert b.call("faq_image", [os.path.join(str(tmp_path), "none.png")])["message"].startswith("画像が見つかりません: ")
        assert b.call("faq_image")["message"] == "画像が見つかりません: "


def test_the_page_file_is_found_or_named(tmp_path):
    exe = app_copy(tmp_path, ui=False)
    with run(exe) as b:
        assert b.call("faq_ui") == {"ok": False, "message": "faq_ui.html が見つかりません。このアプリと同じフォルダに置いてください。"}
    beside = os.path.join(os.path.dirname(exe), "faq_ui.html")
    shutil.copy2(os.path.join(INTERNAL, "faq_ui.html"), beside)
    with run(exe) as b:
        r = b.call("faq_ui")
        assert r["ok"] and r["path"] == beside
        assert "Content-Security-Policy" in r["html"]


def test_import_and_export_dialogs(tmp_path):
    exe = app_copy(tmp_path, seed=False)
    here = os.path.dirname(exe)
    src = tmp_path / "in"
    (src / "img").mkdir(parents=True)
    (src / "img" / "a.png").write_bytes(b"\x89PNG\r\n\x1a\n-a")
    md = src / "faq.md"
    md.write_bytes("## 画像つき\n分類: 図\n![図](img/a.png)\n## 二つ目\n本文\n".encode("cp932"))
    with run(exe) as b:
        assert b.call("faq_import", answers=[None]) == {"ok": False, "canceled": True}
        d = b.dialogs[-1]
        assert d["kind"] == "open" and d["multiple"] is False
        assert d["filters"] == ["FAQ (*.md;*.markdown;*.txt)", "すべてのファイル (*.*)"]
        assert b.call("faq_list")["total"] == 0
        r = b.call("faq_import", answers=[[str(md)]])
        assert r["message"] == "2件を追加しました" and r["path"] == str(md)
        assert b.call("faq_import", [str(md), True])["message"] == "0件を追加しました／2件を書き換えました"
        assert b.call("faq_import", answers=[{"fail": "no window"}]) == {"ok": False, "message": "ファイルを選ぶ窓を出せませんでした"}

        assert b.call("faq_export", answers=[None]) == {"ok": False, "canceled": True}
        d = b.dialogs[-1]
        assert d["kind"] == "save" and d["directory"] == here
        assert re.fullmatch(r"FAQ_\d{8}_\d{6}\.md", d["name"]), d["name"]
        assert not d.get("filters")
        out = tmp_path / "out.md"
        r = b.call("faq_export", ["", "図"], answers=[[str(out)]])
        assert r == {"ok": True, "path": str(out), "count": 1, "message": "1件を書き出しました"}
        assert b.call("faq_export", ["なにもない", "", str(tmp_path / "none.md")]) == {"ok": False, "message": "書き出す対象がありません"}
        assert not (tmp_path / "none.md").exists()
    text = out.read_text("utf-8")
    assert text.startswith("# FAQ（Pennoak）\n") and "![図](data:image/png;base64," in text
    # The exported file stands alone: into a new database, the image comes with it.
    os.remove(os.path.join(here, "faq.db"))
    shutil.rmtree(src)
    with run(exe) as b:
        b.call("faq_import", [str(out)])
        answer = b.call("faq_list")["items"][0]["answer"]
        assert answer.startswith("![図](data:image/png;base64,")


def test_links_open_outside(tmp_path):
    exe = app_copy(tmp_path, seed=False)
    log = tmp_path / "opened.txt"
    opener = tmp_path / "opener"
    opener.write_text(f"#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> '{log}'\n")
    opener.chmod(0o755)
    doc = tmp_path / "doc.txt"
    doc.write_text("x")
    with run(exe, env={"PENNOAK_OPEN_COMMAND": str(opener), "FAQ_DOCS": str(tmp_path)}) as b:
        assert b.call("faq_open", ["https://example.com/a?b=1"]) == {"ok": True}
        assert b.call("faq_open", ["%FAQ_DOCS%/doc.txt"]) == {"ok": True}
        assert b.call("faq_open", ["  "]) == {"ok": False, "message": "リンクが空です"}
        long = "/no/such/" + "あ" * 100
        assert b.call("faq_open", [long]) == {"ok": False, "message": "開けるリンクではありません: " + long[:80]}
        assert b.call("faq_open", ["mailto:a@example.com"])["ok"] is False
    assert log.read_text().splitlines() == ["open https://example.com/a?b=1", f"open {doc}"]


def test_saves_from_many_calls_at_once(tmp_path):
    exe = app_copy(tmp_path, seed=False)
    with run(exe) as b:
        ids = [b.start("faq_save", [{"question": f"q{i}", "answer": f"a{i}"}]) for i in range(40)]
        ids += [b.start("faq_list") for _ in range(5)]
        results = [b.wait(i) for i in ids]
        assert all(r["ok"] for r in results)
        items = b.call("faq_list")["items"]
        assert sorted(it["question"] for it in items) == sorted(f"q{i}" for i in range(40))
        assert all(it["answer"] == "a" + it["question"][1:] for it in items)
        assert len({it["sort"] for it in items}) == 40


def test_without_the_component_the_rest_still_works(tmp_path):
    exe = bridge_copy(str(tmp_path))
    with Bridge(exe=exe, env={"HOME": str(tmp_path)}) as b:
        with pytest.raises(BridgeError) as e:
            b.call("faq_list")
        assert e.value.kind == "refusal"
        assert e.value.message.startswith("FAQ の部品（faq）を読み込めなかったため、FAQ は使えません。")
        assert b.call("exists", [str(tmp_path)]) is not None
    assert not os.path.exists(os.path.join(os.path.dirname(exe), "faq.db"))


def test_a_broken_database_fails_the_call_not_the_bridge(tmp_path):
    exe = app_copy(tmp_path)
    db = os.path.join(os.path.dirname(exe), "faq.db")
    with open(db, "wb") as f:
        f.write(b"not a database" * 100)
    with run(exe) as b:
        with pytest.raises(BridgeError) as e:
            b.call("faq_list")
        assert e.value.kind == "refusal"
        assert e.value.message.startswith("FAQ のデータベースとして読めないファイルです")
        assert db in e.value.message
        assert b.call("exists", [db]) is not None
    assert open(db, "rb").read() == b"not a database" * 100


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root to act as another user")
def test_folders_another_user_owns():
    """As nobody: the app folder and its faq.db belong to root. The start, the list and the
    refused save and export all end in clear answers, and nothing is written."""
    home = tempfile.mkdtemp(prefix="faq-perm-")
    try:
        os.chmod(home, 0o755)
        exe = app_copy(pathlib.Path(home))
        here = os.path.dirname(exe)
        with run(exe) as b:  # root seeds the database
            total = b.call("faq_list")["total"]
        for name in os.listdir(here):
            if name.startswith("faq.db"):
                os.chmod(os.path.join(here, name), 0o644)
        locked = os.path.join(home, "locked")
        os.mkdir(locked, 0o755)
        wrapper = os.path.join(home, "as-nobody")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups {exe} \"$@\"\n")
        os.chmod(wrapper, 0o755)

        def refused(e):
            return e.kind == "refusal" and "FAQ のデータベース" in e.message

        with Bridge(exe=wrapper, env={"HOME": "/nonexistent"}) as b:
            try:
                assert b.call("faq_list")["total"] == total
            except BridgeError as e:
                assert refused(e), e.message
            with pytest.raises(BridgeError) as e:
                b.call("faq_save", [{"question": "nobody"}])
            assert refused(e.value), e.value.message
            try:
                r = b.call("faq_export", ["", "", os.path.join(locked, "x.md")])
                assert r["ok"] is False and r["message"].startswith("書き出せません: "), r
            except BridgeError as e:
                assert refused(e), e.message
            assert b.call("exists", [locked]) is not None
        assert not os.path.exists(os.path.join(locked, "x.md"))
    finally:
        shutil.rmtree(home, ignore_errors=True)
