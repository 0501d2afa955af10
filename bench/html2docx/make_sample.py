#!/usr/bin/python3
"""Writes a 1 MB preview-like HTML: headings, lists, tables, code and 20 images as data URIs.

    /usr/bin/python3 make_sample.py sample.html
"""
import base64
import struct
import sys
import zlib


def png(width, height, seed):
    rows = []
    for y in range(height):
        row = bytearray(b"\0")
        for x in range(width):
            row += bytes(((x * 3 + seed) & 255, (y * 5 + seed) & 255, ((x ^ y) + seed) & 255))
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def main(out):
    images = ["data:image/png;base64," + base64.b64encode(png(160, 90, i * 13)).decode() for i in range(20)]
    parts = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>bench</title></head><body><article>"]
    section = 0
    while sum(len(p) for p in parts) < 1_000_000:
        section += 1
        parts.append(f"<h1>第{section}章 月次の報告</h1><h2>概要 {section}</h2>")
        parts.append("<p>" + "本文の段落です。<strong>重要</strong>な点と<em>補足</em>、<code>code()</code> と "
                     "<a href='https://example.com/'>リンク</a>を含みます。" * 4 + "</p>")
        parts.append("<ul>" + "".join(f"<li>項目 {i}<ul><li>入れ子 {i}</li></ul></li>" for i in range(6)) + "</ul>")
        parts.append("<ol>" + "".join(f"<li><p>手順 {i}</p></li>" for i in range(4)) + "</ol>")
        parts.append("<table><thead><tr><th>名前</th><th>数</th><th style='text-align:right'>金額</th></tr></thead><tbody>"
                     + "".join(f"<tr><td>品目 {i}</td><td>{i}</td><td style='text-align:right'>{i * 120}</td></tr>" for i in range(8))
                     + "</tbody></table>")
        parts.append("<pre><code>" + "".join(f"for i in range({i}):\n    print(i)\n" for i in range(6)) + "</code></pre>")
        parts.append("<blockquote><p>引用された文章です。</p></blockquote><hr>")
        if section <= 20:
            parts.append(f"<p><img src='{images[section - 1]}' alt='図{section}'></p>")
    parts.append("</article></body></html>")
    with open(out, "w", encoding="utf-8") as f:
        f.write("".join(parts))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "sample.html")
