#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need,
# from Debian's packages only. Safe to run again.
set -euo pipefail
source "$(dirname "$0")/lib/packages.sh"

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

# The real-signed-file tests fetch npm packages; any npm will do (Node.js's own packages
# carry one and conflict with Debian's).
command -v npm >/dev/null || packages+=(npm)
install_packages "${packages[@]}"
install_debian_osslsigncode
