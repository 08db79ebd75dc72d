#!/usr/bin/env bash
# The tests of the Windows build: the executables as files (format, imports, resources,
# reproducibility, signing with scripts/sign-windows.sh), then, in the test build that
# scripts/build-windows.sh made, the GoogleTest suites and the end-to-end tables under
# Wine, and a line saying which program the Wine table ran on.
# Needs a test build: STOWLINE_WINDOWS_TEST_ARCHS=auto bash scripts/build-windows.sh (the
# script alone builds the product only). Starts an Xvfb of its own without DISPLAY.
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
(cd "$root/tests/windows" && PYTHONPATH="$root/python" STOWLINE_WINDOWS_BUILD="$build" \
  python3 -m unittest -v test_product test_signing)
status=0
ctest --test-dir "$tests" --output-on-failure || status=$?
reason=$(PYTHONPATH="$root/python" python3 -m stowline_testing.wine runs-32-bit) || true
case "$(basename "$tests"):${reason:+no-32-bit}" in
  i686-tests:) echo "== Wine table: the product (i686) ran" ;;
  x86_64:no-32-bit) echo "== Wine table: the stand-in (x86_64) ran; the product's (i686) NOT RUN: $reason" ;;
  x86_64:) echo "== Wine table: the product (i686) and the stand-in (x86_64) ran" ;;
  *) echo "== Wine table: NOT RUN: the test build is for i686, and $reason" \
       "(STOWLINE_WINDOWS_TEST_ARCHS=auto bash scripts/build-windows.sh builds the stand-in for such a machine)"
     status=1 ;;
esac
exit "$status"
