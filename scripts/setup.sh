#!/usr/bin/env bash
# Installs from Debian's packages only, and is safe to run again:
#   setup.sh          everything the builds, the tests, the demo and the benchmarks need;
#                     an osslsigncode other than Debian 12's 2.5 is replaced by it, as the
#                     tests are written against how 2.5 verifies
#   setup.sh --build  only what building the Linux program, signing, writing the manifests
#                     and the release (publish/release.py, whose release check serves the
#                     site with nginx) need; an installed osslsigncode is left as it is
set -euo pipefail
source "$(dirname "$0")/lib/packages.sh"

build_packages=(
  build-essential cmake pkg-config ninja-build
  libwxgtk3.2-dev libcurl4-openssl-dev libssl-dev libglib2.0-dev libgtk-3-dev
  openssl osslsigncode python3 nginx-light
)
test_packages=(
  libgtest-dev libgmock-dev
  shared-mime-info desktop-file-utils adwaita-icon-theme
  curl ca-certificates wrk
  xvfb xauth xdotool x11-utils imagemagick icoutils openbox
  dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0
  libx11-dev libxtst-dev
  clang libclang-rt-14-dev
  time
)

case ${1:-} in
  --build)
    install_packages "${build_packages[@]}"
    ;;
  "")
    # The real-signed-file tests fetch npm packages; any npm will do (Node.js's own
    # packages carry one and conflict with Debian's).
    command -v npm >/dev/null || test_packages+=(npm)
    install_packages "${build_packages[@]}" "${test_packages[@]}"
    install_debian_osslsigncode
    ;;
  *)
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2
    exit 2
    ;;
esac
