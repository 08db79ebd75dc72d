#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the project and runs every test headless
# (under an Xvfb of its own).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/xvfb.sh"

bash "$root/scripts/setup.sh"

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j2

start_xvfb
ctest --test-dir "$root/build" --output-on-failure
