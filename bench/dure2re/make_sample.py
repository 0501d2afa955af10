#!/usr/bin/python3
"""Writes a 50,000 × 10 workbook (numbers, text, dates) saved by LibreOffice:
    make_sample.py out.xlsx"""
import datetime
import os
import random
import shutil
import subprocess
import sys
import tempfile

import openpyxl

out = os.path.abspath(sys.argv[1])
rng = random.Random(7)
words = ["東京", "大阪", "名古屋", "札幌", "福岡", "apple", "orange", "請求書", "見積", "納品"]
with tempfile.TemporaryDirectory() as tmp:
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("data")
    ws.append(["id", "name", "city", "amount", "price", "date", "note", "qty", "code", "ratio"])
    start = datetime.date(2020, 1, 1)
    for i in range(1, 50001):
        ws.append([i, f"顧客{i:05d}", rng.choice(words), rng.randint(1, 10**6), round(rng.uniform(0, 1000), 2),
                   start + datetime.timedelta(days=rng.randint(0, 2000)),
                   f"{rng.choice(words)}の備考 {rng.randint(0, 99999)}", rng.randint(1, 50),
                   f"C-{rng.randint(0, 10**8):08d}", rng.random()])
    src = os.path.join(tmp, "sample.xlsx")
    wb.save(src)
    profile = os.path.join(tmp, "profile")
    conv = os.path.join(tmp, "lo")
    subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", "xlsx",
                    "--outdir", conv, src], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.move(os.path.join(conv, "sample.xlsx"), out)
