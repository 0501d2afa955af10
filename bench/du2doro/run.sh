#!/bin/sh
# du2doro --mode replace (whole process: backup, re-read of the sheet, 1,000 changed cells,
# save beside and rename) against openpyxl loading, changing and saving the same 50,000 × 10
# workbook, run in turn (bench/cpu_pairs.py: medians and the median of pairwise ratios).
#   BUILD_DIR=build bench/du2doro/run.sh
set -e
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/../.."
build="$(cd "${BUILD_DIR:-build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The workbook of the reading benchmark, and its sheet as the tab shows it with 1,000 edits.
/usr/bin/python3 bench/dure2re/make_sample.py "$work/sample.xlsx"
"$build/dure2re" "$work/sample.xlsx" -o "$work/md" >/dev/null
/usr/bin/python3 "$here/edit_table.py" "$work/md/sample/data.md" "$work/edited.md"
unzip -l "$work/sample.xlsx" | grep -E "sheet1.xml|sharedStrings"

prepare="cp $work/sample.xlsx $work/book.xlsx && rm -f $work/book_*"
du2doro_cmd="$build/du2doro $work/edited.md --mode replace --book $work/book.xlsx --sheet data"
openpyxl_cmd="/usr/bin/python3 $here/openpyxl_replace.py $work/sample.xlsx $work/openpyxl.xlsx"
# In turn, a fresh copy of the workbook before each du2doro run (its copy is timed with it).
/usr/bin/python3 bench/cpu_pairs.py "${RUNS:-5}" du2doro "sh -c '$prepare && $du2doro_cmd'" openpyxl "$openpyxl_cmd"

sh -c "$prepare"
$du2doro_cmd
echo "== the written workbook read back by openpyxl: amount of row 2 and row 49952"
/usr/bin/python3 -c "import openpyxl; ws=openpyxl.load_workbook('$work/book.xlsx', read_only=True)['data']; print([r[0].value for r in ws.iter_rows(min_row=2, max_row=2, min_col=4, max_col=4)], [r[0].value for r in ws.iter_rows(min_row=49952, max_row=49952, min_col=4, max_col=4)])"
/usr/bin/python3 -c "import openpyxl; ws=openpyxl.load_workbook('$work/sample.xlsx', read_only=True)['data']; print([r[0].value for r in ws.iter_rows(min_row=2, max_row=2, min_col=4, max_col=4)], [r[0].value for r in ws.iter_rows(min_row=49952, max_row=49952, min_col=4, max_col=4)])"

