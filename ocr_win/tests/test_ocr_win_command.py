"""The stand-alone ocr_win command: the state line, a reading, machines without models."""
import os
import shutil
import subprocess
import zlib
import struct

from bridge_driver import BUILD, fixture

OCR = os.path.join(BUILD, "ocr_win")
MODELS = "/usr/share/tesseract-ocr/5/tessdata"


def run(*args, env=None):
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run([OCR, *args], capture_output=True, text=True, timeout=300, env=full)


def test_state_and_reading():
    r = run(fixture("ocr_win", "tests", "fixtures", "small.png"))
    assert r.returncode == 0
    state, *text, how = r.stdout.splitlines()
    assert state.startswith("状態: 使えます（ja, en-US / Tesseract 5")
    assert text == ["請求書の確認をお願いします", "Invoice number 2024-0815"]
    assert how == "使った読み方: 拡大 1 倍・1 本に切り分け・英語エンジン併用"


def test_page_text_is_read_accurately():
    r = run(fixture("ocr_win", "tests", "fixtures", "page_a4.png"))
    with open(fixture("ocr_win", "tests", "fixtures", "page_a4.txt"), encoding="utf-8") as f:
        expected = f.read().splitlines()
    got = r.stdout.splitlines()[1:-1]
    # One misreading of a look-alike kanji at most; every line is there in order.
    assert len(got) == len(expected)
    assert sum(a != b for a, b in zip(got, expected)) <= 1


def test_machines_without_models(tmp_path):
    empty = tmp_path / "none"
    empty.mkdir()
    r = run(env={"TESSDATA_PREFIX": str(empty)})
    assert r.stdout == "状態: 使えません: 認識できる言語がありません\n"
    english = tmp_path / "en"
    english.mkdir()
    shutil.copy(os.path.join(MODELS, "eng.traineddata"), english)
    r = run(fixture("ocr_win", "tests", "fixtures", "small.png"), env={"TESSDATA_PREFIX": str(english)})
    assert r.stdout.startswith("状態: 使えます（日本語なし）（en-US / Tesseract 5")
    assert r.returncode == 1 and r.stderr == "この PC には日本語の文字認識が入っていません。\n"
    r = run(env={"TESSDATA_PREFIX": str(tmp_path / "missing")})
    assert r.stdout.startswith("状態: 使えません: Tesseract の言語データのフォルダがありません")


def test_huge_blank_image_is_refused_before_decoding(tmp_path):
    # 20,000 × 20,000 one-bit pixels, written directly: a few kilobytes on disk, hundreds of
    # megabytes once decoded and greyed.
    side = 20000
    row = b"\x00" + b"\xff" * (side // 8)
    z = zlib.compressobj(9)
    data = b"".join(z.compress(row) for _ in range(side)) + z.flush()

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = tmp_path / "huge.png"
    png.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0)) +
                    chunk(b"IDAT", data) + chunk(b"IEND", b""))
    r = run(str(png))
    assert r.returncode == 1
    assert "画像が大きすぎます（20000 × 20000 ピクセル。読めるのは 4000 万ピクセルまでです）" in r.stdout + r.stderr
