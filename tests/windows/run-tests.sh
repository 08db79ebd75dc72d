#!/usr/bin/env bash
# The tests of the Windows build: the executables as files (format, imports, resources,
# reproducibility, signing with scripts/sign-windows.sh), then the GoogleTest suites and
# the end-to-end tests under 64-bit Wine.
# Needs scripts/build-windows.sh to have run; starts an Xvfb of its own without DISPLAY.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-windows"
if [ -z "${DISPLAY:-}" ]; then
  source "$root/scripts/xvfb.sh"
  start_xvfb
fi
mkdir -p "$build/x86_64/test-output"
(cd "$root/tests/windows" && PYTHONPATH="$root/python" STOWLINE_WINDOWS_BUILD="$build" \
  python3 -m unittest -v test_product test_signing)
ctest --test-dir "$build/x86_64" --output-on-failure
