#!/usr/bin/env python3
"""What a person feels at the keyboard: zemta, w3m and lynx each started in
a pseudo-terminal (TERM=xterm-256color, a UTF-8 locale, a fresh HOME) on
pages served over HTTP from 127.0.0.1, everything they write read, counted
and fed to a screen model (pyte). Keys are sent one at a time once the
screen has settled: no byte for 150 ms; the first of them only once the
page has come and been formatted whole (no processor time for 300 ms).

Measures, medians over the runs:
  first screen   start to the moment the top of the page is on screen (for
                 the small page: to the last byte before it settles)
  PageDown       bytes written, cells changed, key to the last byte
  scroll         bytes written per row the view moved on one scroll key
  memory         peak resident memory after opening 20 pages, each read
                 and formatted whole before the next is asked for
  quit           the quit key to the program's exit, and whether the
                 terminal is given back: the pty's modes as a new one has
                 them, and the alternate screen, mouse reports, keypad and
                 cursor-key modes left, the cursor shown

Usage: interactive.py ZEMTA [RUNS]
Prints the three programs side by side and exits non-zero when a goal is
missed.
"""
import fcntl
import os
import pty
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import struct
import tempfile
import termios
import threading
import time

import pyte

SETTLE = 0.150
TOP_MARK = "Aardvark opening words"


# The pages.

def words(i, n):
    vocab = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do "
             "eiusmod tempor incididunt ut labore et dolore magna aliqua "
             "enim minim veniam quis nostrud exercitation ullamco laboris "
             "nisi aliquip commodo consequat").split()
    return " ".join(vocab[(i * 7 + k * 3) % len(vocab)] for k in range(n))


def small_page():
    out = ["<html><head><title>Small page</title></head><body>",
           "<p>%s of the small page.</p>" % TOP_MARK]
    i = 0
    while sum(map(len, out)) < 11 * 1024:
        out.append('<p>%s <a href="/small.html#p%d">link %d</a> %s.</p>'
                   % (words(i, 12), i, i, words(i + 1, 10)))
        i += 1
    return "\n".join(out) + "</body></html>\n"


