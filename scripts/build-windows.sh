#!/usr/bin/env bash
# Cross-builds the Windows program on Debian 12: installs MinGW-w64, Wine and the tools
# from Debian's packages, builds wxWidgets, libcurl and expat from Debian's source
# packages as static libraries (once per machine, into a cache outside the clone), then
# the project into build-windows/: i686/stowline-setup.exe is the product, copied to
# build-windows/stowline-setup.exe. That is all it builds unless test builds are asked for:
# a test build holds the same program and the test programs, i686 in i686-tests/ (the
# product's twin, for the same i686 dependencies) and x86_64 in x86_64/ (the stand-in that
# the tests run where the machine runs no 32-bit code).
#   STOWLINE_WINDOWS_TEST_ARCHS  the test builds to make as well, by architecture: empty
#       (the default) none; "auto" the one the tests run here, i686 where the machine runs
#       32-bit code, else x86_64 (scripts/test.sh asks for that); or a list of i686 and
#       x86_64, such as "i686 x86_64" on a machine without 32-bit code, for the product's
#       rows in an emulated machine and the stand-in's here. Only their dependencies and
#       the product's are built. build-windows/test-build names the one this machine's
#       Wine runs (x86_64 where it runs no 32-bit code and both were made).
#   STOWLINE_WINDOWS_CACHE  the dependency cache (default /var/cache/stowline-windows for
#                           root, ~/.cache/stowline-windows for other users)
#   STOWLINE_WINDOWS_ONLY_DEPS=1  stop after the dependencies
#   STOWLINE_TESTS_WITHOUT_32_BIT=1  build and test as on a machine without 32-bit code
#   STOWLINE_MANIFEST_HOST, STOWLINE_MANIFEST_SCHEME, STOWLINE_TRUSTED_PUBLISHERS,
#   STOWLINE_REQUIRE_DIGEST_PIN
#     the product's CMake options of those names (a publisher's service, signers and
#     whether every manifest must pin its installer's digest);
#     the test build keeps the defaults, which its tests are written against
#   SOURCE_DATE_EPOCH  the project's build time; default the commit's (git log -1
#     --format=%ct), so that the same commit gives the same bytes; see docs/publishing.md
#     for a tree without git
# Each run logs to build-windows/logs/<build|deps>-<UTC time>-<pid>.log, each
# architecture's dependency build beside it (...-dependencies-<arch>.log); the last five
# runs of each kind are kept, and build-windows/build-windows.log (build-windows-deps.log
# for a run with STOWLINE_WINDOWS_ONLY_DEPS=1) links to the latest. The steps are in
# scripts/windows/: sources.sh (Debian's source packages), deps.sh (the libraries),
# project.sh (the builds).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/packages.sh"
cache=$windows_cache
out=$root/build-windows
jobs=$(nproc)
mkdir -p "$out"
# Every run a log of its own: a run for the dependencies only (the test command's, beside
# its other passes) and the build after it are both kept whole.
phase=build
[ "${STOWLINE_WINDOWS_ONLY_DEPS:-0}" = 1 ] && phase=deps
logs=$out/logs
mkdir -p "$logs"
run=$phase-$(date -u +%Y%m%dT%H%M%SZ)-$$
log=$logs/$run.log
: >"$log"
latest=build-windows.log
[ "$phase" = deps ] && latest=build-windows-deps.log
ln -sfn "logs/$run.log" "$out/$latest"
for old in $(ls "$logs" | grep -E "^$phase-[0-9TZ]+-[0-9]+\.log\$" | sort | head -n -5); do
  rm -f "$logs/$old" "$logs/${old%.log}"-dependencies-*.log
done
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
# The test builds asked for. "auto": the product's own architecture where Wine runs it, as
# the product's tables need nothing else; else the x86_64 stand-in, the one program Wine
# can run here.
runs_32_bit() { reason=$(PYTHONPATH="$root/python" python3 -m stowline_testing.wine runs-32-bit); }
test_archs=()
for arch in ${STOWLINE_WINDOWS_TEST_ARCHS:-}; do
  case $arch in
    auto)
      if runs_32_bit; then
        arch=i686
      else
        arch=x86_64
        say "The tables run on the x86_64 stand-in: this machine cannot run the 32-bit product ($reason)"
      fi ;;
    i686|x86_64) ;;
    *) say "STOWLINE_WINDOWS_TEST_ARCHS: \"$arch\" is none of auto, i686, x86_64"; exit 2 ;;
  esac
  case " ${test_archs[*]} " in *" $arch "*) ;; *) test_archs+=("$arch") ;; esac
done
fetch_sources
archs=i686
for arch in "${test_archs[@]}"; do [ "$arch" = i686 ] || archs+=" $arch"; done
build_dependencies "$archs"
[ "${STOWLINE_WINDOWS_ONLY_DEPS:-0}" = 1 ] && exit 0
build_project
