#!/usr/bin/env bash
# Builds what the benchmarks need into build-bench/ and measures every goal against its
# peer in one run (about 7 minutes on 2 cores). The table is printed and written to
# build-bench/bench-results.md. Options: --rounds N (default 5), --paced-mib M (default
# 256), --signed-mib M (default 512); e.g. `--rounds 3 --paced-mib 64` for a short run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSTOWLINE_TESTS=OFF -DSTOWLINE_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target bench_server bench_download verify-signature stowline-setup

exec python3 "$root/bench/bench.py" --build "$build" "$@"
