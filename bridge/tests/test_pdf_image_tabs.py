"""PDFs and images through the real pennoak-bridge: text PDFs, scans read by Tesseract,
the OCR question answered yes and no, machines without OCR, and the reading's time limit."""
import os
import shutil

import pytest

from bridge_driver import BUILD, Bridge, BridgeError, bridge_copy, fixture

PDFS = fixture("pdf2md", "tests", "fixtures")
IMAGES = fixture("ocr_win", "tests", "fixtures")
NOT_OCR = "・文字認識（OCR）で読み取ることもできません"


def pdf(name):
    return os.path.join(PDFS, name)


def image_copy(tmp_path, source, name):
    target = tmp_path / name
    shutil.copy(os.path.join(IMAGES, source), target)
    return str(target)


def question_for(path, kind):
    return (f"{path}\n\nこのファイルは画像（{kind}）なので、テキストとしては読めません。\n\n"
            "Tesseract の文字認識（OCR）で読み取りにチャレンジしますか？\n\n"
            "・読み取った文字は、新しいタブに開きます（元の画像は変えません）\n"
            "・誤読が混じります。元の画像と見比べてください")


def open_one(br, path, answers=()):
    r = br.call("open_paths", [[path]], answers=list(answers))
    assert r["missing"] == []
    return r


