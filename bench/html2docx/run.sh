#!/bin/sh
# html2docx against pandoc on the same 1 MB HTML, whole-process times with hyperfine.
#   BUILD_DIR=build bench/html2docx/run.sh
set -e
here="$(cd "$(dirname "$0")" && pwd)"
build="${BUILD_DIR:-build}"
cd "$here/../.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/make_sample.py" "$work/sample.html"
ls -l "$work/sample.html"
hyperfine --warmup 2 --runs 10 \
  -n html2docx "$build/html2docx $work/sample.html $work/ours.docx" \
  -n pandoc "pandoc -f html -t docx -o $work/pandoc.docx $work/sample.html"
