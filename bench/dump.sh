#!/usr/bin/env bash
# The dump benchmark: large real pages formatted at 80 columns by
#   zemta -dump, w3m -dump -cols 80 and lynx -dump -width=80
# side by side. For each page and program it prints the median wall time
# over several runs and the peak memory (maximum resident set), and
# Zemta's ratios of time and memory to the faster of the two others.
#   bench/dump.sh [runs]        (default 5 runs per page and program)
# The pages come from Debian's Python and PostgreSQL documentation: one of
# about 100 KiB, one of 750 KiB, one of 2.5 MiB, and one of 20 MiB made by
# joining the pages of the Python library reference.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
zemta_install_deps python3 time w3m lynx python3-doc postgresql-doc
runs=${1:-5}

build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEMTA_TESTS=OFF \
    >/dev/null
cmake --build "$build" --target zemta -j "$(nproc)" >/dev/null

py=$(ls -d /usr/share/doc/python3*/html 2>/dev/null | head -n 1)
pg=$(ls -d /usr/share/doc/postgresql-doc-*/html 2>/dev/null | head -n 1)
if [ -z "$py" ] || [ -z "$pg" ]; then
    echo "dump benchmark: the Python and PostgreSQL documentation is missing" >&2
    exit 1
fi

work=$(mktemp -d /tmp/zemta-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"

cp "$pg/sql-select.html" "$work/sql-select.html"
cp "$py/library/os.html" "$work/os.html"
cp "$py/contents.html" "$work/contents.html"
# Whole pages, in name order, until the page holds 20 MiB.
joined="$work/joined-20M.html"
: >"$joined"
while [ "$(stat -c %s "$joined")" -lt $((20 * 1024 * 1024)) ]; do
    for f in "$py"/library/*.html; do
        cat "$f" >>"$joined"
        [ "$(stat -c %s "$joined")" -ge $((20 * 1024 * 1024)) ] && break
    done
done

python3 - "$runs" "$work/home" "$build/zemta" \
    "$work/sql-select.html" "$work/os.html" "$work/contents.html" \
    "$joined" <<'EOF'
import os, statistics, subprocess, sys, time

runs = int(sys.argv[1])
home, zemta = sys.argv[2], sys.argv[3]
pages = sys.argv[4:]
env = dict(os.environ, HOME=home)
env.pop("CONFIG_DIR", None)
programs = [
    ("zemta", lambda p: [zemta, "-dump", p]),
    ("w3m", lambda p: ["w3m", "-dump", "-cols", "80", p]),
    ("lynx", lambda p: ["lynx", "-dump", "-width=80", p]),
]

peak_file = os.path.join(home, "peak")

def measure(argv):
    """Median wall seconds and the largest peak RSS (KiB) over the runs.

    The peak comes from GNU time, whose child starts small: a child of
    this script would carry the interpreter's resident size into its
    figure across exec."""
    times, peaks = [], []
    for _ in range(runs):
        start = time.perf_counter()
        rc = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", peak_file]
                             + argv, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=env)
        times.append(time.perf_counter() - start)
        if rc != 0:
            sys.exit("%s failed with status %d" % (" ".join(argv), rc))
        with open(peak_file) as f:
            peaks.append(int(f.read().split()[-1]))
    return statistics.median(times), max(peaks)

def size_text(n):
    return "%.1f MiB" % (n / 1048576) if n >= 1048576 else "%d KiB" % (n // 1024)

head = "%-18s %9s" % ("page", "size")
for name, _ in programs:
    head += " | %9s %9s" % (name + " s", "MiB")
head += " | %7s %7s %s" % ("time x", "mem x", "peer")
print("dump at 80 columns: median of %d runs, peak resident memory" % runs)
print(head)
print("-" * len(head))
for page in pages:
    line = "%-18s %9s" % (os.path.basename(page), size_text(os.path.getsize(page)))
    results = {}
    for name, argv in programs:
        results[name] = measure(argv(page))
        t, m = results[name]
        line += " | %9.3f %9.1f" % (t, m / 1024)
    zt, zm = results["zemta"]
    peer = min(("w3m", "lynx"), key=lambda n: results[n][0])
    pt, pm = results[peer]
    line += " | %7.2f %7.2f %s" % (zt / pt, zm / pm, peer)
    print(line, flush=True)
print("time x, mem x: Zemta's time and memory over those of the faster "
      "peer")
EOF
