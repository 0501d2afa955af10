#!/usr/bin/python3
"""Character accuracy of an OCR output against the text the image was rendered from:
1 − edit distance ÷ length of the truth, white space ignored.
    accuracy.py truth.txt output.txt"""
import sys


def chars(path):
    with open(path, encoding="utf-8") as f:
        return "".join(f.read().split())


def distance(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


truth, got = chars(sys.argv[1]), chars(sys.argv[2])
print(f"{1 - distance(truth, got) / len(truth):.4f}")
