#!/bin/sh
# dure2re (whole process) against openpyxl (read-only, values, every cell) and xlsx2csv on a
# 50,000 × 10 workbook saved by LibreOffice; peak memory of each from /usr/bin/time.
#   BUILD_DIR=build bench/dure2re/run.sh
set -e
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/../.."
build="$(cd "${BUILD_DIR:-build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$here/make_sample.py" "$work/sample.xlsx"
unzip -l "$work/sample.xlsx" | grep -E "sheet1.xml|sharedStrings"
openpyxl_cmd="/usr/bin/python3 -c \"import openpyxl; wb=openpyxl.load_workbook('$work/sample.xlsx', read_only=True, data_only=True); [c.value for ws in wb.worksheets for row in ws.iter_rows() for c in row]\""
hyperfine --warmup 1 --runs 5 \
  -n dure2re "$build/dure2re $work/sample.xlsx -o $work/out" \
  -n openpyxl "$openpyxl_cmd" \
  -n xlsx2csv "xlsx2csv $work/sample.xlsx $work/sample.csv"

echo "== peak memory (maximum resident set, KB)"
for name in dure2re openpyxl xlsx2csv; do
  case $name in
    dure2re) cmd="$build/dure2re $work/sample.xlsx -o $work/out" ;;
    openpyxl) cmd="$openpyxl_cmd" ;;
    xlsx2csv) cmd="xlsx2csv $work/sample.xlsx $work/sample.csv" ;;
  esac
  /usr/bin/time -f "$name %M" sh -c "$cmd >/dev/null" 2>&1 | tail -1
done
