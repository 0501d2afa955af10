#!/usr/bin/python3
"""Folder search through pennoak-bridge (the whole process: start, one `grep` call, the JSON
answer written out) against the anchors, in interleaved runs; the figure is the median of the
pairwise ratios.

  text   10,000 files, 200 MB of Japanese and English lines: a literal with a few hundred hits
         and a caseless pattern, against `rg -n` (default threads) and `grep -rn`.
  mixed  200 workbooks and 100 text PDFs, against the pipeline a user would script:
         xlsx2csv and pdftotext into a temporary folder, then rg.
  images a second search of 50 images (every OCR text cached): seconds for the whole call.

  BUILD_DIR=build RUNS=7 [KEEP=folder] bench/grep/run.py [text|mixed|images ...]
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
RUNS = int(os.environ.get("RUNS", "7"))

JA = ["本報告書は、第{n}四半期における業務改善の取り組みと、その結果をまとめたものです。",
      "各部署からの提出資料をもとに、費用と効果を比較し、次の施策を検討しました。",
      "会議は毎週月曜日の午前十時から、第三会議室で行います。資料は前日までに共有してください。",
      "見積書の確認をお願いします。金額は１２３，４５６円です（税込）。"]
EN = ["The quarterly review covers {n} projects, their budgets and the schedule for next year.",
      "Totals are given in thousands of yen; figures marked with an asterisk are estimates.",
      "Please send the revised invoice to the accounting team before Friday."]
NEEDLE = "臨時監査の指摘事項"


def make_text(root):
    rnd = random.Random(7)
    per_file = 200 * 1000 * 1000 // 10000
    hits = 0
    for i in range(10000):
        folder = os.path.join(root, f"d{i // 500:02}", f"e{i // 50 % 10}")
        os.makedirs(folder, exist_ok=True)
        lines, size = [], 0
        while size < per_file:
            src = JA if rnd.random() < 0.6 else EN
            line = src[rnd.randrange(len(src))].format(n=rnd.randrange(100000))
            if rnd.random() < 0.0003:
                line += NEEDLE
                hits += 1
            lines.append(line)
            size += len(line.encode()) + 1
        with open(os.path.join(folder, f"f{i:05}.md"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    return hits


def make_mixed(root):
    os.makedirs(root, exist_ok=True)
    code = r'''
import openpyxl, random, sys
rnd = random.Random(3)
words = ["請求書", "見積書", "納品書", "invoice", "budget", "schedule", "会議室", "第三四半期"]
for i in range(200):
    wb = openpyxl.Workbook()
    for s in range(3):
        ws = wb.active if s == 0 else wb.create_sheet(f"Sheet{s + 1}")
        for r in range(1, 301):
            ws.append([f"{rnd.choice(words)}{r}", rnd.randrange(100000), rnd.random() * 1000, f"{rnd.choice(words)} の備考 {i}-{r}"])
    wb.save(f"{sys.argv[1]}/book{i:03}.xlsx")
'''
    subprocess.run(["/usr/bin/python3", "-c", code, root], check=True)
    sample = os.path.join(root, "sample.pdf")
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "bench", "pdf2md", "make_sample.py"), sample], check=True)
    # 100 PDFs of 5 pages each, cut from the sample.
    for i in range(100):
        subprocess.run(["pdfseparate", "-f", str(i % 100 + 1), "-l", str(i % 100 + 1), sample, os.path.join(root, f"p{i:03}_%d.pdf")], check=True)
    os.remove(sample)


def bridge_cmd(app, folder, pattern, opts):
    req = json.dumps({"id": 1, "op": "grep", "args": [folder, pattern, opts]}, ensure_ascii=False)
    return ["sh", "-c", f"printf '%s\\n' '{req}' | {app}/pennoak-bridge > {app}/answer.json"]


def timed(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


def compare(label, ours, anchors):
    """Runs ours and each anchor in turn, RUNS times; prints medians and the median ratio."""
    times = {"ours": [], **{n: [] for n in anchors}}
    for _ in range(RUNS):
        times["ours"].append(timed(ours))
        for n, cmd in anchors.items():
            times[n].append(timed(cmd))
    print(f"== {label} (load average {os.getloadavg()[0]:.1f})")
    print(f"  pennoak-bridge grep: median {statistics.median(times['ours']):.3f} s")
    for n in anchors:
        ratios = [a / b for a, b in zip(times["ours"], times[n])]
        print(f"  {n}: median {statistics.median(times[n]):.3f} s; ratio ours/anchor median {statistics.median(ratios):.2f}")


def app_copy(work):
    app = os.path.join(work, "app")
    os.makedirs(app, exist_ok=True)
    shutil.copy(os.path.join(BUILD, "pennoak-bridge"), app)
    if not os.path.exists(os.path.join(app, "_internal")):
        os.symlink(os.path.join(BUILD, "_internal"), os.path.join(app, "_internal"))
    return app


def answer(app):
    with open(os.path.join(app, "answer.json"), encoding="utf-8") as f:
        return json.loads(f.readline())["result"]


def bench_text(work):
    root = os.path.join(work, "text")
    hits = make_text(root) if not os.path.isdir(root) else "?"
    app = app_copy(work)
    subprocess.run(bridge_cmd(app, root, NEEDLE, {}), check=True)
    r = answer(app)
    print(f"text corpus: {r['files']} files, {hits} needle lines, ours found {len(r['hits'])}")
    for label, pattern, rg_flags, grep_flags, opts in [
        ("literal", NEEDLE, ["-F"], ["-F"], {"case": True}),
        ("caseless", "THE QUARTERLY REVIEW COVERS 4242 PROJECTS", ["-i"], ["-i"], {}),
    ]:
        compare(f"text, {label} ({pattern})", bridge_cmd(app, root, pattern, opts), {
            "rg -n": ["rg", "-n", *rg_flags, pattern, root],
            "grep -rn": ["grep", "-rn", *grep_flags, pattern, root],
        })


def bench_mixed(work):
    root = os.path.join(work, "mixed")
    if not os.path.isdir(root):
        make_mixed(root)
    app = app_copy(work)
    script = (f"t=$(mktemp -d); for f in {root}/*.xlsx; do xlsx2csv -a \"$f\" \"$t/$(basename \"$f\")\" >/dev/null 2>&1; done; "
              f"for f in {root}/*.pdf; do pdftotext \"$f\" \"$t/$(basename \"$f\").txt\"; done; rg -n -i \"の備考 77-250\" \"$t\" > /dev/null; rm -rf \"$t\"")
    subprocess.run(bridge_cmd(app, root, "の備考 77-250", {}), check=True)
    r = answer(app)
    print(f"mixed corpus: {r['files']} files searched, {len(r['hits'])} hits, truncated {r['truncated']}")
    compare("200 workbooks + 100 PDFs", bridge_cmd(app, root, "の備考 77-250", {}), {"xlsx2csv + pdftotext + rg": ["sh", "-c", script]})


def bench_images(work):
    root = os.path.join(work, "images")
    os.makedirs(root, exist_ok=True)
    for i in range(50):
        shutil.copy(os.path.join(ROOT, "ocr_win", "tests", "fixtures", "small.png"), os.path.join(root, f"img{i:02}.png"))
    app = app_copy(work)
    t = timed(bridge_cmd(app, root, "の", {}))
    print(f"== 50 images: first search {t:.1f} s, ocr_new {answer(app)['ocr_new']}")
    secs, ms = [], []
    for _ in range(RUNS):
        secs.append(timed(bridge_cmd(app, root, "の", {})))
        r = answer(app)
        assert r["ocr_new"] == 0
        ms.append(r["ms"])
    print(f"  second search: whole process median {statistics.median(secs):.3f} s, the call itself median {statistics.median(ms)} ms, ocr_new 0")


def main(which):
    # KEEP=<folder> keeps the generated corpora there for the next run.
    keep = os.environ.get("KEEP")
    work = keep or tempfile.mkdtemp(prefix="pennoak_grep_bench_")
    try:
        for w in which or ["text", "mixed", "images"]:
            {"text": bench_text, "mixed": bench_mixed, "images": bench_images}[w](work)
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
