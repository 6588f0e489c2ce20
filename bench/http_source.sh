#!/usr/bin/env bash
# A 256 MiB file over HTTP on the loopback: zemta -source against curl.
# ZEMTA names the binary to time (scripts/bench builds a release one).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/http_source.py" "${ZEMTA:?ZEMTA must name the binary}" \
    "${BENCH_SIZE_MIB:-256}" "${BENCH_RUNS:-5}"
