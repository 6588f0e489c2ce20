#!/usr/bin/env bash
# tools/check_layers.sh on a copy of the program's folders: the tree as it
# is passes, and each planted include must pass or fail as the layers say.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/tools/check_layers.sh"
work=$(mktemp -d /tmp/zemta-layers-XXXXXX)
trap 'rm -rf "$work"' EXIT
for d in core config net document terminal ui viewer; do
    cp -r "$root/$d" "$work/$d"
done
failures=0

# expect PASS|FAIL FILE INCLUDE-LINE: plants the line at the top of FILE,
# runs the check, and puts FILE back.
expect() {
    local want=$1 file=$2 line=$3 out status
    cp "$work/$file" "$work/$file.saved"
    { echo "$line"; cat "$work/$file.saved"; } >"$work/$file"
    out=$("$check" "$work" 2>&1)
    status=$?
    mv "$work/$file.saved" "$work/$file"
    if [ "$want" = PASS ] && [ $status -ne 0 ]; then
        echo "FAIL: $file with '$line' was refused: $out"
        failures=$((failures + 1))
    elif [ "$want" = FAIL ] && { [ $status -ne 1 ] ||
        ! grep -q "^$file:1: includes " <<<"$out"; }; then
        echo "FAIL: $file with '$line' passed or was not named: $out"
        failures=$((failures + 1))
    fi
}

if ! out=$("$check" "$work" 2>&1); then
    echo "FAIL: the unchanged tree is refused: $out"
    failures=$((failures + 1))
fi
expect FAIL net/url.cpp '#include "viewer/view.h"'
expect FAIL config/default.h '#include "terminal/terminal.h"'
expect FAIL core/alloc.cpp '  #  include "config/default.h"'
expect FAIL document/html_r.h '#include "ui/bfu.h"'
expect FAIL ui/bfu.cpp '#include "viewer/session.h"'
expect PASS core/main.cpp '#include "viewer/view.h"'
expect PASS net/url.cpp '#include "net/http.h"'
expect PASS viewer/view.cpp '#include "core/zemta.h"'
expect FAIL document/html.cpp '#include <ui/bfu.h>'
expect PASS document/html.cpp '#include <cstring>'
expect PASS terminal/kbd.cpp '// #include "viewer/view.h" is not an include'

[ $failures -eq 0 ] && echo "check_layers: all cases behave"
exit $((failures > 0))