def large_page():
    out = ["<html><head><title>Large page</title></head><body>",
           "<p>%s of the large page.</p>" % TOP_MARK]
    size, i = 0, 0
    while size < 4100 * 1000:
        if i % 40 == 0:
            s = "<h2>Section %d</h2>\n<ul>" % (i // 40)
        elif i % 40 == 39:
            s = "</ul>"
        else:
            s = ('<li><a href="/small.html?%d">%s</a> %s</li>'
                 % (i, words(i, 3), words(i + 2, 9)))
        out.append(s)
        size += len(s) + 1
        i += 1
    return "\n".join(out) + "</body></html>\n"


def tables_page():
    out = ["<html><head><title>Tables page</title></head><body>",
           "<p>%s of the tables page.</p>" % TOP_MARK]
    for t in range(2500):
        rows = ["<tr><th>Name</th><th>Type</th><th>Default</th>"
                "<th>Description</th></tr>"]
        for r in range(10):
            k = t * 10 + r
            rows.append("<tr><td>col_%d</td><td>integer</td><td>%d</td>"
                        "<td>%s</td></tr>" % (k, k % 97, words(k, 12)))
        out.append("<h3>Table %d</h3>\n<table border=1>%s</table>"
                   % (t, "\n".join(rows)))
    return "\n".join(out) + "</body></html>\n"


def serve(root):
    """An HTTP server on 127.0.0.1 in a process of its own, so that sending
    a large page never holds up the reading of the terminal here."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(
        [sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
         "--directory", root, str(port)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return server, port
        except OSError:
            if time.monotonic() > end:
                server.kill()
                raise
            time.sleep(0.05)


# One program in a pseudo-terminal.

class Screen(pyte.Screen):
    # "CSI ? r" restores private modes on some terminals; the model would
    # take it for a scrolling region and fail.
    # A missing or zero bound means the screen's edge, so "CSI r" gives the
    # whole screen back; pyte reads it as a top of 0 and keeps the old
    # bottom, and every scroll after it goes wrong.
    def set_margins(self, top=None, bottom=None, *args, **kwargs):
        if kwargs.get("private"):
            return
        super().set_margins(top or 1, bottom or self.lines)

    # Next line (ESC E) goes to the start of the next line on a terminal;
    # pyte takes it for a line feed.
    def next_line(self):
        self.index()
        self.carriage_return()

class Stream(pyte.ByteStream):
    """UTF-8 as pyte reads it, but with the charset designations and the
    shifts (SO, SI) that pyte drops in UTF-8 mode: xterm and the terminals
    like it still honour them there, and a program may draw its lines with
    the VT100 graphics set."""
    escape = dict(pyte.ByteStream.escape, E="next_line")

    def feed(self, data):
        text = self.utf8_decoder.decode(data)
        self.use_utf8 = False
        pyte.Stream.feed(self, text)


# Terminal modes a full-screen program sets and must leave again, with the
# state a terminal starts in: the alternate screen (three forms), mouse
# reports (four kinds, two encodings), bracketed paste, application cursor
# keys; the cursor is shown. The keypad's application mode (ESC =, left
# with ESC >) is kept apart, as it is no CSI sequence.
PRIVATE_MODES = {47: False, 1047: False, 1049: False, 9: False, 1000: False,
                 1002: False, 1003: False, 1005: False, 1006: False,
                 1015: False, 2004: False, 1: False, 25: True}
MODE_SEQUENCE = re.compile(rb"\033(?:\[\?([0-9;]*)([hl])|([=>]))")


class Modes:
    """What the terminal was told, read from the bytes as they come (a
    sequence may be split between two reads)."""
    def __init__(self):
        self.private = dict(PRIVATE_MODES)
        self.keypad = False
        self.carry = b""

    def feed(self, data):
        data = self.carry + data
        end = 0
        for m in MODE_SEQUENCE.finditer(data):
            end = m.end()
            if m.group(3):
                self.keypad = m.group(3) == b"="
                continue
            for n in m.group(1).split(b";"):
                if n.isdigit() and int(n) in self.private:
                    self.private[int(n)] = m.group(2) == b"h"
        # An unfinished sequence at the end waits for the rest.
        tail = data[end:]
        at = tail.rfind(b"\033")
        self.carry = tail[at:] if at >= 0 and len(tail) - at < 32 else b""

    def left_set(self):
        """The modes not as a terminal starts: empty when given back."""
        left = ["?%d%s" % (n, "h" if on else "l")
                for n, on in sorted(self.private.items())
                if on != PRIVATE_MODES[n]]
        if self.keypad:
            left.append("keypad")
        return left


def terminal_mode(fd):
    """The termios of a terminal as a list to compare."""
    iflag, oflag, cflag, lflag, _, _, cc = termios.tcgetattr(fd)
    return [iflag, oflag, cflag, lflag, cc]


def new_terminal_mode():
    """The modes of a new pseudo-terminal: what each program finds, and
    must leave."""
    master, slave = os.openpty()
    try:
        return terminal_mode(slave)
    finally:
        os.close(slave)
        os.close(master)


def slave_mode(master):
    """The modes of the terminal behind master, read through its slave."""
    # TIOCGPTN: the number of the slave (Python does not name it).
    n = struct.unpack("I", fcntl.ioctl(master, 0x80045430,
                                       struct.pack("I", 0)))[0]
    fd = os.open("/dev/pts/%d" % n, os.O_RDWR | os.O_NOCTTY)
    try:
        return terminal_mode(fd)
    finally:
        os.close(fd)


class Run:
    def __init__(self, argv, cols, rows, home):
        self.cols, self.rows = cols, rows
        self.screen = Screen(cols, rows)
        self.stream = Stream(self.screen)
        self.modes = Modes()
        self.given_back = None
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "HOME": home, "TERM": "xterm-256color", "LANG": "C.UTF-8",
               "LC_ALL": "C.UTF-8"}
        self.start = time.monotonic()
        pid, fd = pty.fork()
        if pid == 0:
            fcntl.ioctl(0, termios.TIOCSWINSZ,
                        struct.pack("HHHH", rows, cols, 0, 0))
            os.chdir(home)
            try:
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        fcntl.ioctl(fd, termios.TIOCSWINSZ,
                    struct.pack("HHHH", rows, cols, 0, 0))
        self.pid, self.fd = pid, fd
        self.total = 0
        self.last_byte = self.start
        self.exited = None
        self.eof = False
        self.watch, self.seen = None, None
        # A thread reads the terminal and stamps each piece with the time it
        # came: the screen model is slow, and reading only between its
        # steps would hold the program up and date its bytes late.
        self.chunks = []
        self.cond = threading.Condition()
        threading.Thread(target=self.read_all, daemon=True).start()

    def read_all(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                data = b""
            with self.cond:
                self.chunks.append((time.monotonic(), data))
                self.cond.notify()
            if not data:
                return

    def pump(self, timeout):
        """Takes what has come, waiting up to timeout when nothing has;
        False at end of file."""
        with self.cond:
            if not self.chunks and not self.eof:
                self.cond.wait(max(timeout, 0))
            chunks, self.chunks = self.chunks, []
        for at, data in chunks:
            if not data:
                self.eof = True
                break
            self.last_byte = at
            self.total += len(data)
            self.stream.feed(data)
            self.modes.feed(data)
            if self.watch and self.seen is None and self.watch in self.text():
                self.seen = at
        return not self.eof

    def text(self):
        return "\n".join(self.screen.display)

    def wait_for(self, needle, limit=60):
        """Seconds from the start until needle is on screen."""
        end = time.monotonic() + limit
        self.watch, self.seen = needle, None
        if needle in self.text():
            self.seen = self.last_byte
        while self.seen is None:
            if time.monotonic() > end or not self.pump(0.05):
                raise RuntimeError("%r never came on screen:\n%s"
                                   % (needle, self.text()))
        self.watch = None
        return self.seen - self.start

    def settle(self, limit=60):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            left = self.last_byte + SETTLE - time.monotonic()
            if left <= 0:
                return
            if not self.pump(left):
                return

    def key(self, data):
        """Sends a key on a settled screen and returns the bytes written,
        cells changed, seconds to the last byte and the old and new
        screens."""
        self.settle()
        before = list(self.screen.display)
        count = self.total
        sent = time.monotonic()
        self.last_byte = sent
        os.write(self.fd, data)
        self.settle()
        after = list(self.screen.display)
        changed = sum(a != b for old, new in zip(before, after)
                      for a, b in zip(old, new))
        latency = max(self.last_byte - sent, 0)
        return self.total - count, changed, latency, before, after

    def peak_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def quit(self, data):
        sent = time.monotonic()
        os.write(self.fd, data)
        end = sent + 5
        while time.monotonic() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.exited = time.monotonic() - sent
                break
            self.pump(0.005)
        else:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        # What it wrote last, read to the end.
        end = time.monotonic() + 2
        while self.pump(0.05) and time.monotonic() < end:
            pass
        # The terminal as the program left it: its modes, read while the
        # master still holds it, and what the program told it to do.
        if self.exited is not None:
            problems = self.modes.left_set()
            if slave_mode(self.fd) != new_terminal_mode():
                problems.insert(0, "termios")
            self.given_back = problems
        os.close(self.fd)
        return self.exited

    def cpu_ticks(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def idle(self, quiet=0.3, limit=120):
        """Waits until the program has spent no processor time for `quiet`
        seconds with the screen settled: the page it was reading has come
        and been formatted whole, whatever it showed on the way."""
        end = time.monotonic() + limit
        ticks, since = self.cpu_ticks(), time.monotonic()
        while time.monotonic() < end:
            self.pump(0.05)
            now = time.monotonic()
            t = self.cpu_ticks()
            if t != ticks:
                ticks, since = t, now
            elif now - since >= quiet and now - self.last_byte >= SETTLE:
                return
        raise RuntimeError("the program never went idle")


# The programs and their keys.

def programs(zemta):
    # Zemta alone in its process: a run must not hand its page to another
    # instance that happens to be running.
    return {
        "zemta": dict(argv=lambda url: [zemta, "-no-connect", url], page=b"\033[6~",
                      scroll=b"\x0e", rows=2, quit=b"Q", goto=b"g",
                      clear=b"\x15", config_dir=".zemta"),
        "w3m": dict(argv=lambda url: ["w3m", url], page=b"\033[6~",
                    scroll=b"J", rows=1, quit=b"Q", goto=b"U", clear=b"\x15"),
        "lynx": dict(argv=lambda url: ["lynx", url], page=b"\033[6~",
                     scroll=b"\x0e", rows=2, quit=b"Q", goto=b"g",
                     clear=b"\x15"),
    }


def fresh_home(base, prog):
    """An empty HOME; Zemta's holds its (empty) configuration directory,
    which keeps the greeting of a first start out of what is measured."""
    home = tempfile.mkdtemp(dir=base)
    if "config_dir" in prog:
        os.mkdir(os.path.join(home, prog["config_dir"]))
    return home


def measure_page(prog, url, cols, rows, base, settle_first):
    """First screen, then a PageDown, a scroll key; one run."""
    run = Run(prog["argv"](url), cols, rows, fresh_home(base, prog))
    try:
        first = run.wait_for(TOP_MARK)
        if settle_first:
            run.settle()
            first = run.last_byte - run.start
        # The keys go to the page once it has come and been formatted
        # whole: a screen quiet for a moment may only be a program busy
        # formatting, which would take the first key late and send the
        # rest of the page with the second.
        run.idle()
        pages = [run.key(prog["page"]) for _ in range(3)]
        scroll = run.key(prog["scroll"])
        # The rows one scroll key moves, as each program documents it: the
        # model cannot always follow a terminal's own scrolling, so a
        # shift it does not see is not taken for none.
        moved = prog["rows"]
        quit_s = run.quit(prog["quit"])
    finally:
        if run.exited is None:
            try:
                os.kill(run.pid, signal.SIGKILL)
                os.waitpid(run.pid, 0)
            except OSError:
                pass
    return dict(first=first,
                given_back=run.given_back,
                page_bytes=statistics.median(p[0] for p in pages),
                page_cells=statistics.median(p[1] for p in pages),
                page_latency=statistics.median(p[2] for p in pages),
                scroll_bytes=scroll[0], scroll_rows=moved,
                quit=quit_s)


def measure_memory(prog, urls, base):
    run = Run(prog["argv"](urls[0]), 80, 25, fresh_home(base, prog))
    run.wait_for(TOP_MARK)
    for u in urls[1:]:
        run.idle()
        os.write(run.fd, prog["goto"])
        run.settle()
        os.write(run.fd, prog["clear"])
        run.settle()
        os.write(run.fd, u.encode() + b"\r")
        # The new page's number shows its title bar or heading.
        run.settle()
        run.wait_for(TOP_MARK)
    run.idle()
    peak = run.peak_kib()
    run.quit(prog["quit"])
    return peak


def main():
    # The reading thread gets its turn soon after its bytes come.
    sys.setswitchinterval(0.0005)
    zemta = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    base = tempfile.mkdtemp(prefix="zemta-interactive-")
    try:
        return bench(zemta, runs, base)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def bench(zemta, runs, base):
    root = os.path.join(base, "www")
    os.mkdir(root)
    for name, make in (("small.html", small_page), ("large.html", large_page),
                       ("tables.html", tables_page)):
        with open(os.path.join(root, name), "w") as f:
            f.write(make())
    server, port = serve(root)
    try:
        return measure_all(zemta, runs, base, root, port)
    finally:
        server.kill()
        server.wait()


def given_back_all(samples):
    """What any run left set, "" when every run gave the terminal back,
    None when one never quit."""
    left = []
    for s in samples:
        if s["given_back"] is None:
            return None
        left += [p for p in s["given_back"] if p not in left]
    return " ".join(left)


def given_back_text(results, cols, name):
    """"yes" when every run on every page gave the terminal back, else
    what was left ("never" when a run did not quit)."""
    left = []
    for page in ("small.html", "large.html", "tables.html"):
        g = results[(page, cols, name)]["given_back"]
        if g is None:
            return "never"
        left += [p for p in g.split() if p not in left]
    return " ".join(left) if left else "yes"


def measure_all(zemta, runs, base, root, port):
    url = "http://127.0.0.1:%d/" % port
    progs = programs(zemta)
    names = list(progs)
    sizes = {n: os.path.getsize(os.path.join(root, n))
             for n in ("small.html", "large.html", "tables.html")}
    print("pages: small %d B, large %d B, tables %d B (2,500 tables); "
          "median of %d runs" % (sizes["small.html"], sizes["large.html"],
                                 sizes["tables.html"], runs))

    results = {}
    for page in ("small.html", "large.html", "tables.html"):
        for cols, rows in ((80, 25), (200, 60)):
            for name in names:
                samples = [measure_page(progs[name], url + page, cols, rows,
                                        base, page == "small.html")
                           for _ in range(runs)]
                results[(page, cols, name)] = {
                    k: statistics.median(s[k] for s in samples
                                         if s[k] is not None)
                    if any(s[k] is not None for s in samples) else None
                    for k in samples[0] if k != "given_back"}
                results[(page, cols, name)]["given_back"] = \
                    given_back_all(samples)
    mem_urls = [url + ("large.html" if i % 2 else "tables.html") +
                "?%d" % i for i in range(20)]
    memory = {name: measure_memory(progs[name], mem_urls, base)
              for name in names}

    def row(label, values, fmt):
        print("%-52s" % label + "".join(
            "%12s" % (fmt % v if v is not None else "-") for v in values))

    print()
    print("%-52s" % "measure" + "".join("%12s" % n for n in names))
    print("-" * (52 + 12 * len(names)))
    R = lambda page, cols, key: [results[(page, cols, n)][key] for n in names]
    for cols, rows in ((80, 25), (200, 60)):
        size = "%dx%d" % (cols, rows)
        row("first settled screen, small page, %s (ms)" % size,
            [v * 1000 for v in R("small.html", cols, "first")], "%.0f")
        row("first screen, 4.1 MB page, %s (ms)" % size,
            [v * 1000 for v in R("large.html", cols, "first")], "%.0f")
        row("first screen, tables page, %s (ms)" % size,
            [v * 1000 for v in R("tables.html", cols, "first")], "%.0f")
        for page, label in (("large.html", "4.1 MB"), ("tables.html",
                                                        "tables")):
            row("bytes per PageDown, %s page, %s" % (label, size),
                R(page, cols, "page_bytes"), "%.0f")
            row("  cells changed", R(page, cols, "page_cells"), "%.0f")
            row("PageDown key to last byte, %s page, %s (ms)" % (label, size),
                [v * 1000 for v in R(page, cols, "page_latency")], "%.1f")
        sb = R("large.html", cols, "scroll_bytes")
        sr = R("large.html", cols, "scroll_rows")
        row("bytes per row scrolled, 4.1 MB page, %s" % size,
            [b / r if r else None for b, r in zip(sb, sr)], "%.0f")
        row("  rows moved by one scroll key", sr, "%.0f")
        row("quit key to exit, %s (ms)" % size,
            [v * 1000 if v is not None else None
             for v in R("large.html", cols, "quit")], "%.1f")
        row("terminal given back at quit, %s" % size,
            [given_back_text(results, cols, n) for n in names], "%s")
    row("peak resident memory after 20 pages (MiB)",
        [memory[n] / 1024 for n in names], "%.1f")

    missed = []

    def goal(text, ok):
        missed.append(not ok)
        print("%-8s %s" % ("met" if ok else "NOT met", text))

    def z_peer(page, cols, key, pick=min):
        z = results[(page, cols, "zemta")][key]
        p = pick(results[(page, cols, n)][key] for n in ("w3m", "lynx"))
        return z, p

    print()
    print("goals")
    for cols in (80, 200):
        z, p = z_peer("small.html", cols, "first")
        goal("small page first screen at %d columns: %.0f <= %.0f ms (half "
             "the faster peer)" % (cols, z * 1000, p * 500), z <= p / 2)
        for page in ("large.html", "tables.html"):
            z, p = z_peer(page, cols, "first")
            goal("%s first screen at %d columns: %.0f <= %.0f ms" %
                 (page, cols, z * 1000, p * 1000), z <= p)
            z, p = z_peer(page, cols, "page_bytes")
            goal("%s bytes per PageDown at %d columns: %.0f <= %.0f" %
                 (page, cols, z, p), z <= p)
            z, p = z_peer(page, cols, "page_latency")
            # The clock resolves a tenth of a millisecond at best here.
            goal("%s PageDown latency at %d columns: %.1f <= %.1f ms" %
                 (page, cols, z * 1000, p * 1000),
                 round(z * 1e4) <= round(p * 1e4))
        zs = results[("large.html", cols, "zemta")]
        ls = results[("large.html", cols, "lynx")]
        zr = zs["scroll_bytes"] / zs["scroll_rows"] if zs["scroll_rows"] \
            else float("inf")
        lr = ls["scroll_bytes"] / ls["scroll_rows"] if ls["scroll_rows"] \
            else float("inf")
        goal("bytes per row scrolled at %d columns: %.0f <= %.0f (lynx)" %
             (cols, zr, lr), zr <= lr)
        q = zs["quit"]
        goal("quit at %d columns within 100 ms: %s" %
             (cols, "%.1f ms" % (q * 1000) if q is not None else "never"),
             q is not None and q <= 0.1)
        left = given_back_text(results, cols, "zemta")
        goal("terminal given back at quit at %d columns: %s" % (cols, left),
             left == "yes")
    goal("peak memory after 20 pages: %.1f <= %.1f MiB (lynx)" %
         (memory["zemta"] / 1024, memory["lynx"] / 1024),
         memory["zemta"] <= memory["lynx"])
    return 1 if any(missed) else 0


if __name__ == "__main__":
    sys.exit(main())
