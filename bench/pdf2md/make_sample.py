#!/usr/bin/python3
"""Writes a 500-page text PDF with LibreOffice: each page about 40 lines of Japanese and
English prose, as office documents carry."""
import os
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

LINES = [
    "本報告書は、第{n}四半期における業務改善の取り組みと、その結果をまとめたものです。",
    "The quarterly review covers {n} projects, their budgets and the schedule for next year.",
    "各部署からの提出資料をもとに、費用と効果を比較し、次の施策を検討しました。",
    "会議は毎週月曜日の午前十時から、第三会議室で行います。資料は前日までに共有してください。",
    "Totals are given in thousands of yen; figures marked with an asterisk are estimates.",
]


def main(target):
    body = []
    for page in range(500):
        for line in range(40):
            text = LINES[line % len(LINES)].format(n=page * 40 + line)
            style = "Break" if line == 0 and page > 0 else "Standard"
            body.append(f'<text:p text:style-name="{style}">{escape(text)}</text:p>')
    fodt = f"""<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:styles><style:style style:name="Standard" style:family="paragraph">
  <style:text-properties fo:font-size="9pt" style:font-size-asian="9pt" style:font-name-asian="Noto Sans CJK JP"/>
 </style:style></office:styles>
 <office:automatic-styles><style:style style:name="Break" style:family="paragraph" style:parent-style-name="Standard">
  <style:paragraph-properties fo:break-before="page"/></style:style></office:automatic-styles>
 <office:body><office:text>{''.join(body)}</office:text></office:body>
</office:document>
"""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "sample.fodt")
        with open(src, "w", encoding="utf-8") as f:
            f.write(fodt)
        subprocess.run(["soffice", f"-env:UserInstallation=file://{tmp}/profile", "--headless", "--convert-to", "pdf",
                        "--outdir", tmp, src], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(os.path.join(tmp, "sample.pdf"), target)


if __name__ == "__main__":
    main(sys.argv[1])
