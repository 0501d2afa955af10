"""Text documents through the real pennoak-bridge, as the page drives it."""
import base64
import os

import pytest

from bridge_driver import Bridge, BridgeError, bridge_copy

SJIS = "見出し\r\n本文です。①～\r\n".encode("cp932")


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


def test_startup_returns_command_line_files_once(tmp):
    a = tmp / "a.md"
    a.write_bytes(SJIS)
    b = tmp / "b.md"
    b.write_bytes("# B\n".encode("utf-16-le"))
    with Bridge(files=[str(a), str(tmp / "missing.md"), str(b), str(tmp)]) as br:
        first = br.call("startup")
        assert [(d["name"], d["encoding"]) for d in first] == [("a.md", "cp932"), ("b.md", "utf-16-le")]
        assert first[0]["text"] == SJIS.decode("cp932")
        assert first[0]["path"] == str(a)
        assert br.call("startup") == []


def test_startup_turns_an_unreadable_file_into_an_error_tab(tmp):
    bad = tmp / "bin.md"
    bad.write_bytes(b"\x00\x01\x02garbage\xff" * 10 + b"x")
    with Bridge(files=[str(bad)]) as br:
        [tab] = br.call("startup")
    assert tab["name"] == "開けませんでした.md" and tab["path"] is None
    assert tab["text"].startswith("# 開けませんでした\n\n**bin.md**\n\nテキストとして読めませんでした。")


