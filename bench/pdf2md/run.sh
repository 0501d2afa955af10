#!/bin/sh
# pdf2md against pdftotext on a 500-page text PDF; OCR of one A4 page at 200 dpi against the
# tesseract command (as installed and with OMP_THREAD_LIMIT=1); character accuracy of both.
#   BUILD_DIR=build bench/pdf2md/run.sh
set -e
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/../.."
build="$(cd "${BUILD_DIR:-build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== text: 500 pages"
/usr/bin/python3 "$here/make_sample.py" "$work/sample.pdf"
pdfinfo "$work/sample.pdf" | grep Pages
hyperfine --warmup 1 --runs 10 \
  -n pdf2md "$build/pdf2md $work/sample.pdf $work/ours.md" \
  -n "pdftotext -raw" "pdftotext -raw $work/sample.pdf $work/raw.txt" \
  -n pdftotext "pdftotext $work/sample.pdf $work/plain.txt"

echo "== OCR: one A4 page at 200 dpi"
page="ocr_win/tests/fixtures/page_a4.png"
truth="ocr_win/tests/fixtures/page_a4.txt"
# A copy of the command with its own settings file: read whole (no English helper), and
# with the helper as shipped.
mkdir -p "$work/whole" "$work/helper"
for d in whole helper; do
  cp "$build/ocr_win" "$work/$d/ocr_win"
  ln -s "$build/_internal" "$work/$d/_internal"
done
printf '[settings]\nocr_english = しない\n' > "$work/whole/ocr_win.ini"
hyperfine --warmup 1 --runs 10 \
  -n "ocr_win (read whole)" "$work/whole/ocr_win $page" \
  -n "ocr_win (English helper)" "$work/helper/ocr_win $page" \
  -n "tesseract -l jpn+eng" "tesseract $page - -l jpn+eng" \
  -n "tesseract -l jpn+eng, OMP_THREAD_LIMIT=1" "env OMP_THREAD_LIMIT=1 tesseract $page - -l jpn+eng"

"$work/whole/ocr_win" "$page" | sed '1d;$d' > "$work/whole.txt"
"$work/helper/ocr_win" "$page" | sed '1d;$d' > "$work/helper.txt"
tesseract "$page" "$work/tess" -l jpn+eng 2>/dev/null
for f in whole helper tess; do
  echo "accuracy $f: $(/usr/bin/python3 "$here/accuracy.py" "$truth" "$work/$f.txt")"
done

echo "== OCR by CPU time, with the shipped settings, 10 pairs"
/usr/bin/python3 "$here/../cpu_pairs.py" 10 \
  "ocr_win (shipped settings)" "$work/helper/ocr_win $page" \
  "tesseract -l jpn+eng, OMP_THREAD_LIMIT=1" "OMP_THREAD_LIMIT=1 tesseract $page - -l jpn+eng"

echo "== a blank page of 9,360 pt"
/usr/bin/time -f "pdf2md: %e s, CPU %U s + %S s, peak %M KB" "$build/pdf2md" pdf2md/tests/fixtures/blank_9360pt.pdf "$work/blank.md"
