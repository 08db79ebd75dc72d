"""Where the Windows product's time goes under Wine: build-windows/stowline-setup.exe (i686)
in a WoW64 prefix, timed from outside phase by phase, against peers built here for i686
and run in the same prefix on the same loopback service:
  - wine_fetch (bench/wine_fetch.c), the same static libcurl with its defaults, for the
    download;
  - wine_verify (bench/wine_verify.c), one WinVerifyTrust with the product's flags, for
    the signature check;
  - wine_noop (bench/wine_noop.c), a program that only starts and ends, for Wine's own
    start; with --window it makes a window (Wine's desktop starts), with --show it also
    shows and hides it, as the product's progress window is.
The product fetches its manifest, downloads a signed PE of --installer-mib MiB under its
progress window, checks it and hands it to the shell; it runs too with a manifest that
pins the installer by its SHA-256 (a second pass over the file) and with one that names
no installer. The service notes when each request arrives and when the last installer
byte is sent; inotify notes what happens to the files in the Downloads folder. Every round runs each program once with the prefix's Wine server
stopped ("cold": Wine starts its server and its system processes, as in every test's fresh
prefix) and once with a server kept running and its desktop up ("warm"), in turns.

    python3 bench/wine_time.py [--windows-build DIR] [--rounds N] [--installer-mib M]

Without DISPLAY it runs under an Xvfb of its own (scripts/xvfb.sh). Where the Windows
build, the i686 compiler or Wine's 32-bit half is missing it says "skipped: ..." and
exits 0. The table goes to stdout and BUILD/wine-time.md, every run to
BUILD/wine-time-runs.csv (BUILD: --out, build-bench by default)."""

import argparse
import ctypes
import datetime
import glob
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

from bench import median, paired_ratio, write_large_pe, write_runs
from stowline_testing import localservice, wine
from stowline_testing.localservice import MANIFEST_HOST, MANIFEST_PATH, Authority

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

MiB = 1 << 20
INSTALLER_PATH = "/dl/stowinstaller.exe"
INSTALLER_URL = "http://" + MANIFEST_HOST + INSTALLER_PATH
INSTALLER_NAME = "stowinstaller.exe"
RECEIVE_BUFFER = 100 * 1024  # the product's (download/download.cpp)
FETCH_SIZED = "wine_fetch, 100 KiB buffer"
PRODUCT = "stowline-setup"
PRODUCT_PINNED = "stowline-setup, manifest with Sha256"
PRODUCT_MANIFEST_ONLY = "stowline-setup, manifest only"
COMPILER = "i686-w64-mingw32-gcc-posix"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# inotify event bits
IN_ACCESS, IN_MODIFY, IN_CLOSE_WRITE, IN_CLOSE_NOWRITE = 0x1, 0x2, 0x8, 0x10
IN_OPEN, IN_MOVED_TO, IN_CREATE = 0x20, 0x80, 0x100
EVENT_NAMES = {IN_ACCESS: "read", IN_MODIFY: "write", IN_CLOSE_WRITE: "close-write",
               IN_CLOSE_NOWRITE: "close", IN_OPEN: "open", IN_MOVED_TO: "renamed-to",
               IN_CREATE: "created"}


def seconds(t0, t1):
    return (t1 - t0) / 1e9


# --- what happens outside the programs --------------------------------------------------

class FolderWatch:
    """The opens, closes, reads, writes and renames in one folder with their times, from
    inotify: seen from outside without slowing the programs down. Runs of the same kind
    of event on one file are kept as their first and last time."""

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        mask = sum(EVENT_NAMES)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, folder.encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify on " + folder)
        self.lock = threading.Lock()
        self.events = []  # [kind, name, first ns, last ns, count]
        self.closing = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        import select
        while not self.closing.is_set():
            if not select.select([self.fd], [], [], 0.1)[0]:
                continue
            now = time.monotonic_ns()
            try:
                data = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                continue
            offset = 0
            while offset + 16 <= len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                offset += 16 + length
                self._note(mask, name, now)

    def _note(self, mask, name, now):
        for bit, kind in EVENT_NAMES.items():
            if not mask & bit:
                continue
            with self.lock:
                last = self.events[-1] if self.events else None
                if last and last[0] == kind and last[1] == name:
                    last[3] = now
                    last[4] += 1
                else:
                    self.events.append([kind, name, now, now, 1])

    def take(self):
        """The events since the last take."""
        time.sleep(0.2)  # what the kernel still holds
        with self.lock:
            events, self.events = self.events, []
        return events

    def close(self):
        self.closing.set()
        self.thread.join()
        os.close(self.fd)


