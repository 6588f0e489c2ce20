#!/usr/bin/env bash
# `cmake --install` with a prefix puts the program, its manual page, the
# README and the user's manual in place, and the installed program runs.
# Arguments: the cmake binary, the source and build directories.
set -u
cmake=$1 src=$2 build=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || exit 1
status=0
for f in bin/zemta share/man/man1/zemta.1 share/doc/zemta/README.md \
    share/doc/zemta/manual.html; do
    if [ ! -f "$prefix/$f" ]; then
        echo "not installed: $f" >&2
        status=1
    fi
done
[ -x "$prefix/bin/zemta" ] || { echo "bin/zemta is not executable" >&2; status=1; }
cmp -s "$src/doc/zemta.1" "$prefix/share/man/man1/zemta.1" ||
    { echo "the installed manual page differs from doc/zemta.1" >&2; status=1; }
cmp -s "$src/doc/manual.html" "$prefix/share/doc/zemta/manual.html" ||
    { echo "the installed user's manual differs from doc/manual.html" >&2; status=1; }
version=$("$prefix/bin/zemta" -version 2>&1)
case $version in
"Zemta "*) ;;
*) echo "the installed program does not run: $version" >&2; status=1 ;;
esac
exit $status
