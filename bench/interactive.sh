#!/usr/bin/env bash
# The interactive benchmark: zemta, w3m and lynx in a pseudo-terminal, side
# by side (see interactive.py), run by Debian's Python, which has pyte.
# ZEMTA names the binary (scripts/bench builds a release one); the first
# argument is the number of runs (default 5).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
zemta_install_deps python3 python3-pyte w3m lynx
exec /usr/bin/python3 "$root/bench/interactive.py" "${ZEMTA:?ZEMTA must name the binary}" \
    "${1:-5}"
