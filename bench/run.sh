#!/usr/bin/env bash
# Builds what the benchmarks need into build-bench/ and measures every goal against its
# peer in one run (about 8 minutes on 2 cores): the program's (bench.py, with its runs
# under Wine where scripts/build-windows.sh has built the Windows program), then the
# download service's on nginx (service_load.py, about 2.5 minutes). The tables are
# printed and written to build-bench/bench-results.md, every single run to
# build-bench/bench-runs.csv and build-bench/service-runs.csv.
# Options, for bench.py only (see bench/bench.py --help): --rounds N (5),
# --fast-rounds N (11), --paced-rounds N (3), --paced-mib M (256), --signed-mib M (512),
# --windows-build DIR (build-windows), --wine-mib M (256);
# a short run:
#   bash bench/run.sh --rounds 3 --fast-rounds 5 --paced-rounds 1 --paced-mib 64
# The service's alone, with its own options:
#   PYTHONPATH=python python3 bench/service_load.py --build DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
source "$root/scripts/lib/configure.sh"

bash "$root/scripts/setup.sh"
configure_build "$build" -DSTOWLINE_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_server bench_download bench_digest verify-signature stowline-setup

export PYTHONPATH="$root/python"  # the package stowline_testing
python3 "$root/bench/bench.py" --build "$build" "$@"
python3 "$root/bench/service_load.py" --build "$build"
printf '\n' >> "$build/bench-results.md"
cat "$build/service-results.md" >> "$build/bench-results.md"
