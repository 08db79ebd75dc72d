#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need,
# from Debian's packages only. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libwxgtk3.2-dev libcurl4-openssl-dev libssl-dev libglib2.0-dev libgtk-3-dev
  libgtest-dev libgmock-dev
  shared-mime-info desktop-file-utils adwaita-icon-theme
  openssl osslsigncode curl ca-certificates nginx-light wrk
  python3
  xvfb xauth xdotool x11-utils imagemagick icoutils openbox
  dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0
  libx11-dev libxtst-dev
  clang libclang-rt-14-dev
  time
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The real-signed-file tests fetch npm packages; any npm will do (Node.js's own packages
# carry one and conflict with Debian's).
command -v npm >/dev/null || missing+=(npm)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The signing tests and scripts/sign-windows.sh rely on how Debian 12's osslsigncode 2.5
# signs and verifies; one installed from elsewhere (2.9 verifies otherwise) is replaced.
if ! osslsigncode --version 2>/dev/null | head -n 1 | grep -q '^osslsigncode 2\.5'; then
  $SUDO apt-get install -y -qq --allow-downgrades osslsigncode=2.5-4
fi
