#!/usr/bin/env bash
# Builds the benchmark pages from Debian's Python and PostgreSQL
# documentation into the directory given:
#   tools/bench_pages.sh DIR
# index.html      a small index page (about 12 KiB)
# unittest.html   a one-page manual (about 370 KiB)
# list-4M.html    a list page of about 4 MiB (the Python index and contents)
# tables-4M.html  about 3.8 MiB of PostgreSQL pages that hold tables
# joined-20M.html list and table pages joined until 20 MB
set -eu
dir=$1
py=$(ls -d /usr/share/doc/python3*/html 2>/dev/null | head -n 1)
pg=$(ls -d /usr/share/doc/postgresql-doc-*/html 2>/dev/null | head -n 1)
if [ -z "$py" ] || [ -z "$pg" ]; then
    echo "bench pages: the Python and PostgreSQL documentation is missing" >&2
    exit 1
fi
mkdir -p "$dir"
size() { stat -c %s "$1"; }
cp "$pg/index.html" "$dir/index.html"
cp "$py/library/unittest.html" "$dir/unittest.html"
cat "$py/genindex-all.html" "$py/contents.html" >"$dir/list-4M.html"
# Pages with tables, the most tables first, until the page holds 3.8 MiB.
tables="$dir/tables-4M.html"
: >"$tables"
for f in $(grep -c '<table' "$pg"/*.html | sort -t: -k2,2nr -k1,1 |
    awk -F: '$2 > 0 { print $1 }'); do
    cat "$f" >>"$tables"
    [ "$(size "$tables")" -ge $((3800 * 1024)) ] && break
done
joined="$dir/joined-20M.html"
: >"$joined"
while [ "$(size "$joined")" -lt $((20 * 1000 * 1000)) ]; do
    for f in "$dir/list-4M.html" "$tables"; do
        cat "$f" >>"$joined"
        [ "$(size "$joined")" -ge $((20 * 1000 * 1000)) ] && break
    done
done
