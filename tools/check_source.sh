#!/usr/bin/env bash
# Program code allocates only through mem_alloc/mem_realloc/mem_free, so the
# leak report sees every block. This finds the calls that bypass it. A line
# that must use the system allocator (the allocator itself, the helper
# threads) carries the marker "check-source: allow".
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1
pattern='(\bmalloc\(|\bcalloc\(|\brealloc\(|[^_a-z]free\(|\bnew [A-Za-z_]|\bdelete[ []|\bstrdup\(|std::(string|vector|map|unordered_map|list|deque|set|make_unique|make_shared|shared_ptr|unique_ptr)\b)'
dirs="core config net document terminal ui viewer"
files=$(for d in $dirs; do echo "$d/*.cpp"; echo "$d/*.h"; done)
# shellcheck disable=SC2086
hits=$(git ls-files -co --exclude-standard -- $files |
    xargs -r grep -n -E "$pattern" /dev/null |
    grep -v 'check-source: allow' |
    grep -v -E ':[0-9]+:\s*//')
if [ -n "$hits" ]; then
    echo "check_source: calls that bypass the allocator:" >&2
    echo "$hits" >&2
    exit 1
fi
exit 0
