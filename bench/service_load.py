"""Measures the download service as shipped (publish/nginx) on loopback: how many manifest
requests one nginx worker on one core answers, mixed as the program's starts send them,
with their latency, and how fast the installer goes out with sendfile.

nginx runs with one worker pinned to one core, the load generator (wrk, one thread) and
curl on the other. Each figure has a peer in the same run, the runs taking turns: the
manifest against a static file of the same size (what the query's mapping costs), and
sendfile against the same configuration with sendfile off. Every wrk run is bounded by
its duration and every process by a timeout. Started by bench/run.sh after bench.py;
writes its table to BUILD/service-results.md and every run to BUILD/service-runs.csv."""

import argparse
import datetime
import os
import shutil
import tempfile
import time

from bench import (GiB, MiB, alternate, check, cpu_model, median, paired_ratio,
                   process_cpu_seconds, run, write_payload, write_results)
from stowline_testing.nginxservice import CONFIGURATION, NginxService

HERE = os.path.dirname(os.path.abspath(__file__))

QUERIES_SCRIPT = os.path.join(HERE, "manifest_queries.lua")
# A manifest as a publisher writes one; the static peer is the same bytes under dl/.
MANIFEST = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Manifest>\n'
            b'<Installer>https://downloads.example.com/dl/stowinstaller-2.4.1.exe</Installer>\n'
            b'<Description>Example Product</Description>\n'
            b'<Error>Example Product could not be installed. Please try again later.</Error>\n'
            b'</Manifest>\n')
STATIC_PATH = "/dl/manifest-copy.xml"
CLASSES = ("Windows-1", "Windows-0", "Vista-0")


def cores():
    """(nginx's core, the clients' core): two different ones where there are two."""
    available = sorted(os.sched_getaffinity(0))
    return available[0], available[-1]


