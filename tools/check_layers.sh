#!/usr/bin/env bash
# The program's folders are layers: a file includes headers of its own
# folder and of the folders below it, never of one above, so that every
# layer can be built and tested without those above it. This prints every
# include that points up and exits non-zero if there is one.
#   tools/check_layers.sh [ROOT]    (ROOT defaults to this source tree)
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
# The layers from the bottom up; the order is written only here.
layers="core config net document terminal ui viewer"
# The start-up wires every module together, so it may include them all.
exception="core/main.cpp"
cd "$root" || exit 2
files=$(for d in $layers; do
    for f in "$d"/*.cpp "$d"/*.h "$d"/*.inc; do
        [ -f "$f" ] && echo "$f"
    done
done)
if [ -z "$files" ]; then
    echo "check_layers: no sources under $root" >&2
    exit 2
fi
# shellcheck disable=SC2086
awk -v layers="$layers" -v exception="$exception" '
BEGIN {
    n = split(layers, name, " ")
    for (i = 1; i <= n; i++)
        rank[name[i]] = i
}
FNR == 1 {
    split(FILENAME, part, "/")
    own = rank[part[1]]
}
FILENAME != exception && /^[ \t]*#[ \t]*include[ \t]*["<]/ {
    header = $0
    sub(/^[^"<]*["<]/, "", header)
    sub(/[">].*/, "", header)
    split(header, part, "/")
    if ((part[1] in rank) && rank[part[1]] > own) {
        print FILENAME ":" FNR ": includes " header ", a higher layer"
        bad = 1
    }
}
END { exit bad }' $files >&2 && exit 0
echo "check_layers: the layers from the bottom are: $layers;" \
    "a file includes only its own layer and those below ($exception" \
    "excepted)" >&2
exit 1
