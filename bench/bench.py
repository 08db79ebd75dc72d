"""Measures the project's speed and memory goals against peers in one run.

Each pair runs alternately, the order flipped every round, against a local server and
files made here; medians (and for memory the largest value) are compared in the same
run, never against fixed times. Started by bench/run.sh after it has built the tools.
Where scripts/build-windows.sh has built the Windows program, the program also runs under
Wine (bench_wine). Prints a markdown table and writes it, with every single run, into the
build folder."""

import argparse
import csv
import datetime
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time

from stowline_testing import localservice, wine
from stowline_testing.localservice import MANIFEST_HOST, MANIFEST_PATH, Authority

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

MiB = 1 << 20
GiB = 1 << 30
PACED_RATE = 100e6 / 8  # 100 Mbit/s in bytes per second
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Run:
    """One finished process: wall seconds, CPU seconds, peak RSS (KiB), exit code and
    standard output."""

    def __init__(self, wall, cpu, maxrss_kib, code, output):
        self.wall, self.cpu, self.maxrss_kib, self.code, self.output = (
            wall, cpu, maxrss_kib, code, output)

    def values(self):
        """The key=value pairs that bench_download prints."""
        return {k: float(v) for k, v in (p.split("=") for p in self.output.split())}


def run(command, env, stderr_path=os.devnull, timeout=None, started=None):
    """Runs command to its end and takes its resource use from wait4. started, when
    given, is called with the monotonic time (ns) just before the process is spawned."""
    with tempfile.TemporaryFile() as out, open(stderr_path, "wb") as err:
        if started:
            started(time.monotonic_ns())
        start = time.monotonic()
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err)
        timer = threading.Timer(timeout, process.kill) if timeout else None
        if timer:
            timer.start()
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - start
        if timer:
            timer.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        return Run(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss,
                   process.returncode, out.read().decode())


def check(result, what):
    if result.code != 0:
        raise SystemExit("%s failed with exit status %d" % (what, result.code))
    return result


def process_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def alternate(rounds, *tools):
    """Runs each tool() rounds times, taking turns and moving which goes first every
    round; returns one list of results per tool."""
    results = [[] for _ in tools]
    for i in range(rounds):
        for k in range(len(tools)):
            j = (i + k) % len(tools)
            results[j].append(tools[j]())
    return results


def median(values):
    return statistics.median(values)


def paired_ratio(numerators, denominators):
    """The median of the per-round ratios: runs of one round share the machine's state
    (other load, memory, caches), so their ratio is steadier than a ratio of medians."""
    return median(a / b for a, b in zip(numerators, denominators))


def write_payload(f, size):
    """size bytes that do not compress, written fast from one random block."""
    block = os.urandom(MiB)
    while size > 0:
        f.write(block[:min(size, MiB)])
        size -= MiB


