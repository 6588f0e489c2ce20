#!/usr/bin/env bash
# Compares `zemta -dump` of every page of the documentation corpus and of
# the benchmark pages between two builds of the program, byte for byte:
#   tools/compare_dumps.sh OLD-ZEMTA NEW-ZEMTA
# Prints the pages whose dumps differ; exits non-zero if any does.
set -eu
old=$1 new=$2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/zemta-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
"$root/tools/bench_pages.sh" "$work/pages"
py=$(ls -d /usr/share/doc/python3*/html 2>/dev/null | head -n 1)
pg=$(ls -d /usr/share/doc/postgresql-doc-*/html 2>/dev/null | head -n 1)
status=0 count=0
while IFS= read -r -d '' page; do
    count=$((count + 1))
    if ! cmp -s <(HOME=$work/home "$old" -dump "$page" 2>&1) \
        <(HOME=$work/home "$new" -dump "$page" 2>&1); then
        echo "differs: $page"
        status=1
    fi
done < <(find -L "$work/pages" "$py" "$pg" -name '*.html' -print0)
echo "$count pages compared"
exit $status
