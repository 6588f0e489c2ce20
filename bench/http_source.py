#!/usr/bin/env python3
"""Times `zemta -source URL > /dev/null` against `curl -s -o /dev/null URL`
for one large file served on 127.0.0.1, runs of the two alternating, and
prints the median wall times, their ratio and the peak memory of each.

Usage: http_source.py ZEMTA [SIZE_MIB] [RUNS]
"""
import hashlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

RATIO_GOAL = 1.2
MEMORY_GOAL_MIB = 64


def serve(listener, path, size):
    """Answers every GET with the whole file, sent with sendfile()."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=answer, args=(conn, path, size),
                         daemon=True).start()


def answer(conn, path, size):
    with conn:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream"
                     b"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                     % size)
        with open(path, "rb") as f:
            conn.sendfile(f)


def timed(argv, env, work):
    """Wall seconds and peak resident memory (MiB) of one run. GNU time
    measures the memory: a child forked from this process would count this
    process's memory as its own."""
    report = os.path.join(work, "time")
    start = time.monotonic()
    with open(os.devnull, "wb") as null, open(os.devnull, "rb") as nothing:
        code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", report]
                               + argv, env=env, stdin=nothing, stdout=null)
    wall = time.monotonic() - start
    if code != 0:
        sys.exit("%s failed with status %d" % (argv[0], code))
    with open(report) as f:
        return wall, int(f.read().split()[-1]) / 1024.0


def main():
    zemta = os.path.abspath(sys.argv[1])
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    curl = shutil.which("curl")
    if not curl:
        sys.exit("curl is not installed")
    work = tempfile.mkdtemp(prefix="zemta-bench-")
    try:
        path = os.path.join(work, "file")
        size = size_mib * 1048576
        digest = hashlib.sha256()
        with open(path, "wb") as f:
            block = os.urandom(1048576)
            for i in range(size_mib):
                data = bytes([i & 255]) + block[1:]
                digest.update(data)
                f.write(data)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        threading.Thread(target=serve, args=(listener, path, size),
                         daemon=True).start()
        url = "http://127.0.0.1:%d/file" % listener.getsockname()[1]
        home = os.path.join(work, "home")
        os.mkdir(home)
        env = dict(os.environ, HOME=home)
        env.pop("CONFIG_DIR", None)

        # Once untimed, to see that every byte arrives.
        check = hashlib.sha256()
        got = 0
        with subprocess.Popen([zemta, "-source", url], env=env,
                              stdout=subprocess.PIPE) as p:
            while True:
                data = p.stdout.read(1048576)
                if not data:
                    break
                got += len(data)
                check.update(data)
        if p.returncode != 0 or got != size or \
                check.digest() != digest.digest():
            sys.exit("zemta -source delivered %d bytes, not the file" % got)

        results = {"zemta": [], "curl": []}
        for _ in range(runs):
            results["zemta"].append(timed([zemta, "-source", url], env, work))
            results["curl"].append(
                timed([curl, "-s", "-o", "/dev/null", url], env, work))
        listener.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    wall = {k: statistics.median(w for w, _ in v) for k, v in results.items()}
    peak = {k: max(m for _, m in v) for k, v in results.items()}
    ratio = wall["zemta"] / wall["curl"]
    print("http_source: %d MiB from 127.0.0.1, median of %d runs each"
          % (size_mib, runs))
    print("%-8s %10s %16s" % ("", "wall (s)", "peak memory (MiB)"))
    for k in ("zemta", "curl"):
        print("%-8s %10.3f %16.1f" % (k, wall[k], peak[k]))
    ok = ratio <= RATIO_GOAL and peak["zemta"] < MEMORY_GOAL_MIB
    print("ratio zemta/curl %.2f (goal <= %.1f), zemta peak %.1f MiB "
          "(goal < %d MiB): %s"
          % (ratio, RATIO_GOAL, peak["zemta"], MEMORY_GOAL_MIB,
             "met" if ok else "MISSED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
