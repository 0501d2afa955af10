"""export_docx through the real pennoak-bridge, with scripted dialog answers."""
import os
import shutil
import subprocess
import tempfile

import docx
import pytest
from bridge_driver import Bridge, bridge_copy

from conftest import to_pdf

HTML = "<article><h1>報告</h1><p>本文 <a href='https://e.org'>link</a></p></article>"


def test_answered_writes_the_document(tmp_path):
    target = tmp_path / "報告書.docx"
    with Bridge() as b:
        r = b.call("export_docx", ["報告書.docx", HTML, "月次報告"], answers=[[str(target)]])
        d = b.dialogs[0]
    assert r == {"ok": True, "path": str(target), "message": "Word に書き出しました: 報告書.docx"}
    assert d["kind"] == "save" and d["name"] == "報告書.docx"
    assert d["filters"] == ["Word document (*.docx)", "All files (*.*)"]
    doc = docx.Document(str(target))
    assert [(p.style.name, p.text) for p in doc.paragraphs] == [("Heading 1", "報告"), ("Normal", "本文 ")]
    assert doc.core_properties.title == "月次報告"
    to_pdf([str(target)], str(tmp_path))


def test_extension_added_and_existing_file_replaced(tmp_path):
    (tmp_path / "out.docx").write_bytes(b"old content")
    with Bridge() as b:
        r = b.call("export_docx", kwargs={"suggested_name": "", "html": None}, answers=[[str(tmp_path / "out")]])
        assert b.dialogs[0]["name"] == "untitled.docx"
    assert r["ok"] and r["path"] == str(tmp_path / "out.docx")
    assert docx.Document(r["path"]).paragraphs == []


@pytest.mark.parametrize("answer, message", [
    (None, ""),
    ({"fail": "表示できません"}, "保存先を尋ねられません: 表示できません"),
])
def test_cancelled_or_unaskable(answer, message):
    with Bridge() as b:
        r = b.call("export_docx", ["a.docx", HTML], answers=[answer])
    assert r == {"ok": False, "message": message}


def test_target_that_cannot_be_written(tmp_path):
    folder = tmp_path / "a folder.docx"
    folder.mkdir()
    with Bridge() as b:
        r1 = b.call("export_docx", ["x.docx", HTML], answers=[[str(folder)]])
        r2 = b.call("export_docx", ["x.docx", HTML], answers=[[str(tmp_path / "missing" / "x.docx")]])
    assert not r1["ok"] and r1["message"].startswith("Word に書き出せません: FsError: ")
    assert str(folder) in r1["message"]
    assert not r2["ok"] and r2["message"].startswith("Word に書き出せません: FsError: ")


def test_fifo_target_is_refused_without_waiting(tmp_path):
    # Opening a FIFO for writing waits for a reader: the call must answer, not hang.
    fifo = tmp_path / "pipe.docx"
    os.mkfifo(fifo)
    with Bridge() as b:
        r = b.call("export_docx", ["x.docx", HTML], answers=[[str(fifo)]])
    assert not r["ok"] and r["message"].startswith("Word に書き出せません: FsError: ")
    assert "通常のファイルではありません" in r["message"]
    assert fifo.is_fifo()


def test_read_only_target_asks_about_word(tmp_path):
    # Root may write anything, so the bridge runs as an ordinary user here.
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root to switch to an ordinary user")
    home = tempfile.mkdtemp(prefix="docx-perm-")
    try:
        os.chmod(home, 0o755)
        exe = bridge_copy(home, ["html2docx"])
        target = os.path.join(home, "locked.docx")
        with open(target, "wb") as f:
            f.write(b"kept")
        os.chmod(target, 0o444)
        os.chown(target, 65534, 65534)
        wrapper = os.path.join(home, "as-nobody")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups {exe} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        with Bridge(exe=wrapper, env={"HOME": home}) as b:
            r = b.call("export_docx", ["locked.docx", HTML], answers=[[target]])
        assert r == {"ok": False, "message": "書き出せません。同じ名前のファイルを Word で開いていませんか。"}
        with open(target, "rb") as f:
            assert f.read() == b"kept"
    finally:
        shutil.rmtree(home, ignore_errors=True)


def test_component_missing(tmp_path):
    exe = bridge_copy(str(tmp_path), [])
    with Bridge(exe=exe) as b:
        r = b.call("export_docx", ["a.docx", HTML], answers=[[str(tmp_path / "a.docx")]])
        assert b.dialogs == []
    assert r["ok"] is False
    assert r["message"].startswith("Word 書き出しの処理を読み込めません。")
    assert "html2docx.so" in r["message"]
    assert not (tmp_path / "a.docx").exists()