def write_large_pe(path, payload_size):
    """A well-formed PE32 GUI image with one section of payload_size bytes, streamed to
    disk (the tests' image writer builds whole images in memory)."""
    with open(path, "wb") as f:
        f.write(localservice.pe_headers(payload_size))
        write_payload(f, payload_size)
        f.write(localservice.pe_section_padding(payload_size))


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.data = os.path.join(self.build, "bench-data")
        self.files = os.path.join(self.data, "files")
        self.out = os.path.join(self.data, "out")
        self.home = os.path.join(self.data, "home")
        self.driver = os.path.join(self.build, "bench", "bench_download")
        self.rows = []     # the results table
        self.notes = []    # details printed under it
        self.runs = []     # every single run, for the CSV
        self.children = []
        for folder in (self.files, self.out, self.home):
            os.makedirs(folder, exist_ok=True)

    # --- set-up and tear-down --------------------------------------------------------

    def start(self):
        # Sources, one download at a time, the signed PE and its unsigned original.
        needed = (1124 + self.args.paced_mib + 2 * self.args.signed_mib +
                  3 * self.args.wine_mib) * MiB + GiB
        if shutil.disk_usage(self.data).free < needed:
            raise SystemExit("bench needs %.1f GiB free in %s" % (needed / GiB, self.data))
        sizes = {"100m.bin": 100 * MiB, "1g.bin": GiB, "paced.bin": self.args.paced_mib * MiB}
        for name, size in sizes.items():
            path = os.path.join(self.files, name)
            if not os.path.exists(path) or os.path.getsize(path) != size:
                with open(path, "wb") as f:
                    write_payload(f, size)
        # Written back now rather than by the kernel in the middle of the first runs.
        os.sync()
        manifest = os.path.join(self.data, "manifest.xml")
        with open(manifest, "w") as f:
            f.write('<?xml version="1.0"?>\n<Manifest><Installer>nothing</Installer>'
                    '</Manifest>\n')
        self.request_log = os.path.join(self.data, "manifest-requests.log")
        open(self.request_log, "w").close()
        server = subprocess.Popen(
            [os.path.join(self.build, "bench", "bench_server"), "--root", self.files,
             "--manifest", manifest, "--log", self.request_log, "--rate", str(PACED_RATE)],
            stdout=subprocess.PIPE, text=True)
        self.children.append(server)
        self.port = int(server.stdout.readline())
        self.start_xvfb()
        self.plain_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                          "LANG": "C.UTF-8"}
        self.gui_env = dict(self.plain_env, DISPLAY=self.display, NO_AT_BRIDGE="1",
                            XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                            XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                            XDG_DATA_HOME=os.path.join(self.home, ".local", "share"))

    def start_xvfb(self):
        number = 94
        while os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists(
                "/tmp/.X11-unix/X%d" % number):
            number += 1
        self.display = ":%d" % number
        self.xvfb = subprocess.Popen(
            ["Xvfb", self.display, "-screen", "0", "1280x1024x24", "-noreset",
             "-nolisten", "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(self.xvfb)
        for _ in range(100):
            if subprocess.run(["xdpyinfo", "-display", self.display],
                              capture_output=True).returncode == 0:
                return
            time.sleep(0.1)
        raise SystemExit("Xvfb did not start on " + self.display)

    def stop(self):
        for child in reversed(self.children):
            child.send_signal(signal.SIGTERM)
            child.wait()
        shutil.rmtree(self.data, ignore_errors=True)

    def url(self, kind, name):
        return "http://127.0.0.1:%d/%s/%s" % (self.port, kind, name)

    def record(self, benchmark, tool, result, **extra):
        self.runs.append(dict(benchmark=benchmark, tool=tool, wall_s=round(result.wall, 4),
                              cpu_s=round(result.cpu, 4), maxrss_kib=result.maxrss_kib,
                              **extra))

    # --- the pairs -------------------------------------------------------------------

    def download_pair(self, benchmark, kind, name, window, rounds, toolkit_window=False):
        """DownloadToFile (bench_download) against `curl -s -o` for one file, and with
        toolkit_window also DownloadToFile driving the toolkit's own progress dialog; all
        write to the same folder, and the file is removed after each run, outside the
        timing. Transfer times are compared: the driver times the DownloadToFile call,
        curl reports its time_total, so neither includes process or toolkit start-up."""
        url = self.url(kind, name)
        target = os.path.join(self.out, "download.bin")
        meter = os.path.join(self.data, "libcurl-meter.txt")

        def driver(option, tool):
            command = [self.driver] + ([option] if option else []) + [url, target]
            before = process_cpu_seconds(self.xvfb.pid)
            result = check(run(command, self.gui_env if option else self.plain_env,
                               stderr_path=meter), "bench_download")
            values = result.values()
            values["xvfb_cpu"] = process_cpu_seconds(self.xvfb.pid) - before
            os.remove(target)
            self.record(benchmark, tool, result, transfer_s=values["seconds"],
                        transfer_cpu_s=values["cpu"], progress_calls=values["progress_calls"],
                        xvfb_cpu_s=values["xvfb_cpu"])
            return values

        def ours():
            return driver("--window" if window else None, "DownloadToFile")

        def toolkit():
            return driver("--toolkit-window", "DownloadToFile, toolkit's dialog")

        def peer():
            result = check(run(["curl", "-s", "-o", target, "-w", "%{time_total}", url],
                               self.plain_env), "curl")
            os.remove(target)
            self.record(benchmark, "curl", result, transfer_s=float(result.output))
            return {"seconds": float(result.output), "cpu": result.cpu,
                    "maxrss_kib": result.maxrss_kib}

        if toolkit_window:
            return alternate(rounds, ours, peer, toolkit)
        return alternate(rounds, ours, peer)

    def bench_download_plain(self):
        size = GiB
        ours, peer = self.download_pair("download-1g", "files", "1g.bin", window=False,
                                        rounds=self.args.fast_rounds)
        t_ours = median(v["seconds"] for v in ours)
        t_peer = median(v["seconds"] for v in peer)
        ratio = paired_ratio([v["seconds"] for v in peer], [v["seconds"] for v in ours])
        self.rows.append((
            "Download 1 GiB, loopback, no progress function: throughput",
            "%.0f MB/s" % (size / t_ours / 1e6), "curl -s -o", "%.0f MB/s" % (size / t_peer / 1e6),
            "%.2f of curl" % ratio, ">= 0.95", ratio >= 0.95))
        self.notes.append(
            "Download 1 GiB without progress function: transfer times %.2f-%.2f s against "
            "curl's %.2f-%.2f s over %d rounds; CPU in the transfer %.2f s, curl's (whole "
            "process) %.2f s." % (
                min(v["seconds"] for v in ours), max(v["seconds"] for v in ours),
                min(v["seconds"] for v in peer), max(v["seconds"] for v in peer),
                self.args.fast_rounds, median(v["cpu"] for v in ours),
                median(v["cpu"] for v in peer)))
        self.plain_1g_rss = max(v["maxrss_kib"] for v in ours)
        self.plain_1g_cpu = median(v["cpu"] for v in ours)

    def bench_download_window_fast(self):
        ours, peer = self.download_pair("download-1g-window", "files", "1g.bin", window=True,
                                        rounds=self.args.fast_rounds)
        t_ours = median(v["seconds"] for v in ours)
        t_peer = median(v["seconds"] for v in peer)
        calls = median(v["progress_calls"] for v in ours)
        ratio = paired_ratio([v["seconds"] for v in ours], [v["seconds"] for v in peer])
        self.rows.append((
            "Download 1 GiB, loopback, progress window: time",
            "%.2f s" % t_ours, "curl -s -o", "%.2f s" % t_peer,
            "%.2f x curl's time" % ratio, "<= 1.05", ratio <= 1.05))
        self.notes.append(
            "Download 1 GiB with the progress window: %d progress calls (median); the CPU "
            "above the download without a window is %.2f ms per call; Xvfb used %.2f s of CPU."
            % (calls, (median(v["cpu"] for v in ours) - self.plain_1g_cpu) / calls * 1e3,
               median(v["xvfb_cpu"] for v in ours)))
        self.window_1g_rss = max(v["maxrss_kib"] for v in ours)

    def bench_download_window_paced(self):
        size = self.args.paced_mib * MiB
        ours, peer, toolkit = self.download_pair(
            "download-paced-window", "paced", "paced.bin", window=True,
            rounds=self.args.paced_rounds, toolkit_window=True)
        t_ours = median(v["seconds"] for v in ours)
        t_peer = median(v["seconds"] for v in peer)
        ratio = paired_ratio([v["seconds"] for v in ours], [v["seconds"] for v in peer])
        label = "%d MiB paced to 100 Mbit/s, progress window" % self.args.paced_mib
        self.rows.append(("Download %s: wall time" % label, "%.2f s" % t_ours, "curl -s -o",
                          "%.2f s" % t_peer, "%.3f x curl's time" % ratio, "<= 1.05",
                          ratio <= 1.05))
        per_gib = GiB / size
        cpu_ours = median(v["cpu"] for v in ours) * per_gib
        cpu_peer = median(v["cpu"] for v in peer) * per_gib
        cpu_ratio = paired_ratio([v["cpu"] for v in ours], [v["cpu"] for v in peer])
        self.rows.append(("Download %s: CPU per GiB" % label, "%.2f s" % cpu_ours,
                          "curl -s -o", "%.2f s" % cpu_peer,
                          "%.1f x curl's CPU" % cpu_ratio, "<= 2", cpu_ratio <= 2))
        x_ours = median(v["xvfb_cpu"] for v in ours) * per_gib
        x_toolkit = median(v["xvfb_cpu"] for v in toolkit) * per_gib
        x_ratio = paired_ratio([v["xvfb_cpu"] for v in ours],
                               [v["xvfb_cpu"] for v in toolkit])
        self.rows.append(("Download %s: X server's CPU per GiB" % label, "%.2f s" % x_ours,
                          "toolkit's progress dialog", "%.2f s" % x_toolkit,
                          "%.2f x" % x_ratio, "<= 0.25", x_ratio <= 0.25))
        self.notes.append(
            "Paced download with the progress window: %d progress calls (median). Our CPU "
            "is the DownloadToFile call's; curl's is its whole process. The toolkit's own "
            "progress dialog, which redraws on every update, used %.2f s of CPU per GiB in "
            "the same runs (%.1f x curl's)." % (
                median(v["progress_calls"] for v in ours),
                median(v["cpu"] for v in toolkit) * per_gib,
                paired_ratio([v["cpu"] for v in toolkit], [v["cpu"] for v in peer])))

    def bench_window_open(self):
        """From opening the progress window to its first paint, for a 64 KiB product
        name (the most a manifest can carry) against the built-in name."""
        def opening(name_bytes):
            def measure():
                result = check(run([self.driver, "--open", str(name_bytes)], self.gui_env),
                               "bench_download --open")
                self.record("window-open-%d" % name_bytes, "OpenProgressDialog", result)
                return result.values()["seconds"]
            return measure

        long_name, short_name = alternate(self.args.rounds, opening(64 * 1024), opening(15))
        ratio = paired_ratio(long_name, short_name)
        self.rows.append(("Progress window, 64 KiB product name: open to first paint",
                          "%.0f ms" % (median(long_name) * 1e3), "same, built-in name",
                          "%.0f ms" % (median(short_name) * 1e3), "%.2f x" % ratio,
                          "<= 1.5", ratio <= 1.5))

    def bench_memory(self):
        """Peak resident memory at 100 MiB against the 1 GiB runs above."""
        target = os.path.join(self.out, "download.bin")
        for window, large in ((False, self.plain_1g_rss), (True, self.window_1g_rss)):
            small = []
            for _ in range(self.args.rounds):
                command = [self.driver] + (["--window"] if window else []) + [
                    self.url("files", "100m.bin"), target]
                result = check(run(command, self.gui_env if window else self.plain_env),
                               "bench_download")
                os.remove(target)
                self.record("memory-100m" + ("-window" if window else ""), "DownloadToFile",
                            result)
                small.append(result.values()["maxrss_kib"])
            growth = (large - max(small)) / 1024
            self.rows.append((
                "Peak RSS of the download, %s: 1 GiB against 100 MiB"
                % ("progress window" if window else "no progress function"),
                "%.1f MiB" % (large / 1024), "same, 100 MiB", "%.1f MiB" % (max(small) / 1024),
                "%+.1f MiB" % growth, "< +2 MiB", growth < 2))

    def bench_signature(self):
        authority = Authority(os.path.join(self.data, "ca"), "Stowline Bench")
        unsigned = os.path.join(self.data, "unsigned.exe")
        signed = os.path.join(self.data, "signed.exe")
        write_large_pe(unsigned, self.args.signed_mib * MiB)
        check(run(["osslsigncode", "sign", "-certs", authority.signer_pem, "-key",
                   authority.signer_key, "-h", "sha256", "-n", "Stowline Installer",
                   "-in", unsigned, "-out", signed], self.plain_env), "osslsigncode sign")
        os.remove(unsigned)
        os.sync()
        trust = dict(self.plain_env, SSL_CERT_FILE=authority.root_pem)
        digest = hashlib.sha256()
        with open(signed, "rb") as f:
            for block in iter(lambda: f.read(MiB), b""):
                digest.update(block)
        os.sync()
        tools = {
            "installer digest": [os.path.join(self.build, "bench", "bench_digest"), signed,
                                 digest.hexdigest()],
            "verify-signature": [os.path.join(self.build, "sigcheck", "verify-signature"),
                                 signed],
            "openssl dgst -sha256": ["openssl", "dgst", "-sha256", signed],
            "osslsigncode verify": ["osslsigncode", "verify", "-CAfile", authority.root_pem,
                                    "-in", signed],
        }
        results = {name: [] for name in tools}
        for i in range(self.args.rounds):
            order = list(tools) if i % 2 == 0 else list(reversed(tools))
            for name in order:
                result = check(run(tools[name], trust), name)
                self.record("signature", name, result)
                results[name].append(result)
        walls = {name: [r.wall for r in runs] for name, runs in results.items()}
        ours = median(walls["verify-signature"])
        label = "Signature check, %d MiB signed PE" % self.args.signed_mib
        for peer, goal, limit in (("openssl dgst -sha256", "<= 1.2", 1.2),
                                  ("osslsigncode verify", "< 1", 1.0)):
            t_peer = median(walls[peer])
            ratio = paired_ratio(walls["verify-signature"], walls[peer])
            self.rows.append(("%s: time" % label, "%.2f s" % ours, peer, "%.2f s" % t_peer,
                              "%.2f x" % ratio, goal,
                              ratio <= limit if limit > 1 else ratio < limit))
        # The manifest's pinned digest is checked first, in a pass of its own over the file.
        ratio = paired_ratio(walls["installer digest"], walls["verify-signature"])
        self.rows.append(("Installer digest, %d MiB: time" % self.args.signed_mib,
                          "%.2f s" % median(walls["installer digest"]), "verify-signature",
                          "%.2f s" % ours, "%.2f x" % ratio, "< 1", ratio < 1))
        rss = {name: max(r.maxrss_kib for r in runs) / 1024 for name, runs in results.items()}
        self.rows.append(("%s: peak RSS" % label, "%.1f MiB" % rss["verify-signature"],
                          "osslsigncode verify", "%.1f MiB" % rss["osslsigncode verify"],
                          "", "< 32 MiB", rss["verify-signature"] < 32))
        os.remove(signed)

    def bench_startup(self):
        """Process start to the manifest request at the service, for the program and, as
        the floor of what any process needs, for curl asking the same address."""
        env = dict(self.gui_env, http_proxy="http://127.0.0.1:%d" % self.port, no_proxy="")
        address = "http://%s%s" % (MANIFEST_HOST, MANIFEST_PATH)
        program = os.path.join(self.build, "app", "stowline-setup")

        def measure(command, name):
            spawned = []
            with open(self.request_log) as f:
                seen = len(f.readlines())
            result = run(command, env, timeout=60, started=spawned.append)
            with open(self.request_log) as f:
                arrivals = f.readlines()[seen:]
            if len(arrivals) != 1:
                raise SystemExit("%s made %d manifest requests" % (name, len(arrivals)))
            latency = (int(arrivals[0]) - spawned[0]) / 1e6
            self.record("startup", name, result, request_ms=round(latency, 2))
            return latency

        ours, peer = alternate(self.args.rounds, lambda: measure([program], "stowline-setup"),
                               lambda: measure(["curl", "-s", "-o", os.devnull, address],
                                               "curl"))
        self.rows.append(("Start-up: process start to the manifest request",
                          "%.0f ms" % median(ours), "curl (reference)",
                          "%.0f ms" % median(peer), "%.1f x" % paired_ratio(ours, peer),
                          "report", None))
        curl_cpu = median(r["cpu_s"] for r in self.runs
                          if r["benchmark"] == "startup" and r["tool"] == "curl")
        self.notes.append("A curl process that makes one small request uses %.0f ms of CPU; "
                          "curl's CPU figures above include that once per run." % (curl_cpu * 1e3))

    # --- under Wine --------------------------------------------------------------------

    def bench_wine(self):
        """The Windows program under Wine in a WoW64 prefix, timed from its start to its
        end: a run that only fetches the manifest against a program that makes one window
        and ends (Wine's own start), and whole runs with a signed installer, with and
        without a manifest that pins its SHA-256 (a pass over the file that the program
        makes itself; the signature check's is the system's). Every round runs each once
        with the prefix's Wine server stopped before each run ("cold", as in each test's
        fresh prefix) and once with a server kept running ("warm"). The i686 product runs where this machine runs 32-bit code; the
        x86_64 build stands in where it does not, and the notes say so."""
        build = os.path.abspath(self.args.windows_build)
        cannot_run_32_bit = wine.cannot_run_32_bit()
        arch = "x86_64" if cannot_run_32_bit else "i686"
        program = os.path.join(build, "x86_64", "app", "stowline-setup.exe") \
            if cannot_run_32_bit else os.path.join(build, "stowline-setup.exe")
        # The test build that scripts/build-windows.sh made for this machine holds the
        # program that trusts the installer's root.
        test_build = os.path.join(build, "test-build")
        tests = open(test_build).read().strip() if os.path.isfile(test_build) else "x86_64"
        trust_root = os.path.join(build, tests, "tests", "windows", "trust_root.exe")
        for path in (program, trust_root):
            if not os.path.isfile(path):
                self.notes.append("Under Wine: not run, %s is not built "
                                  "(STOWLINE_WINDOWS_TEST_ARCHS=auto bash scripts/build-windows.sh)." % path)
                return
        if cannot_run_32_bit:
            self.notes.append("Under Wine: the product (i686) NOT RUN: %s; the x86_64 build "
                              "stood in." % cannot_run_32_bit)
        peer = os.path.join(self.data, "wine_noop.exe")
        subprocess.run([arch + "-w64-mingw32-gcc-posix", "-O2", "-mwindows", "-static", "-o",
                        peer, os.path.join(HERE, "wine_noop.c")], check=True)

        # The installer: a signed PE whose entry point, the section's first byte, returns,
        # trusted in the prefix through a root of its own.
        authority = Authority(os.path.join(self.data, "wine-ca"), "Stowline Wine Bench")
        unsigned = os.path.join(self.data, "wine-unsigned.exe")
        write_large_pe(unsigned, self.args.wine_mib * MiB)
        with open(unsigned, "r+b") as f:
            f.seek(len(localservice.pe_headers(0)))
            f.write(b"\xc3")
        with open(unsigned, "rb") as f:
            installer = authority.sign(f.read(), "installer.exe")
        os.remove(unsigned)
        root_der = os.path.join(self.data, "wine-root.der")
        check(run(["openssl", "x509", "-in", authority.root_pem, "-outform", "DER", "-out",
                   root_der], self.plain_env), "openssl x509")
        address = "http://%s/dl/stowinstaller.exe" % MANIFEST_HOST
        manifests = {
            "plain": localservice.manifest(address, "Bench"),
            "pinned": localservice.manifest(address, "Bench",
                                            sha256=localservice.sha256_hex(installer)),
            # No installer and no error text: the program ends after the manifest and
            # shows nothing.
            "none": localservice.manifest("nothing", "Bench"),
        }
        serving = {}
        service = localservice.Service({
            MANIFEST_PATH: lambda handler, _: localservice.send(
                handler, 200, manifests[serving["manifest"]], "text/xml"),
            "/dl/stowinstaller.exe": localservice.serve(installer)})
        prefix = wine.Prefix()
        try:
            trusted = prefix.run([trust_root, wine.windows_path(root_der)],
                                 capture_output=True, text=True)
            if trusted.returncode != 0:
                raise SystemExit("cannot trust the bench root in the Wine prefix: " +
                                 trusted.stderr)
            os.makedirs(prefix.downloads, exist_ok=True)
            env = prefix.environment({"DISPLAY": self.display, "http_proxy": service.url(""),
                                      "no_proxy": ""})

            def timed(tool, command, mode, manifest=None):
                def measure():
                    if manifest:
                        serving["manifest"] = manifest
                        for name in os.listdir(prefix.downloads):
                            os.remove(os.path.join(prefix.downloads, name))
                        # The last run's writes go to disk now, not during this one.
                        os.sync()
                    if mode == "cold":
                        prefix.stop()
                    result = run([wine.WINE] + command, env, timeout=300)
                    expected = 255 if manifest else 0
                    if result.code != expected:
                        raise SystemExit("%s under Wine ended with status %d, not %d" % (
                            tool, result.code, expected))
                    # The launcher's own resource use says nothing of the program's.
                    self.runs.append(dict(benchmark="wine-%s-%s" % (arch, mode), tool=tool,
                                          wall_s=round(result.wall, 4)))
                    return result.wall
                return measure

            label = "%d MiB signed installer" % self.args.wine_mib
            for mode in ("cold", "warm"):
                if mode == "warm":
                    # The server stays behind: it must not hold a pipe of ours open.
                    subprocess.run([wine.WINESERVER, "-p"], env=env, check=True,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    run([wine.WINE, peer], env, timeout=300)
                manifest_only, noop, whole, pinned = alternate(
                    self.args.rounds,
                    timed("manifest only", [program], mode, "none"),
                    timed("wine_noop", [peer], mode),
                    timed("whole run", [program], mode, "plain"),
                    timed("whole run, Sha256", [program], mode, "pinned"))
                prefix.stop()
                where = "Under Wine (%s, %s)" % (arch, mode)
                self.rows += [
                    ("%s: run that only fetches the manifest, start to end" % where,
                     "%.2f s" % median(manifest_only), "wine_noop (makes one window)",
                     "%.2f s" % median(noop), "%.2f x" % paired_ratio(manifest_only, noop),
                     "report", None),
                    ("%s: whole run, %s" % (where, label), "%.2f s" % median(whole), "", "",
                     "", "report", None),
                    ("%s: whole run, %s pinned by the manifest's Sha256" % (where, label),
                     "%.2f s" % median(pinned), "same, not pinned", "%.2f s" % median(whole),
                     "%.2f x" % paired_ratio(pinned, whole), "report", None)]
        finally:
            prefix.remove()
            service.close()
        self.notes.append(
            "Under Wine: each run from the launcher's start to its end, under Xvfb without a "
            "window manager, as in the tests; when the progress window hides itself, Wine's "
            "X11 driver waits up to 2 s for one (bench/README.md, the run of 2026-12-15).")

    # --- output ----------------------------------------------------------------------

    def report(self, seconds):
        header = (
            "Measured %s on %d cores (%s); each pair run alternately, %d rounds (loopback "
            "1 GiB downloads %d, paced %d). Figures are medians, ratios the median of the "
            "per-round ratios, peak RSS the largest of the runs. Run time %.0f s." % (
                datetime.date.today().isoformat(), os.cpu_count(), cpu_model(),
                self.args.rounds, self.args.fast_rounds, self.args.paced_rounds, seconds))
        write_results(self.build, "bench", header, self.rows, self.notes, self.runs)


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def write_results(build, name, header, rows, notes, runs):
    """Prints the table of rows (measure, ours, peer, peer's, ratio, goal, met: True,
    False or None for a figure only reported) under header, with the notes below it, and
    writes it to build/NAME-results.md and every single run to build/NAME-runs.csv."""
    lines = [header, "", "| Measure | stowline-setup | Peer | Peer's | Ratio | Goal | Met |",
             "|---|---|---|---|---|---|---|"]
    for measure, ours, peer, theirs, ratio, goal, met in rows:
        verdict = "" if met is None else ("yes" if met else "**no**")
        lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            measure, ours, peer, theirs, ratio, goal, verdict))
    lines.append("")
    lines += ["- " + note for note in notes]
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(build, "%s-results.md" % name), "w") as f:
        f.write(text)
    write_runs(os.path.join(build, "%s-runs.csv" % name), runs)


