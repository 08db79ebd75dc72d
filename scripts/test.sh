#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the project and runs every test headless
# (under an Xvfb of its own), in passes: the whole suite, the whole suite again built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target for a bounded
# time (STOWLINE_FUZZ_SECONDS, default 60), then the Windows build (scripts/build-windows.sh)
# and its tests under 64-bit Wine. A failed pass ends the run and names the passes that
# did not run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/xvfb.sh"
source "$root/scripts/lib/configure.sh"
fuzzSeconds="${STOWLINE_FUZZ_SECONDS:-60}"

pass_tests() {
  configure_build "$root/build"
  cmake --build "$root/build" -j2
  ctest --test-dir "$root/build" --output-on-failure
}

pass_sanitizers() {
  configure_build "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DSTOWLINE_SANITIZE=ON -DSTOWLINE_BENCH=OFF
  cmake --build "$root/build-asan" -j2
  ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
    ctest --test-dir "$root/build-asan" --output-on-failure
}

pass_fuzzing() {
  CC=clang CXX=clang++ configure_build "$root/build-fuzz" -DSTOWLINE_FUZZ=ON -DSTOWLINE_TESTS=OFF -DSTOWLINE_BENCH=OFF
  cmake --build "$root/build-fuzz" -j2 --target fuzz_authenticode fuzz_manifest make-fuzz-seeds
  local work
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' RETURN
  bash "$root/tests/make_signing_fixtures.sh" "$work/certs" >/dev/null
  mkdir -p "$work/authenticode" "$work/manifest"
  "$root/build-fuzz/fuzz/make-fuzz-seeds" "$work/certs" "$work/authenticode"
  "$root/build-fuzz/fuzz/fuzz_authenticode" "$work/authenticode" \
    -max_total_time="$fuzzSeconds" -print_final_stats=1 2>&1 | tail -n 12
  "$root/build-fuzz/fuzz/fuzz_manifest" "$work/manifest" "$root/tests/fixtures/manifest" \
    -max_total_time="$fuzzSeconds" -print_final_stats=1 2>&1 | tail -n 12
  echo "fuzz: 2 passed, 0 failed"
}

pass_windows() {
  bash "$root/scripts/build-windows.sh"
  bash "$root/tests/windows/run-tests.sh"
}

passes=(pass_tests pass_sanitizers pass_fuzzing pass_windows)
titles=("tests" "tests with AddressSanitizer and UndefinedBehaviorSanitizer"
        "fuzzing, ${fuzzSeconds}s per target" "the Windows build, its tests under Wine")

# The scripts call sudo where they need root, the Windows pass long after the start, past
# sudo's grace period: a user other than root is asked for the password once, here, and
# the timestamp is kept fresh until the run ends.
keep_sudo_alive() {
  [ "$(id -u)" -ne 0 ] || return 0
  if ! sudo -v; then
    echo "== no sudo: the passes run, and a step that needs to install a package fails"
    return 0
  fi
  while sleep 60 && kill -0 $$ 2>/dev/null; do sudo -n -v || break; done &
  sudoKeepAlive=$!
  trap 'kill "$sudoKeepAlive" 2>/dev/null || true' EXIT
}

run_passes() {
  bash "$root/scripts/setup.sh"
  start_xvfb

  for i in "${!passes[@]}"; do
    echo "== ${titles[$i]}"
    # A subshell outside any condition, so that `set -e` holds inside the pass.
    set +e
    ( set -e; "${passes[$i]}" )
    status=$?
    set -e
    if [ "$status" -ne 0 ]; then
      echo "== FAILED: ${titles[$i]} (exit status $status)"
      notRun=("${titles[@]:i+1}")
      if [ ${#notRun[@]} -gt 0 ]; then
        printf '== not run:'; printf ' [%s]' "${notRun[@]}"; echo
      fi
      exit "$status"
    fi
  done
  echo "== all ${#passes[@]} passes passed"
}

keep_sudo_alive
# In a subshell: start_xvfb's exit trap, which stops Xvfb, would replace this shell's.
( run_passes )
