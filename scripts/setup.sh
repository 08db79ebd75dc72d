#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need,
# from Debian's packages only. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libwxgtk3.2-dev libcurl4-openssl-dev libssl-dev libglib2.0-dev libgtk-3-dev
  libgtest-dev libgmock-dev
  shared-mime-info desktop-file-utils adwaita-icon-theme
  openssl osslsigncode curl ca-certificates nginx-light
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
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
