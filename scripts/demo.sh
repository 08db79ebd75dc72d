#!/usr/bin/env bash
# The README's first command. Sets a fresh Debian 12 machine up, builds the program into
# build/, and runs it once against a local demo service on 127.0.0.1: a manifest and a
# signed demo installer downloaded at a visible pace, a demo certificate authority that
# is trusted for that run only, and a demo desktop handler that shows it was asked to
# open the installer. The run has a temporary HOME, so ~/Downloads is never touched.
# Without a DISPLAY it runs on its own Xvfb, presses nothing and saves screenshots.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/xvfb.sh"
source "$root/scripts/lib/configure.sh"

bash "$root/scripts/setup.sh"
configure_build "$root/build" >/dev/null
cmake --build "$root/build" -j2 --target stowline-setup

headless=()
if [ -z "${DISPLAY:-}" ]; then
  start_xvfb
  headless=(--screenshots "$root/build/demo-screenshots")
fi
PYTHONPATH="$root/python" python3 "$root/scripts/demo.py" --program "$root/build/app/stowline-setup" "${headless[@]}"