def test_open_paths_takes_file_urls_and_sorts_out_missing_and_errors(tmp):
    spaced = tmp / "a b 日本.md"
    spaced.write_text("hello", encoding="utf-8")
    binary = tmp / "x.dat"
    binary.write_bytes(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00")
    url = "file://" + "/".join(
        "".join(c if c.isalnum() or c in "/._-" else "%" + "%".join(f"{b:02X}" for b in c.encode()) for c in part)
        for part in str(spaced).split("/"))
    with Bridge() as br:
        r = br.call("open_paths", [[url, str(tmp / "nope.md"), "", str(binary), str(tmp)]])
    assert [d["path"] for d in r["docs"]] == [str(spaced)]
    assert r["missing"] == [str(tmp / "nope.md"), "", str(tmp)]
    assert len(r["errors"]) == 1 and r["errors"][0].startswith("x.dat: テキストとして読めませんでした。")
    with Bridge() as br:
        single = br.call("open_paths", [str(spaced)])  # one string is a list of one
    assert len(single["docs"]) == 1


def test_save_back_in_the_original_encoding_and_fall_back_to_utf8(tmp):
    p = tmp / "sj.md"
    p.write_bytes(SJIS)
    with Bridge() as br:
        [doc] = br.call("open_paths", [[str(p)]])["docs"]
        r = br.call("save", [doc["path"], doc["text"] + "追記\r\n", doc["encoding"]])
        assert r.pop("disk")["size"] == len(SJIS + "追記\r\n".encode("cp932"))
        assert r == {"ok": True, "path": str(p), "name": "sj.md", "encoding": "cp932", "message": "上書き保存しました"}
        assert p.read_bytes() == SJIS + "追記\r\n".encode("cp932")

        r = br.call("save", [str(p), "絵文字😀", "cp932"])
        assert r["encoding"] == "utf-8"
        assert r["message"] == "上書き保存しました（cp932 で表せない文字があるため UTF-8 で保存）"
        assert p.read_bytes() == "絵文字😀".encode("utf-8")

        u = tmp / "u16.md"
        r = br.call("save", [str(u), "AB\n", "utf-16-le"])
        assert r["ok"] and u.read_bytes() == "AB\n".encode("utf-16-le")  # no byte-order mark
        [again] = br.call("open_paths", [[str(u)]])["docs"]
        assert (again["text"], again["encoding"]) == ("AB\n", "utf-16-le")

        r = br.call("save", [str(tmp / "no" / "dir" / "x.md"), "x"])
        assert not r["ok"] and r["message"].startswith("保存できません: ")


def test_shift_jis_codes_a_character_has_several_of_are_kept(tmp):
    # ∵ as NEC row 13 (879A; also 81E6 and FA5B), 髙 and ￤ and ⅰ as the NEC selection of IBM
    # extensions (EEE0, EEFA, EEEF; also FBFC, FA55, FA40): Windows writes 81E6, FBFC, FA55, FA40.
    several = b"\x87\x9a \xee\xe0 \xee\xfa \xee\xef\r\n"
    p = tmp / "kept.md"
    p.write_bytes(several)
    with Bridge() as br:
        [doc] = br.call("open_paths", [[str(p)]])["docs"]
        assert (doc["text"], doc["encoding"]) == ("∵ 髙 ￤ ⅰ\r\n", "cp932")
        # Saved unchanged: the same bytes; an edit changes only what it touches.
        assert br.call("save", [doc["path"], doc["text"], "cp932"])["ok"]
        assert p.read_bytes() == several
        assert br.call("save", [doc["path"], "追記∵ⅰ" + doc["text"], "cp932"])["ok"]
        assert p.read_bytes() == "追記".encode("cp932") + b"\x87\x9a\xee\xef" + several
        # A file that used two codes for one character gets the first everywhere.
        p.write_bytes(b"\xfa\x40 \xee\xef \x81\xe6 \x87\x9a\r\n")
        assert br.call("save", [doc["path"], "ⅰ ⅰ ∵ ∵\r\n", "cp932"])["ok"]
        assert p.read_bytes() == b"\xfa\x40 \xfa\x40 \x81\xe6 \x81\xe6\r\n"
        # A new file gets the codes Windows writes.
        fresh = tmp / "fresh.md"
        assert br.call("save", [str(fresh), doc["text"], "cp932"])["ok"]
        assert fresh.read_bytes() == b"\x81\xe6 \xfb\xfc \xfa\x55 \xfa\x40\r\n"

        # Bytes that would also be valid UTF-8 are read back as UTF-8, as other text: the file's
        # own code gives way to Windows' (﨑 ED95 before 、 8141 reads as a Hangul syllable), and
        # text whose Windows codes are valid UTF-8 too (痼 E180) is written as UTF-8.
        for before, text, encoding in [(b"\xed\x95\x81\x41\r\n\xfa\xb1\x81\x41\r\n", "﨑、\r\n﨑、\r\n", "cp932"),
                                       (b"\xed\x95\x81\x41\r\n\x82\xa0\r\n", "﨑、\r\n", "cp932"),
                                       (None, "痼、\r\n", "utf-8")]:
            target = tmp / "misread.md"
            if before is None:
                target.unlink(missing_ok=True)
            else:
                target.write_bytes(before)
            r = br.call("save", [str(target), text, "cp932"])
            assert r["ok"] and r["encoding"] == encoding, (text, r)
            if encoding == "utf-8":
                assert r["message"] == "上書き保存しました（cp932 で書くと UTF-8 と読み違えられるため UTF-8 で保存）"
            [back] = br.call("open_paths", [[str(target)]])["docs"]
            assert (back["text"], back["encoding"]) == (text, encoding), target.read_bytes()


def test_a_folder_closed_to_new_files_still_saves_its_writable_files(tmp):
    p = tmp / "keep.md"
    p.write_text("old", encoding="utf-8")
    os.chmod(tmp, 0o500)
    try:
        with Bridge() as br:
            r = br.call("save", [str(p), "new"])
    finally:
        os.chmod(tmp, 0o700)
    assert r["ok"], r
    assert p.read_text(encoding="utf-8") == "new"
    assert os.listdir(tmp) == ["keep.md"]


def test_save_as_and_export_html_dialogs(tmp):
    with Bridge() as br:
        r = br.call("save_as", ["", "text"], answers=[None])
        assert r == {"ok": False, "message": ""}
        assert br.dialogs[-1]["kind"] == "save" and br.dialogs[-1]["name"] == "untitled.md"

        target = tmp / "notes"
        r = br.call("save_as", ["x.md", "本文"], answers=[[str(target)]])
        assert r["ok"] and r["message"] == "保存しました" and r["encoding"] == "utf-8"
        assert target.read_bytes() == "本文".encode()  # no extension added, no mark

        r = br.call("export_html", ["page", "<p>x</p>"], answers=[None])
        assert r == {"ok": False, "message": ""}
        assert br.dialogs[-1]["filters"] == ["HTML (*.html;*.htm)", "All files (*.*)"]
        r = br.call("export_html", ["page", "<p>日本</p>\r\n"], answers=[str(tmp / "page")])
        assert r["ok"] and r["message"] == "HTML を書き出しました: page.html"
        assert (tmp / "page.html").read_bytes() == "<p>日本</p>\r\n".encode()

        r = br.call("export_html", ["page", "x"], answers=[{"fail": "no window"}])
        assert r == {"ok": False, "message": "保存先を尋ねられません: no window"}


def test_open_bytes_of_dropped_files(tmp):
    with Bridge() as br:
        docs = br.call("open_bytes", ["C:\\Users\\me\\メモ.txt", base64.b64encode(SJIS).decode()])
        assert docs == [{"name": "メモ.txt", "path": None, "text": SJIS.decode("cp932"), "encoding": "cp932"}]
        assert br.call("open_bytes", ["x.md", "###"]) ["error"].startswith("落とされた中身を読み解けませんでした。\n\n")
        assert br.call("open_bytes", ["x.md", ""]) == {"error": "落とされたファイルの中身が空でした。"}
        assert br.call("open_bytes", ["x.md", None]) == {"error": "落とされたファイルの中身が空でした。"}
        err = br.call("open_bytes", ["x.bin", base64.b64encode(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00").decode()])
        assert err["error"].startswith("テキストとして読めませんでした。")
    leftovers = [n for n in os.listdir(os.environ.get("TMPDIR", "/tmp")) if n.startswith("pennoak_drop_")]
    assert leftovers == [] or all(not os.path.exists(os.path.join("/tmp", n, "メモ.txt")) for n in leftovers)


def test_reload_and_exists(tmp):
    p = tmp / "r.md"
    p.write_text("v1", encoding="utf-8")
    with Bridge() as br:
        assert br.call("reload", [str(p)])["text"] == "v1"
        assert "error" in br.call("reload", [str(tmp / "gone.md")])
        assert br.call("exists", [""]) == {"ok": False, "kind": "none", "path": "", "message": "場所が空です"}
        assert br.call("exists", [str(tmp)])["kind"] == "dir"
        assert br.call("exists", ["file://" + str(p)])["kind"] == "file"
        assert br.call("exists", [str(tmp / "none")])["kind"] == "none"


def test_drop_image_twice_and_numbered_copies(tmp):
    doc = tmp / "doc.md"
    doc.write_text("x", encoding="utf-8")
    png1 = base64.b64encode(b"\x89PNG\r\n\x1a\n1").decode()
    png2 = base64.b64encode(b"\x89PNG\r\n\x1a\n2").decode()
    with Bridge() as br:
        r = br.call("drop_image", [str(doc), "a.png", png1])
        assert r == {"ok": True, "rel": "img/a.png", "copied": True, "message": "img に取り込みました: img/a.png"}
        r = br.call("drop_image", [str(doc), "a.png", png1])
        assert r == {"ok": True, "rel": "img/a.png", "copied": False, "message": "同じ画像がすでにあります: img/a.png"}
        assert br.call("drop_image", [str(doc), "a.png", png2])["rel"] == "img/a_2.png"
        assert br.call("drop_image", [str(doc), "a.png", base64.b64encode(b"3").decode()])["rel"] == "img/a_3.png"
        assert br.call("drop_image", [str(doc), "screen:shot?.PNG", png1])["rel"] == "img/screen_shot_.PNG"
        assert br.call("drop_image", ["", "a.png", png1])["message"] == "先に文書を保存してください（保存すると相対パスを作れます）"
        assert br.call("drop_image", [str(doc), "a.png", "%%%"])["message"].startswith("画像を読み取れません: ")
        assert br.call("drop_image", [str(doc), "a.png", ""])["message"] == "画像の中身が空です"
        assert br.call("drop_image", [str(tmp / "nodir" / "d.md"), "a.png", png1])["message"] == "文書のフォルダが見つかりません"
    assert (tmp / "img" / "a.png").read_bytes() == b"\x89PNG\r\n\x1a\n1"


def test_drops_of_one_name_at_once_keep_every_image(tmp):
    # Two drops naming the same file, answered in parallel: each gets a file of its own.
    doc = tmp / "doc.md"
    doc.write_text("x", encoding="utf-8")
    images = [b"\x89PNG\r\n\x1a\n" + bytes([i]) * 200_000 for i in range(8)]
    with Bridge() as br:
        ids = [br.start("drop_image", [str(doc), "pic.png", base64.b64encode(b).decode()]) for b in images]
        answers = [br.wait(i) for i in ids]
    assert all(a["ok"] and a["copied"] for a in answers), answers
    rels = sorted(a["rel"] for a in answers)
    assert rels == sorted(["img/pic.png"] + [f"img/pic_{n}.png" for n in range(2, 9)])
    assert sorted((tmp / r).read_bytes() for r in rels) == sorted(images)


def test_image_data_uri_limits(tmp):
    small = tmp / "s.jpg"
    small.write_bytes(b"\xff\xd8\xff" + b"x" * 10)
    big = tmp / "big.png"
    with open(big, "wb") as f:
        f.truncate(25165824 + 1)
    paths = [str(small)] * 1 + [str(tmp / f"missing{i}.png") for i in range(249)] + [str(big)]
    with Bridge() as br:
        r = br.call("image_data_uri", [paths])
        assert r == {str(small): "data:image/jpeg;base64," + base64.b64encode(small.read_bytes()).decode()}
        # Only the first 200 entries are looked at.
        r = br.call("image_data_uri", [[str(tmp / "m.png")] * 200 + [str(small)]])
        assert r == {}


def test_open_external_and_reveal_use_the_desktop(tmp):
    log = tmp / "launched.txt"
    opener = tmp / "opener.sh"
    opener.write_text(f'#!/bin/sh\necho "$1 $2" >> "{log}"\n')
    opener.chmod(0o755)
    f = tmp / "doc.md"
    f.write_text("x")
    with Bridge(env={"PENNOAK_OPEN_COMMAND": str(opener)}) as br:
        assert br.call("open_external", [str(f)]) == {"ok": True, "message": "開きました: doc.md"}
        assert br.call("open_external", [str(tmp / "gone.md")])["message"] == "ファイルが見つかりません: " + str(tmp / "gone.md")
        assert br.call("reveal", [str(f)])["message"] == "ファイルマネージャーで開きました"
        assert br.call("reveal", [str(tmp / "deleted.md")])["ok"]
        assert br.call("reveal", [str(tmp / "no" / "where")]) == {"ok": False, "message": "その場所は見つかりません"}
    assert log.read_text().splitlines() == [f"open {f}", f"reveal {f}", f"reveal {tmp}"]


def test_pick_folder_and_open_dialog(tmp):
    a = tmp / "a.md"
    a.write_text("A")
    b = tmp / "b.txt"
    b.write_text("B")
    with Bridge() as br:
        assert br.call("pick_folder", [str(tmp)], answers=[None]) is None
        assert br.dialogs[-1]["directory"] == str(tmp)
        assert br.call("pick_folder", ["/nonexistent"], answers=[[str(tmp)]]) == str(tmp)
        assert br.dialogs[-1]["directory"] == ""

        assert br.call("open_dialog", answers=[None]) is None
        one = br.call("open_dialog", [str(tmp), ".csv"], answers=[[str(a)]])
        assert one["name"] == "a.md"  # one payload, not a list
        assert br.dialogs[-1]["filters"][0] == "All files (*.*)"
        two = br.call("open_dialog", answers=[[str(a), str(b)]])
        assert [d["name"] for d in two] == ["a.md", "b.txt"]
        bad = tmp / "bad.bin"
        bad.write_bytes(b"\xff\x00\x00\x01\x02")
        err = br.call("open_dialog", answers=[[str(a), str(bad)]])
        assert set(err) == {"error"}


def test_a_poll_runs_while_a_dialog_waits(tmp):
    with Bridge() as br:
        waiting = br.start("open_dialog", answers=[Bridge.HOLD])
        dialog = br.wait_dialog()
        assert dialog["call"] == waiting
        assert br.call("poll", [["a.md"]]) == []
        assert br.call("poll") == []
        br.answer(dialog["id"], None)
        assert br.wait(waiting) is None


def test_every_operation_answers_and_bad_arguments_fail_cleanly():
    names = ["startup", "poll", "open_dialog", "open_paths", "open_bytes", "reload", "exists", "save", "save_as",
             "copy_text", "export_html", "image_data_uri", "drop_image", "open_external", "reveal", "pick_folder",
             "log", "about", "export_xlsx", "export_docx", "ocr_fix_list", "ocr_fix_add", "ocr_fix_merge", "grep",
             "grep_estimate", "grep_progress", "grep_ocr_open", "fb_info", "fb_capture", "fb_pick_images", "fb_send",
             "fb_reveal_config", "faq_ui", "faq_open", "faq_image", "faq_list", "faq_save", "faq_delete", "faq_move",
             "faq_text", "faq_import", "faq_export"]
    with Bridge() as br:
        for name in names:
            try:
                br.call(name, [], answers=[None] * 4, timeout=120)
            except BridgeError as e:
                assert e.kind in ("argument", "refusal"), (name, e)
        for op, args in [("exists", [3]), ("open_paths", [[1, 2]]), ("save", ["/tmp/x", {"a": 1}]),
                         ("log", ["x", "fast"]), ("reload", ["a", "b"]), ("no_such_op", []), ("_private", [])]:
            with pytest.raises(BridgeError) as e:
                br.call(op, args)
            assert e.value.kind == "argument", op
        assert br.call("log", kwargs={"name": "画面表示完了", "ms": 12.5}) == "ok"
        assert br.call("copy_text", ["x"])["message"].startswith("コピーできません: ")
        br.raw(b"not json\n")
        br.raw(b'{"id": 99}\n')
        assert br.call("exists", [""])["kind"] == "none"  # still serving


def test_missing_components_answer_with_their_messages(tmp):
    exe = bridge_copy(str(tmp))
    book = tmp / "r.xlsx"
    book.write_bytes(b"PK\x03\x04")
    pdf = tmp / "r.pdf"
    pdf.write_bytes(b"%PDF-1.4\n")
    with Bridge(exe=exe) as br:
        r = br.call("open_paths", [[str(book), str(pdf)]])
        assert r["errors"][0].startswith("r.xlsx: 変換処理（dure2re）を読み込めません。\n\n")
        assert r["errors"][0].endswith("\n\ndure2re をこのアプリと同じフォルダに置くか、\nビルド時に同じフォルダへ入れて作り直してください。")
        assert r["errors"][1].startswith("r.pdf: PDF の読み込み処理を読み込めません。\n\n")
        x = br.call("export_xlsx", ["new", "a.xlsx", "|a|\n|-|\n|1|\n"], answers=[None] * 3)
        assert x["ok"] is False and x["message"].startswith("Excel 書き出しの処理を読み込めません。")
        d = br.call("export_docx", ["a.docx", "<p>x</p>"], answers=[None] * 3)
        assert d["ok"] is False and d["message"].startswith("Word 書き出しの処理を読み込めません。")
        # An image without the OCR component: the plain refusal and the OCR sentence.
        png = tmp / "p.png"
        png.write_bytes(b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + b"\x00" * 20)
        e = br.call("open_paths", [[str(png)]])["errors"][0]
        assert e.endswith("\n・文字認識（OCR）で読み取ることもできません（ocr_win が見つかりません）\n")


def test_hostile_inputs_end_in_messages(tmp):
    huge = tmp / "huge.txt"
    with open(huge, "wb") as f:
        f.truncate(1 << 30)
    odd = tmp.joinpath(os.fsdecode(b"bad\xffname.md"))
    odd.write_bytes("テキスト".encode("cp932"))
    unreadable = tmp / "locked.md"
    unreadable.write_text("x")
    unreadable.chmod(0)
    with Bridge() as br:
        r = br.call("open_paths", [[str(huge)]])
        assert r["errors"][0].startswith("huge.txt: 大きすぎるため開けません")
        assert "error" in br.call("reload", [str(huge)])
        r = br.call("open_paths", [[str(unreadable)]])
        if os.geteuid() != 0:
            assert r["errors"][0].startswith("locked.md: ")
    # A file name that is not UTF-8 opens from the command line; its tab saves with save_as.
    with Bridge(files=[os.fsencode(odd)]) as br:
        [tab] = br.call("startup")
        assert tab["text"] == "テキスト" and tab["path"] is None and "\ufffd" in tab["name"]
