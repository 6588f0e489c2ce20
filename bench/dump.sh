#!/usr/bin/env bash
# The dump benchmark: large real pages formatted at 80 columns by
#   zemta -dump, w3m -dump -cols 80 and lynx -dump -width=80
# side by side. For each page and program it prints the median wall time
# over several runs and the peak memory (maximum resident set), and
# Zemta's ratios of time and memory to the faster of the two others.
#   bench/dump.sh [runs]        (default 5 runs per page and program)
# The pages (see tools/bench_pages.sh) come from Debian's Python and PostgreSQL
# documentation: a small index, a one-page manual, a 4 MiB list page, a
# 3.8 MiB page of tables and 20 MB of those two joined. After the table it
# prints the goals, each met or not: at most half the faster peer's time
# and no more memory than lynx on every page, the 20 MB page in at most 6
# times the time of the list page, and start-up (the small page) at most
# w3m's time; it exits non-zero when a goal is missed. A program that takes
# over 10 s on a page is run only once.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
zemta_install_deps python3 time w3m lynx python3-doc postgresql-doc
runs=${1:-5}

# scripts/bench names the release binary in ZEMTA; run alone, build one.
zemta=${ZEMTA:-}
if [ -z "$zemta" ]; then
    build="$root/build/bench"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEMTA_TESTS=OFF \
        >/dev/null
    cmake --build "$build" --target zemta -j "$(nproc)" >/dev/null
    zemta="$build/zemta"
fi

work=$(mktemp -d /tmp/zemta-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
"$root/tools/bench_pages.sh" "$work"

python3 - "$runs" "$work/home" "$zemta" \
    "$work/index.html" "$work/unittest.html" "$work/list-4M.html" \
    "$work/tables-4M.html" "$work/joined-20M.html" <<'EOF'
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
        if times[-1] > 10:
            break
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
table = {}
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
    table[os.path.basename(page)] = results
print("time x, mem x: Zemta's time and memory over those of the faster "
      "peer")

missed = []

def verdict(ok):
    missed.append(not ok)
    return "met" if ok else "NOT met"

print()
print("goals")
for page, results in table.items():
    zt, zm = results["zemta"]
    peer = min(("w3m", "lynx"), key=lambda n: results[n][0])
    pt = results[peer][0]
    lm = results["lynx"][1]
    print("%-18s time %.3f s <= %.3f s (half of %s): %-7s  memory %.1f MiB "
          "<= %.1f MiB (lynx): %s"
          % (page, zt, pt / 2, peer, verdict(zt <= pt / 2), zm / 1024,
             lm / 1024, verdict(zm <= lm)))
big, four = table["joined-20M.html"]["zemta"][0], table["list-4M.html"]["zemta"][0]
print("linear: 20 MB page %.3f s <= 6 x list page %.3f s = %.3f s: %s"
      % (big, four, 6 * four, verdict(big <= 6 * four)))
small = table["index.html"]
print("start-up (small page): zemta %.3f s <= w3m %.3f s: %s"
      % (small["zemta"][0], small["w3m"][0],
         verdict(small["zemta"][0] <= small["w3m"][0])))
sys.exit(1 if any(missed) else 0)
EOF