# The reading that outlives its limit is started first and checked last, so the other
# tests run while it waits out its 300 seconds.
@pytest.fixture(scope="module", autouse=True)
def slow_reading(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("slow")
    exe = bridge_copy(str(tmp), ["pdf2md"])
    shutil.copy(os.path.join(BUILD, "tests", "ocr_win_slow", "ocr_win.so"), os.path.dirname(exe))
    img = image_copy(tmp, "small.png", "遅い.png")
    br = Bridge(exe=exe, env={"PENNOAK_TEST_OCR_DELAY": "420"})
    call = br.start("open_paths", [[img]], answers=[True])
    yield br, call
    br.close()


def test_text_pdf_opens_as_one_new_markdown_tab():
    with Bridge() as br:
        [tab] = open_one(br, pdf("two_columns.pdf"))["docs"]
        assert br.dialogs == []
    assert tab == {
        "name": "two_columns.md", "path": None,
        "text": "# two_columns\n\n> 出典: two_columns.pdf（1ページ）\n"
                "> PDF から取り出した本文です。表・図・書式は残りません。\n\n## ページ 1\n\n"
                "左の段のはじめの文です。\n左の段のおわりの文です。\n右の段のはじめの文です。\n右の段のおわりの文です。\n",
        "encoding": "utf-8", "source": "two_columns.pdf"}


def test_pdfs_that_cannot_be_read(tmp_path):
    with Bridge(files=[pdf("password.pdf")]) as br:
        [error_tab] = br.call("startup")
        r = br.call("open_paths", [[pdf("jpeg_named.pdf"), pdf("damaged.pdf")]])
    assert error_tab["name"] == "開けませんでした.md"
    assert "PDF として開けませんでした。" in error_tab["text"] and "パスワード" in error_tab["text"]
    jpeg, damaged = r["errors"]
    assert jpeg.startswith("jpeg_named.pdf: PDF として読めませんでした。\n\n" + pdf("jpeg_named.pdf"))
    assert damaged.startswith("damaged.pdf: PDF として開けませんでした。")
    # Without the PDF component its load message, naming the library.
    exe = bridge_copy(str(tmp_path), [])
    with Bridge(exe=exe) as br:
        [err] = open_one(br, pdf("two_columns.pdf"))["errors"]
    assert err.startswith("two_columns.pdf: PDF の読み込み処理を読み込めません。")


def test_scanned_pdf_is_read_by_ocr():
    with Bridge() as br:
        [tab] = open_one(br, pdf("scanned.pdf"))["docs"]
    text = tab["text"]
    assert text.startswith("# scanned\n\n> 出典: scanned.pdf（2ページ）\n"
                           "> この PDF には文字が入っていないため、Tesseract の文字認識（OCR）で読み取りました。"
                           "**誤読が混じることがあります。**\n\n## ページ 1\n\n見積書の送付について\n")
    assert "The total amount is 12,345 yen." in text
    assert "## ページ 2\n\n会議は第三会議室で午後二時から行います。\nMeeting notes will be sent to all members.\n" in text


def test_image_answered_yes_opens_an_ocr_tab(tmp_path):
    img = image_copy(tmp_path, "small.png", "請求 (写し).txt")  # the signature counts, not the name
    with Bridge() as br:
        [tab] = open_one(br, img, answers=[True])["docs"]
        [question] = br.dialogs
    assert question["kind"] == "confirm" and question.get("native") is True
    assert question["title"] == "Pennoak" and question["message"] == question_for(img, "PNG")
    uri = "file://" + str(tmp_path).replace("%", "%25") + "/%E8%AB%8B%E6%B1%82%20%28%E5%86%99%E3%81%97%29.txt"
    assert tab == {
        "name": "請求 (写し).md", "path": None,
        "text": "> この画像（請求 (写し).txt・PNG）を Tesseract の文字認識（OCR）（英語エンジン併用）で読み取ったものです。\n"
                "> **誤読が混じります。** すぐ下の画像と見比べてください。\n\n"
                f"![請求 (写し).txt]({uri})\n\n---\n\n請求書の確認をお願いします\nInvoice number 2024-0815\n",
        "encoding": "utf-8", "source": "請求 (写し).txt"}


def test_image_answered_no_is_refused_as_not_text(tmp_path):
    img = image_copy(tmp_path, "small.png", "scan.png")
    bm_text = tmp_path / "memo.txt"
    bm_text.write_text("BM で始まるメモ", encoding="utf-8")
    with Bridge() as br:
        [err] = open_one(br, img, answers=[False])["errors"]
        # Text that begins with "BM" looks like a bitmap: the question comes first, a no reads it as text.
        [doc] = open_one(br, str(bm_text), answers=[False])["docs"]
        assert [d["message"] for d in br.dialogs] == [question_for(img, "PNG"), question_for(str(bm_text), "BMP")]
    assert err.startswith("scan.png: テキストとして読めませんでした。") and NOT_OCR not in err
    assert doc["text"] == "BM で始まるメモ" and doc["path"] == str(bm_text)


def test_images_that_ocr_cannot_read(tmp_path):
    blank = image_copy(tmp_path, "blank.png", "blank.png")
    cut = image_copy(tmp_path, "truncated.png", "cut.png")
    with Bridge() as br:
        r = br.call("open_paths", [[blank, cut]], answers=[True, True])
    empty, broken = r["errors"]
    assert empty == ("blank.png: 文字認識（OCR）では、文字を読み取れませんでした。\n\n" + blank +
                     "\n\n文字の入っていない絵か、文字が小さすぎる可能性があります。")
    assert broken.startswith("cut.png: 文字認識（OCR）で読み取れませんでした。\n\n" + cut + "\n\n画像として読めませんでした")
    assert broken.endswith("画像が大きすぎると読み取れません（この PC で扱える長辺は 32767 ピクセルです）。")


def test_settings_beside_the_program_enlarge_and_drop_the_english_engine(tmp_path):
    exe = bridge_copy(str(tmp_path), ["pdf2md", "ocr_win"])
    ini = os.path.join(os.path.dirname(exe), "pennoak-bridge.ini")
    with open(ini, "w", encoding="cp932") as f:
        f.write("[設定]\nOCR拡大率 = 2\nOCR英語 = しない\n")
    img = image_copy(tmp_path, "small.png", "small.png")
    with Bridge(exe=exe) as br:
        [tab] = open_one(br, img, answers=[True])["docs"]
    assert tab["text"].startswith("> この画像（small.png・PNG）を Tesseract の文字認識（OCR）（2倍に拡大）で読み取ったものです。")
    assert "請求書の確認をお願いします" in tab["text"]


def test_machine_without_the_ocr_component(tmp_path):
    exe = bridge_copy(str(tmp_path), ["pdf2md"])
    img = image_copy(tmp_path, "small.png", "small.png")
    with Bridge(exe=exe) as br:
        [err] = open_one(br, img)["errors"]
        [scan] = open_one(br, pdf("scanned.pdf"))["errors"]
        assert br.dialogs == []
    assert err.endswith("\n" + NOT_OCR + "（ocr_win が見つかりません）\n")
    assert "文字にするには OCR（文字認識）が要りますが、文字認識の処理（ocr_win）がありません。\n\n" in scan


def test_machine_without_japanese_ocr(tmp_path):
    models = tmp_path / "tessdata"
    models.mkdir()
    shutil.copy("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata", models)
    img = image_copy(tmp_path, "small.png", "small.png")
    with Bridge(env={"TESSDATA_PREFIX": str(models)}) as br:
        [err] = open_one(br, img)["errors"]
        [scan] = open_one(br, pdf("scanned.pdf"))["errors"]
        assert br.dialogs == []
    reason = "この PC の Tesseract には日本語の文字認識が入っていません（使えるのは en-US）。"
    assert ("\n" + NOT_OCR + "。" + reason) in err
    assert "文字にするには OCR（文字認識）が要りますが、" + reason in scan


def test_reading_that_outlives_its_limit_ends_with_the_time_out(slow_reading):
    br, call = slow_reading
    r = br.wait(call, timeout=600)
    assert r["errors"] == ["遅い.png: 文字認識が終わりませんでした（300 秒待ちました）。"]
