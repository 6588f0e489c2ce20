#!/usr/bin/env bash
# The committed manual page must be what tools/gen_manpage makes from the
# template and the program's tables now, and groff must read it without
# a warning. Arguments: the gen_manpage binary, the source and build
# directories.
set -u
gen=$1 src=$2 build=$3
generated=$(mktemp)
trap 'rm -f "$generated"' EXIT
"$gen" "$src/doc/zemta.1.in" "$generated" || exit 1
if ! diff -u "$src/doc/zemta.1" "$generated"; then
    cat >&2 <<MSG

doc/zemta.1 is out of date: the option tables, the default keys or
doc/zemta.1.in changed since it was made (the lines marked + above are
what it should say). Regenerate it and commit it:

    cmake --build $build --target manpage

MSG
    exit 1
fi
if command -v groff >/dev/null 2>&1; then
    warnings=$(groff -man -ww -z "$src/doc/zemta.1" 2>&1)
    if [ -n "$warnings" ]; then
        echo "groff warns about doc/zemta.1:" >&2
        echo "$warnings" >&2
        exit 1
    fi
else
    echo "groff is not installed: the page was not checked for warnings" >&2
fi
exit 0
