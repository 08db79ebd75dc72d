#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the project and runs every test headless
# (under an Xvfb of its own): the whole suite, the whole suite again built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target for a bounded
# time (STOWLINE_FUZZ_SECONDS, default 60).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/xvfb.sh"
fuzzSeconds="${STOWLINE_FUZZ_SECONDS:-60}"

bash "$root/scripts/setup.sh"
start_xvfb

echo "== tests"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j2
ctest --test-dir "$root/build" --output-on-failure

echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DSTOWLINE_SANITIZE=ON -DSTOWLINE_BENCH=OFF
cmake --build "$root/build-asan" -j2
ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
  ctest --test-dir "$root/build-asan" --output-on-failure

echo "== fuzzing, ${fuzzSeconds}s per target"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTOWLINE_FUZZ=ON -DSTOWLINE_TESTS=OFF -DSTOWLINE_BENCH=OFF
cmake --build "$root/build-fuzz" -j2 --target fuzz_authenticode fuzz_manifest make-fuzz-seeds
fuzzWork="$(mktemp -d)"
trap 'rm -rf "$fuzzWork"; kill $XVFB_PID 2>/dev/null || true' EXIT
bash "$root/tests/make_signing_fixtures.sh" "$fuzzWork/certs" >/dev/null
mkdir -p "$fuzzWork/authenticode" "$fuzzWork/manifest"
"$root/build-fuzz/fuzz/make-fuzz-seeds" "$fuzzWork/certs" "$fuzzWork/authenticode"
"$root/build-fuzz/fuzz/fuzz_authenticode" "$fuzzWork/authenticode" \
  -max_total_time="$fuzzSeconds" -print_final_stats=1 2>&1 | tail -n 12
"$root/build-fuzz/fuzz/fuzz_manifest" "$fuzzWork/manifest" "$root/tests/fixtures/manifest" \
  -max_total_time="$fuzzSeconds" -print_final_stats=1 2>&1 | tail -n 12
echo "fuzz: 2 passed, 0 failed"
