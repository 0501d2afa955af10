#!/bin/sh
# dure2re (whole process, Markdown written) against openpyxl read at its fastest
# (read_only, iter_rows(values_only=True)) and xlsx2csv on a 50,000 × 10 workbook saved by
# LibreOffice: interleaved rounds, medians of the pairwise ratios, peak memory of each.
#   BUILD_DIR=build ROUNDS=7 bench/dure2re/run.sh
# With OLD_DURE2RE set to another build's program, first checks that both write the same files
# for every test workbook and the benchmark workbook (same_output.py).
set -e
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/../.."
build="$(cd "${BUILD_DIR:-build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$here/make_sample.py" "$work/sample.xlsx"
unzip -l "$work/sample.xlsx" | grep -E "sheet1.xml|sharedStrings"
if [ -n "${OLD_DURE2RE:-}" ]; then
  /usr/bin/python3 "$here/same_output.py" "$OLD_DURE2RE" "$build/dure2re" "$work/sample.xlsx"
fi
/usr/bin/python3 "$here/compare.py" "$build/dure2re" "$work/sample.xlsx" "${ROUNDS:-7}"
