#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the project and runs every test headless
# (under an Xvfb of its own), in passes: the whole suite, the whole suite again built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target for a bounded
# time (STOWLINE_FUZZ_SECONDS, default 60), then the Windows build (scripts/build-windows.sh)
# and its tests under Wine. The Windows dependencies build from the start, beside the first
# three passes. Each pass ends with its time; a failed pass ends the run and names the
# passes that did not run.
#   STOWLINE_WINDOWS_TEST_ARCHS  the Windows test builds (scripts/build-windows.sh); default
#                                auto, the one the Windows tests run on this machine
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/xvfb.sh"
source "$root/scripts/lib/configure.sh"
fuzzSeconds="${STOWLINE_FUZZ_SECONDS:-60}"
# The Windows build makes the product alone unless told which test builds the tests need;
# the dependency run beside the first passes and the build in pass 4 read the same.
export STOWLINE_WINDOWS_TEST_ARCHS="${STOWLINE_WINDOWS_TEST_ARCHS:-auto}"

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

# The Windows dependencies take most of a cold run, and the first three passes leave the
# processor idle much of the time (their tests wait on windows, servers and Wine, fuzzing
# uses one core): the dependencies, and the Wine prefix that the Windows tests copy, are
# made beside them from the start, at a lower priority; so is the emulated machine
# (scripts/windows/guest.sh) where this one runs no 32-bit code.
# Job control gives the build a process group of its own (in the same session, so that
# sudo's timestamp holds there too), which the exit trap ends when the run ends early; it
# also stops Xvfb, as start_xvfb's trap did.
windowsDeps="$root/build-windows/dependencies"
start_windows_deps() {
  mkdir -p "$root/build-windows"
  rm -f "$windowsDeps.status"
  set -m
  # The emulated machine's image builds beside the dependencies, mostly downloading and
  # unpacking; QEMU and debootstrap are installed first, so that the two never wait on
  # each other's apt.
  STOWLINE_WINDOWS_ONLY_DEPS=1 PYTHONPATH="$root/python" nice -n 10 bash -c \
    'start=$(date +%s) guest=
     if ! python3 -m stowline_testing.wine kernel-runs-32-bit >/dev/null; then
       bash "$1/scripts/windows/guest.sh" tools >"$2.out" 2>&1 || guest=failed
       [ -n "$guest" ] || { bash "$1/scripts/windows/guest.sh" image >"$2-guest.out" 2>&1 & }
       guest=${guest:-$!}
     fi
     { bash "$1/scripts/build-windows.sh" && python3 -m stowline_testing.wine prefix; } >>"$2.out" 2>&1
     status=$?
     if [ -n "$guest" ]; then
       { [ "$guest" != failed ] && wait "$guest"; } || { status=1; cat "$2-guest.out" >>"$2.out"; }
     fi
     echo "$status $(( $(date +%s) - start ))" >"$2.status"' _ "$root" "$windowsDeps" &
  windowsDepsPid=$!
  set +m
  trap 'kill -- -"$windowsDepsPid" 2>/dev/null || true; kill "$XVFB_PID" 2>/dev/null || true' EXIT
}

pass_windows() {
  # tail waits for a process that is not its shell's child.
  local status seconds waited=$(date +%s)
  tail --pid="$windowsDepsPid" -f /dev/null
  read -r status seconds <"$windowsDeps.status" || status=1
  echo "== the Windows dependencies, Wine prefix and emulated machine: exit status $status after ${seconds:-?} s" \
    "beside the passes before, $(( $(date +%s) - waited )) s of them waited for here"
  if [ "$status" -ne 0 ]; then
    cat "$windowsDeps.out"
    return "$status"
  fi
  # The emulated machine runs the product's rows with the i686 test programs.
  local archs=$STOWLINE_WINDOWS_TEST_ARCHS
  PYTHONPATH="$root/python" python3 -m stowline_testing.wine runs-32-bit >/dev/null ||
    archs="x86_64 i686"
  STOWLINE_WINDOWS_TEST_ARCHS=$archs bash "$root/scripts/build-windows.sh"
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
  start_windows_deps

  for i in "${!passes[@]}"; do
    echo "== ${titles[$i]}"
    start=$(date +%s)
    # A subshell outside any condition, so that `set -e` holds inside the pass.
    set +e
    ( set -e; "${passes[$i]}" )
    status=$?
    set -e
    echo "== ${titles[$i]}: $(( $(date +%s) - start )) s"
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
