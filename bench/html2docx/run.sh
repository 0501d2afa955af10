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

# Hostile inputs: time and peak memory of one run each.
/usr/bin/python3 -c "import sys; sys.stdout.write('<p>x</p>' + '<a' * 300000)" > "$work/unfinished.html"
/usr/bin/python3 -c "import sys; sys.stdout.write('<pre><code>' + 'ab\n' * 2000000 + '</code></pre>')" > "$work/pre.html"
for f in unfinished pre; do
  /usr/bin/time -f "$f: %e s, CPU %U s + %S s, peak %M KB" "$build/html2docx" "$work/$f.html" "$work/$f.docx" > /dev/null
done
