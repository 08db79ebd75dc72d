#!/usr/bin/env bash
# The tests of the Windows build: the executables as files (format, imports, resources,
# reproducibility, signing with scripts/sign-windows.sh), then, in the test build that
# scripts/build-windows.sh made, the GoogleTest suites and the end-to-end tables under
# Wine, and a line saying which program the Wine table ran on. Where the machine runs no
# 32-bit code, the product's rows of its own bytes run in an emulated machine
# (scripts/windows/guest.sh), which needs the i686 test build too.
# Needs the test builds: STOWLINE_WINDOWS_TEST_ARCHS=auto bash scripts/build-windows.sh (the
# script alone builds the product only), with "i686 x86_64" where no 32-bit code runs.
# Starts an Xvfb of its own without DISPLAY.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-windows"
if [ ! -f "$build/test-build" ]; then
  echo "no Windows test build in $build (run STOWLINE_WINDOWS_TEST_ARCHS=auto bash scripts/build-windows.sh)" >&2
  exit 1
fi
tests="$build/$(cat "$build/test-build")"
if [ -z "${DISPLAY:-}" ]; then
  source "$root/scripts/xvfb.sh"
  start_xvfb
fi
mkdir -p "$tests/test-output"
reason=$(PYTHONPATH="$root/python" python3 -m stowline_testing.wine runs-32-bit) || true

# Where this machine runs no 32-bit code, the product's rows that depend on its bytes run
# in an emulated machine that does, with the i686 test build's programs beside it. It is
# busy with the processor while the tests here mostly wait on Wine and windows, so it runs
# beside them, at a lower priority, and its output follows theirs.
emulated() {
  local i686=$build/i686-tests/tests/windows
  if [ ! -f "$i686/recording_installer.exe" ]; then
    echo "no i686 test build in $build/i686-tests (STOWLINE_WINDOWS_TEST_ARCHS=\"x86_64 i686\"" \
      "bash scripts/build-windows.sh makes it)"
    return 1
  fi
  mkdir -p "$build/i686-tests/test-output"
  cd "$root/tests/windows"
  nice -n 10 bash "$root/scripts/windows/guest.sh" -t 2400 -- bash -c '
    source "$1/scripts/xvfb.sh" && start_xvfb || exit 1
    PYTHONPATH="$1/python" STOWLINE_WINDOWS_BUILD="$2" STOWLINE_TEST_OUTPUT="$2/i686-tests/test-output" \
    STOWLINE_RECORDING_INSTALLER="$3/recording_installer.exe" STOWLINE_TRUST_ROOT="$3/trust_root.exe" \
    STOWLINE_FILE_HOLDER="$3/file_holder.exe" STOWLINE_PLANTED_DLL_I686="$3/planted_dll.dll" \
      python3 test_wine_product.py emulated' _ "$root" "$build" "$i686"
}
if [ "$(basename "$tests")" = x86_64 ] && [ -n "$reason" ]; then
  emulatedStart=$(date +%s)
  # A process group of its own, which the exit trap ends with the emulated machine in it.
  set -m
  emulated >"$tests/emulated.log" 2>&1 &
  emulatedPid=$!
  set +m
  trap 'kill -- -"$emulatedPid" 2>/dev/null || true; kill "${XVFB_PID:-}" 2>/dev/null || true' EXIT
fi
(cd "$root/tests/windows" && PYTHONPATH="$root/python" STOWLINE_WINDOWS_BUILD="$build" \
  python3 -m unittest -v test_product test_signing)
status=0
ctest --test-dir "$tests" --output-on-failure || status=$?
# ctest prints a passed test's output only to its log: each Wine row's result, with the
# bytes it ran on, is shown from there.
echo "== the Wine rows, each with the bytes it ran on:"
awk '/^test_[^ ]* \(/ { row = $1; next }
     row != "" && /(WoW64|stand-in|emulated machine).* \.\.\. / { print "  " row ": " $0; row = "" }' \
  "$tests/Testing/Temporary/LastTest.log"
case "$(basename "$tests"):${reason:+no-32-bit}" in
  i686-tests:) echo "== Wine table: the product (i686) ran" ;;
  x86_64:no-32-bit)
    echo "== the product's (i686) rows of its bytes, in an emulated machine ($reason)"
    emulatedStatus=0
    wait "$emulatedPid" || emulatedStatus=$?
    cat "$tests/emulated.log"
    if [ "$emulatedStatus" -eq 0 ]; then
      echo "== Wine table: the stand-in (x86_64) ran every row; the product (i686) ran the rows" \
        "of its bytes in an emulated machine ($(( $(date +%s) - emulatedStart )) s), its other rows NOT RUN"
    else
      echo "== Wine table: the stand-in (x86_64) ran every row; the product's (i686) rows in" \
        "the emulated machine FAILED or NOT RUN (above)"
      status=1
    fi ;;
  x86_64:) echo "== Wine table: the product (i686) and the stand-in (x86_64) ran" ;;
  *) echo "== Wine table: NOT RUN: the test build is for i686, and $reason" \
       "(STOWLINE_WINDOWS_TEST_ARCHS=auto bash scripts/build-windows.sh builds the stand-in for such a machine)"
     status=1 ;;
esac
exit "$status"