def start_nginx(core, configuration=CONFIGURATION):
    """The configuration on loopback with its one worker on core (nginx's processes
    inherit this process's affinity while it is narrowed)."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {core})
    try:
        return NginxService(configuration=configuration)
    finally:
        os.sched_setaffinity(0, saved)


def worker_pid(nginx):
    with open("/proc/%d/task/%d/children" % ((nginx.process.pid,) * 2)) as f:
        children = f.read().split()
    if len(children) != 1:
        raise SystemExit("nginx runs %d workers, not one" % len(children))
    return int(children[0])


class ServiceBench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.server_core, self.client_core = cores()
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        self.rows, self.notes, self.runs = [], [], []
        self.services = []
        self.folder = tempfile.mkdtemp(prefix="stowline-service-bench-")

    def stop(self):
        for service in self.services:
            service.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def client(self, command):
        return ["taskset", "-c", str(self.client_core)] + command

    def record(self, benchmark, tool, result, **extra):
        self.runs.append(dict(benchmark=benchmark, tool=tool, wall_s=round(result.wall, 4),
                              cpu_s=round(result.cpu, 4), **extra))

    # --- manifest requests -----------------------------------------------------------

    def wrk(self, nginx, worker, benchmark, connection, path=None, seconds=None):
        """One wrk run of --seconds with --connections asking path, or the mix of
        manifest queries; its figures, the CPU of nginx's worker per request and the
        share of the run it was busy, and how the requests nginx logged split into
        the classes."""
        seconds = seconds or self.args.seconds
        logged = os.path.getsize(nginx.access_log)
        before = process_cpu_seconds(worker)
        command = self.client([
            "wrk", "-t1", "-c%d" % self.args.connections, "-d%ds" % seconds,
            "--timeout", "5s", "-s", QUERIES_SCRIPT, "http://127.0.0.1:%d" % nginx.http_port,
            "--", connection] + ([path] if path else []))
        result = check(run(command, self.env, timeout=seconds + 60), "wrk")
        worker_cpu = process_cpu_seconds(worker) - before
        line = [l for l in result.output.splitlines() if l.startswith("result ")][-1]
        values = {k: float(v) for k, v in (p.split("=") for p in line.split()[1:])}
        if values["socket_errors"] or values["status_errors"] or values["timeouts"]:
            raise SystemExit("%s: wrk met errors: %s" % (benchmark, line))
        values["rps"] = values["requests"] / values["seconds"]
        values["worker_us"] = worker_cpu / values["requests"] * 1e6
        values["worker_busy"] = worker_cpu / values["seconds"]
        values["wrk_busy"] = result.cpu / values["seconds"]
        with open(nginx.access_log) as f:
            f.seek(logged)
            answered = f.read().splitlines()
        values["mix"] = {c: sum(1 for r in answered if r.endswith(
            "?os=%s&is64bit=%s" % tuple(c.split("-")))) / len(answered) for c in CLASSES}
        self.record(benchmark, "wrk " + connection, result, requests=int(values["requests"]),
                    rps=round(values["rps"]), p50_ms=values["p50_ms"],
                    p99_ms=values["p99_ms"], worker_cpu_s=round(worker_cpu, 3))
        return values

    def bench_manifest(self):
        nginx = start_nginx(self.server_core)
        self.services.append(nginx)
        for name in ("default",) + CLASSES:
            nginx.put("manifests/%s.xml" % name, MANIFEST)
        nginx.put(STATIC_PATH.lstrip("/"), MANIFEST)
        worker = worker_pid(nginx)
        # A short first run, not measured: nginx and the page cache warm up.
        self.wrk(nginx, worker, "warm-up", "keep-alive", seconds=2)

        results = {}
        for connection, what in (("close", "a new connection per request"),
                                 ("keep-alive", "kept connections")):
            manifest, static = alternate(
                self.args.rounds,
                lambda: self.wrk(nginx, worker, "manifest-" + connection, connection),
                lambda: self.wrk(nginx, worker, "static-" + connection, connection,
                                 STATIC_PATH))
            results[connection] = manifest, static
            label = "Manifest service (1 nginx worker), mixed queries, %s" % what
            peer = "same nginx, static file of the same size"
            for key, name, unit in (("rps", "requests per second", "%.0f"),
                                    ("p50_ms", "latency p50", "%.2f ms"),
                                    ("p99_ms", "latency p99", "%.2f ms"),
                                    ("worker_us", "nginx worker's CPU per request", "%.1f us")):
                self.rows.append((
                    "%s: %s" % (label, name), unit % median(v[key] for v in manifest), peer,
                    unit % median(v[key] for v in static),
                    "%.2f x" % paired_ratio([v[key] for v in manifest],
                                            [v[key] for v in static]), "report", None))

        close, kept = results["close"][0], results["keep-alive"][0]
        mix = {c: median(v["mix"][c] for v in close) for c in CLASSES}
        self.notes.append(
            "Manifest load: wrk with 1 thread and %d connections, %d s a run, %d rounds; a "
            "new connection per request is how the program's starts ask, kept connections "
            "how a CDN's edges would. Queries as nginx logged them: "
            "%s. With a new connection each and with kept connections, nginx's worker "
            "was busy %.0f %% and %.0f %% of the runs, wrk %.0f %% and %.0f %%: where "
            "neither is near 100 %%, the cores' other work set the pace, and the best runs "
            "(%.0f and %.0f requests per second) are nearer to what one free core "
            "answers; the worker's CPU per request (its process's time, not the kernel's "
            "loopback work done outside it) varies least. wrk's latency runs from sending "
            "the request to the end of the answer (a new connection's handshake not "
            "included), all connections kept busy." % (
                self.args.connections, self.args.seconds, self.args.rounds,
                ", ".join("%s %.1f %%" % (c, mix[c] * 100) for c in CLASSES),
                median(v["worker_busy"] for v in close) * 100,
                median(v["worker_busy"] for v in kept) * 100,
                median(v["wrk_busy"] for v in close) * 100,
                median(v["wrk_busy"] for v in kept) * 100,
                max(v["rps"] for v in close), max(v["rps"] for v in kept)))

    # --- the installer's transfer ----------------------------------------------------

    def bench_sendfile(self):
        size = self.args.download_mib * MiB
        variant = os.path.join(self.folder, "sendfile-off")
        shutil.copytree(CONFIGURATION, variant)
        locations = os.path.join(variant, "stowline-locations.conf")
        with open(locations) as f:
            text = f.read()
        if "\nsendfile on;" not in text:
            raise SystemExit("the shipped configuration does not turn sendfile on")
        with open(locations, "w") as f:
            f.write(text.replace("\nsendfile on;", "\nsendfile off;"))

        services = {"on": start_nginx(self.server_core),
                    "off": start_nginx(self.server_core, variant)}
        self.services += services.values()
        source = os.path.join(services["on"].root, "dl", "big.bin")
        with open(source, "wb") as f:
            write_payload(f, size)
        os.chmod(source, 0o644)  # readable by nginx's unprivileged worker
        os.link(source, os.path.join(services["off"].root, "dl", "big.bin"))
        os.sync()

        def download(mode):
            nginx = services[mode]
            worker = worker_pid(nginx)
            before = process_cpu_seconds(worker)
            result = check(run(self.client([
                "curl", "-s", "-o", os.devnull, "-w", "%{size_download} %{time_total}",
                "http://127.0.0.1:%d/dl/big.bin" % nginx.http_port]), self.env, timeout=300),
                "curl")
            received, seconds = result.output.split()
            if int(received) != size:
                raise SystemExit("curl received %s bytes of %d" % (received, size))
            values = {"rate": size / float(seconds) / 1e6,
                      "worker_cpu": process_cpu_seconds(worker) - before,
                      "curl_cpu": result.cpu}
            self.record("download-sendfile-" + mode, "curl", result,
                        transfer_s=float(seconds),
                        worker_cpu_s=round(values["worker_cpu"], 3))
            return values

        on, off = alternate(self.args.download_rounds, lambda: download("on"),
                            lambda: download("off"))
        self.rows.append((
            "Installer %d MiB from nginx over loopback, sendfile on: throughput (curl -o "
            "/dev/null)" % self.args.download_mib, "%.0f MB/s" % median(v["rate"] for v in on),
            "same nginx, sendfile off", "%.0f MB/s" % median(v["rate"] for v in off),
            "%.2f x" % paired_ratio([v["rate"] for v in on], [v["rate"] for v in off]),
            "report", None))
        per_gib = GiB / size
        cpu_ratio = paired_ratio([v["worker_cpu"] for v in on], [v["worker_cpu"] for v in off])
        self.rows.append((
            "Installer %d MiB, sendfile on: nginx worker's CPU per GiB" % self.args.download_mib,
            "%.2f s" % (median(v["worker_cpu"] for v in on) * per_gib),
            "same nginx, sendfile off",
            "%.2f s" % (median(v["worker_cpu"] for v in off) * per_gib),
            "%.2f x" % cpu_ratio, "< 1", cpu_ratio < 1))
        self.notes.append(
            "Installer download: %d rounds over plain HTTP (over HTTPS nginx encrypts in "
            "user space and sendfile is not used); curl used %.2f s of CPU per GiB with "
            "sendfile, %.2f s without." % (
                self.args.download_rounds, median(v["curl_cpu"] for v in on) * per_gib,
                median(v["curl_cpu"] for v in off) * per_gib))

    # --- output ----------------------------------------------------------------------

    def report(self, seconds, load):
        header = (
            "Measured %s on %d cores (%s): nginx (publish/nginx as shipped, one worker, "
            "its access log on) on core %d, wrk and curl on core %d; load average %.2f "
            "before the run, the cores shared with other work. Figures are medians, ratios "
            "the median of the per-round ratios. Run time %.0f s." % (
                datetime.date.today().isoformat(), os.cpu_count(), cpu_model(),
                self.server_core, self.client_core, load, seconds))
        write_results(self.build, "service", header, self.rows, self.notes, self.runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the folder for the results")
    parser.add_argument("--rounds", type=int, default=3, help="wrk runs of each kind")
    parser.add_argument("--seconds", type=int, default=10, help="length of one wrk run")
    parser.add_argument("--connections", type=int, default=16,
                        help="wrk's open connections (nginx's runs allow 64)")
    parser.add_argument("--download-rounds", type=int, default=5,
                        help="downloads with sendfile on, and as many with it off")
    parser.add_argument("--download-mib", type=int, default=1024,
                        help="size of the installer downloaded")
    args = parser.parse_args()
    for tool in ("wrk", "curl", "taskset"):
        if not shutil.which(tool):
            raise SystemExit("%s is missing: bash scripts/setup.sh installs it" % tool)

    os.makedirs(args.build, exist_ok=True)
    load = os.getloadavg()[0]
    started = time.monotonic()
    bench = ServiceBench(args)
    try:
        bench.bench_manifest()
        bench.bench_sendfile()
    finally:
        bench.stop()
    bench.report(time.monotonic() - started, load)


if __name__ == "__main__":
    main()