class TimedService:
    """The manifest and the installer on 127.0.0.1, reached as the programs' proxy, with
    the time each request arrives and the time the installer's last byte is handed to the
    kernel. The manifest served is one of MANIFESTS: it names the installer ("plain"),
    also pins it by its SHA-256 ("digest"), or names none and carries no error text
    ("none"), so that the product ends after the manifest, showing nothing."""

    def __init__(self, installer):
        self.times = {}
        digest = hashlib.sha256(installer).hexdigest()
        self.manifests = {
            "plain": localservice.manifest(INSTALLER_URL, "Bench"),
            "digest": localservice.manifest(INSTALLER_URL, "Bench", sha256=digest),
            "none": localservice.manifest("nothing", "Bench"),
        }
        self.serving = "plain"

        def manifest(handler, service):
            self.times["manifest"] = time.monotonic_ns()
            localservice.send(handler, 200, self.manifests[self.serving], "text/xml")

        def body(handler, service):
            self.times["installer"] = time.monotonic_ns()
            localservice.send(handler, 200, installer)
            handler.wfile.flush()
            self.times["sent"] = time.monotonic_ns()

        self.service = localservice.Service({MANIFEST_PATH: manifest, INSTALLER_PATH: body})
        self.proxy = "http://127.0.0.1:%d" % self.service.port

    def take(self):
        times, self.times = self.times, {}
        return times

    def close(self):
        self.service.close()


def installer_file_times(events, t0, passes=("check",)):
    """From the Downloads folder's events: when the installer took its final name (the
    product renames its finished download into place); when each of passes (the reads of
    the whole file after the download, in their order) opened and closed it, each an open
    after the last writer closed it and the next close; and when it was opened next, by
    the shell that starts it."""
    times = {}
    # In event order: events read together share their time.
    written = max((i for i, (kind, name, _, _, _) in enumerate(events)
                   if name == INSTALLER_NAME and kind == "close-write"), default=-1)
    waiting = list(passes)
    opened = None
    for i, (kind, name, first, _, _) in enumerate(events):
        if name != INSTALLER_NAME:
            continue
        if kind == "renamed-to":
            times.setdefault("complete", seconds(t0, first))
        elif kind == "open" and i > written and opened is None:
            opened = waiting[0] + "_opened" if waiting else "launched"
            times.setdefault(opened, seconds(t0, first))
        elif kind == "close" and opened and opened != "launched":
            times[waiting.pop(0) + "_closed"] = seconds(t0, first)
            opened = None
    return times


def prefix_processes(prefix, pids=None):
    """{pid: (command, CPU seconds)} of the processes of one Wine prefix, the server too
    (among pids, or all)."""
    found = {}
    marker = ("WINEPREFIX=" + prefix.path).encode()
    for entry in map(str, pids) if pids else os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/stat" % entry) as f:
                head, fields = f.read().rsplit(")", 1)
            fields = fields.split()
            found[int(entry)] = (head.split("(", 1)[1],
                                 (int(fields[11]) + int(fields[12])) / CLOCK_TICKS)
        except (OSError, IndexError, ValueError):
            continue
    return found


