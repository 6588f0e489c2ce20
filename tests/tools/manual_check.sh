#!/usr/bin/env bash
# The committed user's manual must be what tools/gen_manpage -html makes
# from its template and the program's tables now, and every link inside
# it must lead to an id the page has. Arguments: the gen_manpage binary,
# the source and build directories.
set -u
gen=$1 src=$2 build=$3
manual=$src/doc/manual.html
generated=$(mktemp)
trap 'rm -f "$generated"' EXIT
"$gen" -html "$src/doc/manual.html.in" "$generated" || exit 1
if ! diff -u "$manual" "$generated"; then
    cat >&2 <<MSG

doc/manual.html is out of date: the option tables, the default keys or
doc/manual.html.in changed since it was made (the lines marked + above
are what it should say). Regenerate it and commit it:

    cmake --build $build --target manpage

MSG
    exit 1
fi
status=0
ids=$(grep -o ' id="[^"]*"' "$manual" | sed 's/^ id="\(.*\)"$/\1/' | sort)
duplicates=$(uniq -d <<<"$ids")
if [ -n "$duplicates" ]; then
    echo "doc/manual.html has these ids twice:" $duplicates >&2
    status=1
fi
for target in $(grep -o 'href="#[^"]*"' "$manual" | sed 's/^href="#\(.*\)"$/\1/' | sort -u); do
    grep -qx -- "$target" <<<"$ids" ||
        { echo "doc/manual.html links to #$target, which it lacks" >&2; status=1; }
done
if grep -n '@[A-Z_]*@' "$manual" >&2; then
    echo "doc/manual.html holds a marker that was not filled in" >&2
    status=1
fi
exit $status
