#!/usr/bin/env bash
# Cross-builds the Windows program on Debian 12: installs MinGW-w64, Wine and the tools
# from Debian's packages, builds wxWidgets, libcurl and expat from Debian's source
# packages as static libraries (once per machine, into a cache outside the clone), then
# the project into build-windows/: i686/stowline-setup.exe is the product, and a test
# build holds the same program and the test programs. Where the machine runs 32-bit code
# that is i686-tests/, for the same i686 dependencies, and the tests run the product
# itself; where it does not, x86_64/, a stand-in that the tests run in its place.
#   STOWLINE_WINDOWS_CACHE  the dependency cache (default /var/cache/stowline-windows for
#                           root, ~/.cache/stowline-windows for other users)
#   STOWLINE_WINDOWS_ONLY_DEPS=1  stop after the dependencies
#   STOWLINE_WINDOWS_ARCHS  the architectures whose dependencies to build (default the
#                           product's and the test build's: i686, or i686 and x86_64)
#   STOWLINE_TESTS_WITHOUT_32_BIT=1  build and test as on a machine without 32-bit code
#   STOWLINE_WINDOWS_TEST_BUILDS  the test builds to make (default the one named above:
#                           i686-tests or x86_64); the test command adds i686-tests where
#                           the machine runs no 32-bit code, for the emulated machine
#   STOWLINE_MANIFEST_HOST, STOWLINE_MANIFEST_SCHEME, STOWLINE_TRUSTED_PUBLISHERS
#     the product's CMake options of those names (a publisher's service and signers);
#     the test build keeps the defaults, which its tests are written against
# The whole log goes to build-windows/build-windows.log. The steps are in scripts/windows/:
# sources.sh (Debian's source packages), deps.sh (the libraries), project.sh (the builds).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/packages.sh"
if [ "$(id -u)" -eq 0 ]; then
  cache=${STOWLINE_WINDOWS_CACHE:-/var/cache/stowline-windows}
else
  cache=${STOWLINE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/stowline-windows}
fi
out=$root/build-windows
jobs=$(nproc)
mkdir -p "$out"
# A run for the dependencies only (the test command's, beside its other passes) logs apart.
log=$out/build-windows${STOWLINE_WINDOWS_ARCHS:+-${STOWLINE_WINDOWS_ARCHS// /-}}
[ "${STOWLINE_WINDOWS_ONLY_DEPS:-0}" = 1 ] && log+=-deps
log+=.log
: >"$log"
exec 3>&1 >>"$log" 2>&1
say() { echo "$*" >&3; echo "=== $(date +%T) $*"; }
trap 'rc=$?; [ $rc -ne 0 ] && { echo "build-windows: failed (exit $rc); the end of $log:" >&3; tail -n 40 "$log" >&3; }' EXIT

# ---------------------------------------------------------------- packages
# Wine's 32-bit half runs the product itself: with it, a new prefix is a WoW64 prefix, as
# on 64-bit Windows.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  say "Adding the i386 architecture for Wine's 32-bit half"
  as_root dpkg --add-architecture i386
fi
install_packages \
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix \
  gcc-mingw-w64-i686-posix gcc-mingw-w64-x86-64-posix \
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 \
  mingw-w64-i686-dev mingw-w64-x86-64-dev \
  wine64 wine32:i386 dpkg-dev make cmake ninja-build pkg-config file xz-utils bzip2 patch \
  googletest openssl osslsigncode icoutils imagemagick \
  xvfb xauth xdotool x11-utils python3 ca-certificates

# ---------------------------------------------------------------- the builds
source "$root/scripts/windows/sources.sh"
source "$root/scripts/windows/deps.sh"
source "$root/scripts/windows/project.sh"

say "Log: $log"
# The test build: the product's own architecture where Wine runs it, as the product's
# tables need nothing else; else the x86_64 stand-in, the one program Wine can run here.
if reason=$(PYTHONPATH="$root/python" python3 -m stowline_testing.wine runs-32-bit); then
  test_arch=i686
else
  test_arch=x86_64
  say "The tables run on the x86_64 stand-in: this machine cannot run the 32-bit product ($reason)"
fi
fetch_sources
archs=i686
[ "$test_arch" = i686 ] || archs+=" $test_arch"
test_builds=${STOWLINE_WINDOWS_TEST_BUILDS:-}
build_dependencies "${STOWLINE_WINDOWS_ARCHS:-$archs}"
[ "${STOWLINE_WINDOWS_ONLY_DEPS:-0}" = 1 ] && exit 0
build_project