def process_cpu(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    except (OSError, IndexError, ValueError):
        return None


# --- one run -----------------------------------------------------------------------------

class Skip(Exception):
    """This machine cannot run the benchmark; the reason is printed, nothing fails."""


class Bench:
    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        self.runs = []

    def start(self):
        os.makedirs(self.out, exist_ok=True)
        self.folder = tempfile.mkdtemp(prefix="stowline-wine-time-")
        self.peers = build_peers(self.args, os.path.join(self.out, "wine-peers"))
        # The installer: a signed PE, trusted in the prefix through our test root.
        authority = Authority(os.path.join(self.folder, "ca"), "Stowline Wine Bench")
        unsigned = os.path.join(self.folder, "unsigned.exe")
        write_large_pe(unsigned, self.args.installer_mib * MiB)
        with open(unsigned, "r+b") as f:
            # The shell starts it: its entry point, the section's first byte, returns.
            f.seek(len(localservice.pe_headers(0)))
            f.write(b"\xc3")
        with open(unsigned, "rb") as f:
            installer = authority.sign(f.read(), "installer.exe")
        os.remove(unsigned)
        root_der = os.path.join(self.folder, "root.der")
        subprocess.run(["openssl", "x509", "-in", authority.root_pem, "-outform", "DER",
                        "-out", root_der], check=True, capture_output=True)
        self.prefix = wine.Prefix()
        if not os.path.isdir(os.path.join(self.prefix.path, "drive_c", "windows", "syswow64")):
            raise Skip("the Wine prefix has no 32-bit half (made before wine32 was "
                       "installed?): " + wine.template())
        trusted = self.prefix.run([self.args.trust_root, wine.windows_path(root_der)],
                                  capture_output=True, text=True)
        self.prefix.stop()
        if trusted.returncode != 0:
            raise SystemExit("cannot trust the test root in the prefix: " + trusted.stderr)
        os.makedirs(self.prefix.downloads, exist_ok=True)
        self.installer_file = os.path.join(self.prefix.downloads, INSTALLER_NAME)
        self.service = TimedService(installer)
        self.watch = FolderWatch(self.prefix.downloads)

    def stop(self):
        if getattr(self, "watch", None):
            self.watch.close()
        if getattr(self, "service", None):
            self.service.close()
        if getattr(self, "prefix", None):
            self.prefix.remove()
        if getattr(self, "folder", None):
            shutil.rmtree(self.folder, ignore_errors=True)

    def clear_downloads(self):
        for name in os.listdir(self.prefix.downloads):
            os.remove(os.path.join(self.prefix.downloads, name))
        # The last run's writes go to disk now, not during the next run.
        os.sync()
        self.watch.take()

    def set_mode(self, mode):
        """cold: no Wine server runs before each run; warm: one is kept running, with
        Wine's desktop and services up."""
        self.prefix.stop()
        if mode == "warm":
            with open(os.devnull, "wb") as nothing:
                subprocess.run([wine.WINESERVER, "-p"], env=self.prefix.environment(),
                               stdout=nothing, stderr=nothing, check=True)
            self.timed("warm-up", [self.peers["noop"], "--window"], "warm-up", 0)

    def timed(self, tool, args, mode, round_number, passes=("check",)):
        """Runs one program in the prefix to its end; returns the times (seconds from its
        start) of its requests, of the last installer byte sent, of the installer taking
        its name and of its end, with the CPU of its own process and of Wine's others."""
        if mode == "cold":
            self.prefix.stop()
        self.service.take()
        self.watch.take()
        before = prefix_processes(self.prefix)
        load = os.getloadavg()[0]
        program = os.path.basename(args[0]).lower()
        output = os.path.join(self.folder, "output.txt")
        with open(output, "wb") as out:
            t0 = time.monotonic_ns()
            process = self.prefix.popen(args, {"http_proxy": self.service.proxy,
                                               "no_proxy": ""}, stdout=out, stderr=out)
            # wine64 runs a 32-bit program as a process of its own, started by start.exe
            # in the process it was given; its CPU is read while it lives.
            ended = []
            waiter = threading.Thread(target=lambda: ended.append(
                (os.wait4(process.pid, 0), time.monotonic_ns())))
            waiter.start()
            own, own_cpu = None, 0.0
            deadline = time.monotonic() + self.args.timeout
            while waiter.is_alive() and time.monotonic() < deadline:
                if own is None:
                    own = self.find_program(program, process.pid)
                elif process_cpu(own) is not None:
                    own_cpu = process_cpu(own)
                waiter.join(0.05)
            if waiter.is_alive():
                process.kill()
                waiter.join()
                raise SystemExit("%s did not end within %d s" % (tool, self.args.timeout))
        (_, status, usage), end = ended[0]
        process.returncode = os.waitstatus_to_exitcode(status)
        after = prefix_processes(self.prefix)
        others = usage.ru_utime + usage.ru_stime + sum(
            cpu - (before[pid][1] if pid in before else 0)
            for pid, (name, cpu) in after.items() if pid != own)
        with open(output, errors="replace") as f:
            printed = f.read()
        times = {name: seconds(t0, t) for name, t in self.service.take().items()}
        files = self.watch.take()
        times.update(installer_file_times(files, t0, passes))
        times["end"] = seconds(t0, end)
        run = dict(tool=tool, mode=mode, round=round_number, load=load,
                   status=process.returncode,
                   cpu_s=round(own_cpu, 3), wine_cpu_s=round(others, 3), **{
                       k + "_s": round(v, 4) for k, v in times.items()})
        if "seconds=" in printed:
            run["call_s"] = float(printed.split("seconds=")[1].split()[0])
        if self.args.trace:
            print("%s %s round %d: %s" % (mode, tool, round_number, sorted(
                times.items(), key=lambda kv: kv[1])))
            for kind, name, first, last, count in files:
                print("    %7.3f-%7.3f %-11s x%-5d %s" % (
                    seconds(t0, first), seconds(t0, last), kind, count, name))
        if tool != "warm-up":
            self.runs.append(run)
        return run

    def find_program(self, program, launcher):
        """The process of the prefix that runs program (a Windows path in its command
        line), other than the launcher."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == launcher:
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    command = f.read().split(b"\0")[0].decode(errors="replace").lower()
            except OSError:
                continue
            if command.endswith("\\" + program) and int(entry) in prefix_processes(
                    self.prefix, [int(entry)]):
                return int(entry)
        return None

    # --- the programs ---------------------------------------------------------------

    def run_product(self, tool, manifest, mode, round_number, passes=(), needed="end_s"):
        """The product against one of the service's manifests; it must end with status
        255 and the run must have needed (a time)."""
        self.clear_downloads()
        self.service.serving = manifest
        try:
            run = self.timed(tool, [self.args.product], mode, round_number, passes)
        finally:
            self.service.serving = "plain"
        if run["status"] != 255 or needed not in run:
            raise SystemExit("%s: exit status %d, no %s" % (tool, run["status"], needed))

    def product(self, mode, round_number):
        self.run_product(PRODUCT, "plain", mode, round_number, ("check",), "launched_s")

    def product_pinned(self, mode, round_number):
        self.run_product(PRODUCT_PINNED, "digest", mode, round_number, ("digest", "check"),
                         "launched_s")

    def product_manifest_only(self, mode, round_number):
        self.run_product(PRODUCT_MANIFEST_ONLY, "none", mode, round_number,
                         needed="manifest_s")

    def fetch_and_verify(self, mode, round_number):
        """The download with libcurl's defaults, then the check of what it wrote."""
        self.clear_downloads()
        target = wine.windows_path(self.installer_file)
        fetched = self.timed("wine_fetch", [self.peers["fetch"], INSTALLER_URL, target],
                             mode, round_number)
        verified = self.timed("wine_verify", [self.peers["verify"], target], mode,
                              round_number)
        if fetched["status"] != 0 or verified["status"] != 0:
            raise SystemExit("the peers failed: wine_fetch %d, wine_verify %d" % (
                fetched["status"], verified["status"]))

    def fetch_product_buffer(self, mode, round_number):
        self.clear_downloads()
        run = self.timed(FETCH_SIZED, [self.peers["fetch"], INSTALLER_URL, wine.windows_path(
            self.installer_file), str(RECEIVE_BUFFER)], mode, round_number)
        if run["status"] != 0:
            raise SystemExit("%s failed with exit status %d" % (FETCH_SIZED, run["status"]))

    def noop(self, mode, round_number):
        self.timed("wine_noop", [self.peers["noop"]], mode, round_number)

    def noop_window(self, mode, round_number):
        self.timed("wine_noop --window", [self.peers["noop"], "--window"], mode, round_number)

    def noop_show(self, mode, round_number):
        self.timed("wine_noop --show", [self.peers["noop"], "--show"], mode, round_number)

    def measure(self):
        tools = (self.product, self.fetch_and_verify, self.product_manifest_only,
                 self.product_pinned,
                 self.fetch_product_buffer, self.noop, self.noop_window, self.noop_show)
        for i in range(self.args.rounds):
            modes = ("cold", "warm") if i % 2 == 0 else ("warm", "cold")
            for mode in modes:
                self.set_mode(mode)
                # Each program once, the one that goes first moving every round.
                for k in range(len(tools)):
                    tools[(i + k) % len(tools)](mode, i)
            self.prefix.stop()

    # --- the table ------------------------------------------------------------------

    def values(self, tool, mode, key, start=None):
        """Per round, key (less start) of the tool's runs in mode."""
        rows = sorted((r for r in self.runs if r["tool"] == tool and r["mode"] == mode),
                      key=lambda r: r["round"])
        return [r[key] - (r[start] if start else 0) for r in rows]

    def table(self, mode):
        def of(tool):
            return lambda key, start=None: self.values(tool, mode, key, start)

        def added(a, b):
            return [x + y for x, y in zip(a, b)]

        p, m, f = of(PRODUCT), of(PRODUCT_MANIFEST_ONLY), of("wine_fetch")
        d = of(PRODUCT_PINNED)
        s, v = of(FETCH_SIZED), of("wine_verify")
        n, w, h = of("wine_noop"), of("wine_noop --window"), of("wine_noop --show")
        download = "Installer request to last byte sent (%d MiB)" % self.args.installer_mib
        # (phase, ours, peer, theirs); a peer in brackets is a reference for another
        # thing, shown without a ratio.
        rows = [
            ("Start to first request (product: manifest; peer: installer)",
             p("manifest_s"), "wine_fetch", f("installer_s")),
            ("Trivial program, start to end", None, "wine_noop", n("end_s")),
            ("Run that only fetches the manifest, start to end", m("end_s"),
             "wine_noop --window", w("end_s")),
            ("Manifest request to installer request (manifest read, progress window "
             "opened)", p("installer_s", "manifest_s"), None, None),
            (download, p("sent_s", "installer_s"), "wine_fetch (libcurl's 16 KiB buffer)",
             f("sent_s", "installer_s")),
            (download, p("sent_s", "installer_s"), FETCH_SIZED, s("sent_s", "installer_s")),
            ("Last byte sent to installer complete (product: renamed into place; peer: "
             "ended)", p("complete_s", "sent_s"), FETCH_SIZED, s("end_s", "sent_s")),
            ("Installer complete to the check opening it", p("check_opened_s", "complete_s"),
             "(wine_verify: start to open)", v("check_opened_s")),
            ("Signature check: installer opened to closed", p("check_closed_s",
                                                              "check_opened_s"),
             "wine_verify", v("check_closed_s", "check_opened_s")),
            ("Signature check: the WinVerifyTrust calls by the peer's own clock", None,
             "wine_verify", v("call_s")),
            ("Check closed to the shell opening the installer (progress window closed)",
             p("launched_s", "check_closed_s"),
             "(wine_noop --show less --window: a shown window hidden)",
             [a - b for a, b in zip(h("end_s"), w("end_s"))]),
            ("Shell opening the installer to the end (installer started, exit)",
             p("end_s", "launched_s"), "(wine_verify: check closed to end)",
             v("end_s", "check_closed_s")),
            ("Whole run", p("end_s"), "wine_fetch + wine_verify", added(f("end_s"),
                                                                      v("end_s"))),
            ("Manifest with Sha256: the product's digest pass, installer opened to closed",
             d("digest_closed_s", "digest_opened_s"), "its signature check, same runs",
             d("check_closed_s", "check_opened_s")),
            ("Manifest with Sha256: whole run", d("end_s"), "stowline-setup without it",
             p("end_s")),
            ("CPU of the program's own process", p("cpu_s"), "wine_fetch + wine_verify",
             added(f("cpu_s"), v("cpu_s"))),
            ("CPU of Wine's other processes (server, start.exe, desktop, services)",
             p("wine_cpu_s"), "wine_fetch + wine_verify",
             added(f("wine_cpu_s"), v("wine_cpu_s"))),
        ]
        lines = ["| Phase (%s) | stowline-setup | Peer | Peer's | Ratio |" % mode,
                 "|---|---|---|---|---|"]
        for label, ours, peer, theirs in rows:
            compared = ours and theirs and not peer.startswith("(")
            lines.append("| %s | %s | %s | %s | %s |" % (
                label, spread(ours), peer or "", spread(theirs),
                "%.2f x" % paired_ratio(ours, theirs) if compared else ""))
        return lines

    def report(self, elapsed):
        loads = [r["load"] for r in self.runs]
        lines = [
            "Measured %s on %d cores; %d rounds, each program once per round and mode, in "
            "turns; figures are medians in seconds with the range in brackets, ratios the "
            "median of the per-round ratios. The machine's load average (1 minute) at the "
            "runs' starts: median %.1f, %.1f-%.1f. Run time %.0f s." % (
                datetime.date.today().isoformat(), os.cpu_count(), self.args.rounds,
                median(loads), min(loads), max(loads), elapsed),
            ""]
        for mode in ("cold", "warm"):
            lines += self.table(mode) + [""]
        text = "\n".join(lines)
        print(text)
        with open(os.path.join(self.out, "wine-time.md"), "w") as f:
            f.write(text)
        write_runs(os.path.join(self.out, "wine-time-runs.csv"), self.runs)


def spread(values):
    if not values:
        return ""
    return "%.2f (%.2f-%.2f)" % (median(values), min(values), max(values))


# --- set-up ------------------------------------------------------------------------------

def i686_dependencies(windows_build):
    """The folder of the static i686 libcurl the product was linked with."""
    deps_env = os.path.join(windows_build, "deps.env")
    if os.path.exists(deps_env):
        with open(deps_env) as f:
            for line in f:
                if line.startswith("STOWLINE_WINDOWS_DEPS_I686="):
                    return line.split("=", 1)[1].strip()
    found = sorted(glob.glob(os.path.join(wine.CACHE, "i686-*", "lib", "libcurl.a")))
    return os.path.dirname(os.path.dirname(found[-1])) if found else None


def build_peers(args, folder):
    """The peers, built for i686 with MinGW-w64 (a second or two each)."""
    os.makedirs(folder, exist_ok=True)
    deps = args.deps
    peers = {
        "fetch": ["-DCURL_STATICLIB", "-I" + os.path.join(deps, "include"), "wine_fetch.c",
                  "-L" + os.path.join(deps, "lib"), "-lcurl", "-lbcrypt", "-lcrypt32",
                  "-lws2_32"],
        "verify": ["-municode", "wine_verify.c", "-lwintrust"],
        "noop": ["wine_noop.c"],
    }
    built = {}
    for name, options in peers.items():
        built[name] = os.path.join(folder, "wine_%s.exe" % name)
        subprocess.run([COMPILER, "-O2", "-mwindows", "-static", "-o", built[name]] + options,
                       cwd=HERE, check=True)
    return built


def missing(args):
    """Why this machine cannot run the benchmark, or None."""
    for what, path in (("the product", args.product), ("trust_root.exe", args.trust_root)):
        if not os.path.isfile(path):
            return "%s is not built: %s (bash scripts/build-windows.sh)" % (what, path)
    if not args.deps or not os.path.isfile(os.path.join(args.deps, "lib", "libcurl.a")):
        return "no static i686 libcurl under %s" % args.deps
    if not shutil.which(COMPILER):
        return COMPILER + " is not installed"
    return wine.cannot_run_32_bit()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--windows-build", default=os.path.join(ROOT, "build-windows"),
                        help="scripts/build-windows.sh's folder (default: build-windows)")
    parser.add_argument("--out", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--installer-mib", type=int, default=256)
    parser.add_argument("--timeout", type=int, default=300, help="seconds a run may take")
    parser.add_argument("--trace", action="store_true",
                        help="print every run's times and file events")
    args = parser.parse_args()
    build = os.path.abspath(args.windows_build)
    args.product = os.path.join(build, "stowline-setup.exe")
    args.trust_root = os.path.join(build, "x86_64", "tests", "windows", "trust_root.exe")
    args.deps = i686_dependencies(build)
    reason = missing(args)
    if reason:
        print("skipped: " + reason)
        return 0
    if not os.environ.get("DISPLAY"):
        # The progress window needs a display; scripts/xvfb.sh stops its server on exit.
        return subprocess.run(["bash", "-c", 'source "$0" && start_xvfb && "$@"',
                               os.path.join(ROOT, "scripts", "xvfb.sh"), sys.executable,
                               *sys.argv]).returncode
    started = time.monotonic()
    bench = Bench(args)
    try:
        bench.start()
        bench.measure()
    except Skip as reason:
        print("skipped: %s" % reason)
        return 0
    finally:
        bench.stop()
    bench.report(time.monotonic() - started)
    return 0


if __name__ == "__main__":
    sys.exit(main())
