"""The stand-alone command end to end: every document it writes is read back by
python-docx and converted to PDF by LibreOffice."""
import os
import shutil
import struct
import subprocess
import zlib

import docx
import pytest
from docx.shared import Cm

from conftest import CLI, convert, fixture_uri, pdf_text, to_pdf

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"


def rich_html():
    png = fixture_uri("wide800.png", "image/png")
    return f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>プレビュー</title><style>body {{ color: red }}</style>
<script>window.x = "<p>not content</p>";</script></head>
<body><nav><button>メニュー</button></nav>
<article class="preview">
<h1>月次報告 <code>v2</code></h1>
<p>本文は<strong>太字</strong>、<em>斜体</em>、<del>取り消し</del>、<u>下線</u>、<mark>蛍光</mark>、H<sub>2</sub>O、x<sup>2</sup>、
<code>inline()</code>、<a href="https://example.com/報告">外部リンク</a>、<a href="#sec">内部</a>。</p>
<h2>一覧</h2>
<ul><li>項目 A<ul><li>入れ子 B<ul><li>三段目 C<ul><li>四段目 D</li></ul></li></ul></li></ul></li><li>項目 E</li></ul>
<ol><li><p>手順一</p></li><li><p>手順二</p><pre><code>make all
</code></pre></li></ol>
<h2>表</h2>
<table><thead><tr><th>名前</th><th style="text-align: center">数</th><th style="text-align:right">金額</th></tr></thead>
<tbody><tr><td>りんご</td><td style="text-align:center">3</td></tr><tr><td>みかん</td><td>10</td><td style="text-align:right">1,200</td></tr></tbody></table>
<h3>コード</h3>
<pre><code class="language-python">def hello():
\tprint("こんにちは")
</code></pre>
<blockquote><p>引用の段落 <a href="mailto:a@example.com">メール</a></p><blockquote><p>二重の引用</p></blockquote></blockquote>
<hr>
<p><img src="{png}" alt="図1"> <img src="{fixture_uri('dpi200.jpg', 'image/jpeg')}"></p>
<p>GIF <img src="{fixture_uri('small.gif', 'image/gif')}"> BMP <img src="{fixture_uri('small.bmp', 'image/bmp')}">
TIFF <img src="{fixture_uri('small.tiff', 'image/tiff')}"></p>
<div class="mermaid-box" data-code="graph TD&#10;  A--&gt;B"></div>
<div class="mermaid-box" data-code="graph LR"><img src="{fixture_uri('wide400.png', 'image/png')}"></div>
<p><img src="img/local.png" alt="ローカル画像"> <img src="{fixture_uri('small.webp', 'image/webp')}"></p>
<p>最後の段落</p>
<hr>
</article></body></html>"""


def styles(d):
    return [(p.style.name, p.text) for p in d.paragraphs]


def test_usage_without_two_arguments():
    for args in ([], ["only.html"]):
        r = subprocess.run([CLI, *args], capture_output=True, text=True)
        assert r.returncode == 2
        assert "入力.html" in r.stderr and "出力.docx" in r.stderr


def test_unreadable_input_is_reported(tmp_path):
    r = subprocess.run([CLI, str(tmp_path / "none.html"), str(tmp_path / "x.docx")], capture_output=True, text=True)
    assert r.returncode == 1 and "none.html" in r.stderr
    assert not (tmp_path / "x.docx").exists()


def test_rich_sample_reads_back_and_renders(tmp_path, artifacts):
    r, out = convert(rich_html(), str(tmp_path), "rich.docx")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"書き出しました: {out}"

    d = docx.Document(out)
    got = styles(d)
    assert got[0] == ("Heading 1", "月次報告 v2")
    assert ("List Bullet", "項目 A") in got and ("List Bullet 2", "入れ子 B") in got
    assert ("List Bullet 3", "三段目 C") in got and ("List Bullet 3", "四段目 D") in got
    assert ("List Number", "手順一") in got
    assert not any("not content" in t or "メニュー" in t for _, t in got)
    assert got[-1] == ("Normal", "最後の段落")  # the closing rule's paragraph is trimmed
    assert any(t.startswith("本文は太字") for _, t in got)
    assert any("［画像：ローカル画像］" in t and "［画像を取り込めませんでした］" in t for _, t in got)

    tables = d.tables
    shapes = [(len(t.rows), len(t.columns)) for t in tables]
    assert shapes == [(1, 1), (3, 3), (1, 1), (1, 1)]  # list code, table, code, mermaid source
    grid = tables[1]
    assert grid.style.name == "Table Grid"
    assert [c.text for c in grid.rows[0].cells] == ["名前", "数", "金額"]
    assert [c.text for c in grid.rows[1].cells] == ["りんご", "3", ""]
    assert grid.rows[0].cells[0].paragraphs[0].runs[0].bold is True
    assert tables[2].cell(0, 0).text == 'def hello():\n\tprint("こんにちは")'
    assert tables[3].cell(0, 0).text.split("\n") == ["[mermaid]", "graph TD", "  A-->B"]

    pictures = d.inline_shapes
    assert len(pictures) == 6  # PNG, JPEG, GIF, BMP, TIFF and the mermaid image
    assert pictures[0].width == Cm(16) or abs(pictures[0].width - Cm(16)) < 2
    assert abs(pictures[0].height - pictures[0].width / 4) < 2

    links = d.element.body.findall(f".//{W}hyperlink")
    assert len(links) == 2  # the https and the mailto link; the anchor is plain text
    assert d.core_properties.title in ("", None)
    assert abs(d.sections[0].left_margin - Cm(2)) < 1000

    pdf = to_pdf([out], str(tmp_path))[0]
    text = pdf_text(pdf)
    for words in ("月次報告", "四段目 D", "りんご", "[mermaid]", "最後の段落"):
        assert words in text
    shutil.copy(pdf, os.path.join(artifacts, "rich.pdf"))


def png_of(width, height):
    """A real PNG of one colour (rows compress to almost nothing)."""
    raw = b"".join(b"\0" + b"\x40\x80\xc0" * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bad_inputs():
    import base64
    huge_png = "data:image/png;base64," + base64.b64encode(png_of(10_000, 10_000)).decode()
    para = "<p>" + "長い本文の段落です。" * 60 + " <b>bold</b> &amp; <a href='https://e.org'>l</a></p>\n"
    big = "<html><body>" + para * (20_000_000 // len(para.encode())) + "</body></html>"
    deep = "".join(f"<ul><li>level {i}" for i in range(1000)) + "end"
    return {
        "empty": ("", []),
        "misnested": ("<p><b>a<i>b</p>c</b>d</i><li>e<table><tr><td>f<tr>g</table></div></div><h2>h", ["h"]),
        "broken_base64": ('<p><img src="data:image/png;base64,iVBORw0KGgoAAA" alt="壊れた"></p>', ["［画像：壊れた］"]),
        "svg_webp": (f'<p><img src="{fixture_uri("small.svg", "image/svg+xml")}"><img src="{fixture_uri("small.webp", "image/webp")}"></p>',
                     ["［画像を取り込めませんでした］［画像を取り込めませんでした］"]),
        "huge_png": (f'<p><img src="{huge_png}"></p><p>after</p>', ["after"]),
        "deep_lists": (deep, ["level 0", "level 999end"]),
        "big_20mb": (big, []),
    }


@pytest.fixture(scope="module")
def bad_outputs(tmp_path_factory):
    out_dir = str(tmp_path_factory.mktemp("bad"))
    made = {}
    for name, (html, _) in bad_inputs().items():
        r, out = convert(html, out_dir, name + ".docx")
        made[name] = (r, out)
    return out_dir, made


@pytest.mark.parametrize("name", list(bad_inputs()))
def test_bad_input_gives_a_sane_document(bad_outputs, name):
    _, made = bad_outputs
    r, out = made[name]
    assert r.returncode == 0, r.stderr
    d = docx.Document(out)
    texts = [p.text for p in d.paragraphs]
    for want in bad_inputs()[name][1]:
        assert want in texts
    if name == "empty":
        assert texts == []
    if name == "huge_png":
        assert d.inline_shapes[0].width == Cm(16) and d.inline_shapes[0].height == Cm(16)
    if name == "big_20mb":
        assert len(texts) > 5000 and texts[0].startswith("長い本文")


def test_bad_input_documents_render(bad_outputs):
    out_dir, made = bad_outputs
    # The 20 MB document would take LibreOffice minutes to lay out; the others render.
    paths = [out for name, (_, out) in made.items() if name != "big_20mb"]
    to_pdf(paths, out_dir)