def write_runs(path, runs):
    """Every single run (a dict each) as a CSV file, one column per key any run has."""
    with open(path, "w", newline="") as f:
        fields = []
        for entry in runs:
            fields += [k for k in entry if k not in fields]
        writer = csv.DictWriter(f, fieldnames=fields)
        writer.writeheader()
        writer.writerows(runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the build folder with the tools")
    parser.add_argument("--rounds", type=int, default=5, help="runs of each tool per pair")
    parser.add_argument("--fast-rounds", type=int, default=11,
                        help="rounds of the loopback 1 GiB downloads, which vary most")
    parser.add_argument("--paced-rounds", type=int, default=3,
                        help="rounds of the paced download, which hardly varies")
    parser.add_argument("--paced-mib", type=int, default=256,
                        help="size of the download paced to 100 Mbit/s")
    parser.add_argument("--signed-mib", type=int, default=512, help="size of the signed PE")
    parser.add_argument("--windows-build", default=os.path.join(ROOT, "build-windows"),
                        help="scripts/build-windows.sh's folder, for the runs under Wine")
    parser.add_argument("--wine-mib", type=int, default=256,
                        help="size of the signed installer the runs under Wine download")
    args = parser.parse_args()

    started = time.monotonic()
    bench = Bench(args)
    try:
        bench.start()
        # The first GUI start of a fresh home builds caches; it is not measured.
        warm_up = os.path.join(bench.out, "warm-up.bin")
        run([bench.driver, "--window", bench.url("files", "100m.bin"), warm_up], bench.gui_env)
        os.remove(warm_up)
        bench.bench_download_plain()
        bench.bench_download_window_fast()
        bench.bench_memory()
        bench.bench_download_window_paced()
        bench.bench_window_open()
        bench.bench_signature()
        bench.bench_startup()
        bench.bench_wine()
    finally:
        bench.stop()
    bench.report(time.monotonic() - started)


if __name__ == "__main__":
    main()
