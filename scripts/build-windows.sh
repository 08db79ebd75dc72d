#!/usr/bin/env bash
# Cross-builds the Windows program on Debian 12: installs MinGW-w64, Wine and the tools
# from Debian's packages, builds wxWidgets, libcurl and expat from Debian's source
# packages as static libraries (once per machine, into a cache outside the clone), then
# the project into build-windows/: i686/stowline-setup.exe is the product, x86_64/ holds
# the same program and the test programs; the tests run both under Wine.
#   STOWLINE_WINDOWS_CACHE  the dependency cache (default /var/cache/stowline-windows for
#                           root, ~/.cache/stowline-windows for other users)
#   STOWLINE_WINDOWS_ONLY_DEPS=1  stop after the dependencies
#   STOWLINE_WINDOWS_ARCHS  the architectures whose dependencies to build (default both)
#   STOWLINE_MANIFEST_HOST, STOWLINE_MANIFEST_SCHEME, STOWLINE_TRUSTED_PUBLISHERS
#     the product's CMake options of those names (a publisher's service and signers);
#     the x86_64 test build keeps the defaults, which its tests are written against
# The whole log goes to build-windows/build-windows.log.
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
log=$out/build-windows${STOWLINE_WINDOWS_ARCHS:+-${STOWLINE_WINDOWS_ARCHS// /-}}.log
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

# ---------------------------------------------------------------- sources
# deb-src entries beside the machine's own Debian entries: same URIs, suites, components.
debsrc_list=/etc/apt/sources.list.d/stowline-deb-src.sources
add_deb_src() {
  local tmp
  tmp=$(mktemp)
  python3 "$root/scripts/windows/deb_src.py" --skip "$debsrc_list" >"$tmp"
  if ! cmp -s "$tmp" "$debsrc_list" 2>/dev/null; then
    say "Adding deb-src entries for the machine's Debian sources"
    as_root install -m 644 "$tmp" "$debsrc_list"
    apt_get update -qq
  fi
  rm -f "$tmp"
}

# Bookworm's versions first (a newer security upload's .dsc is not always on the
# mirror), then whatever the source index offers, newest first.
declare -A pinned=(
  [wxwidgets3.2]=3.2.2+dfsg-2
  [curl]=7.88.1-10+deb12u15
  [expat]=2.5.0-1+deb12u2
)
declare -A version
srcdir="$cache/src"
fetch_source() {
  local pkg=$1 v candidates
  for d in "$srcdir/$pkg"_*/; do
    [ -f "$d/.fetched" ] || continue
    v=$(basename "$d"); v=${v#"$pkg"_}
    if [ "$v" = "${pinned[$pkg]}" ] || [ -z "${version[$pkg]:-}" ]; then version[$pkg]=$v; fi
  done
  [ -n "${version[$pkg]:-}" ] && return 0
  add_deb_src
  candidates="${pinned[$pkg]} $(apt-cache showsrc "$pkg" | awk '/^Version:/ { print $2 }' | sort -rV | tr '\n' ' ')"
  for v in $candidates; do
    local dir="$srcdir/${pkg}_$v"
    rm -rf "$dir"; mkdir -p "$dir"
    if (cd "$dir" && apt-get source --download-only -qq "$pkg=$v"); then
      touch "$dir/.fetched"
      version[$pkg]=$v
      say "Fetched the source of $pkg $v"
      return 0
    fi
    rm -rf "$dir"
  done
  echo "no source version of $pkg could be fetched" >&2
  return 1
}

# Unpacks a fetched source with Debian's patches applied into $2.
unpack_source() {
  local pkg=$1 dest=$2
  rm -rf "$dest"
  dpkg-source --no-check -x "$srcdir/${pkg}_${version[$pkg]}"/*.dsc "$dest"
}

# ---------------------------------------------------------------- dependencies
# Flags every dependency is built with; part of the cache key.
# Sized for a download that comes before everything else: -Os, and sections the
# program's link can drop one by one.
common_cflags="-Os -ffunction-sections -fdata-sections"
# i686 unwinds with DWARF tables, which the linker keeps whole and which keep alive every
# function they describe; nothing in the program unwinds (it throws no exceptions), so
# i686 gets none. x86_64 keeps its SEH unwind data, which Windows itself walks.
declare -A arch_cflags=([i686]="-fno-asynchronous-unwind-tables" [x86_64]="")
expat_flags=(-DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF
  -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=ON)
curl_flags=(-DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF
  -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF
  -DCURL_USE_GSSAPI=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_LDAP=ON
  -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_COOKIES=ON
  -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_GETOPTIONS=ON -DCURL_DISABLE_HSTS=ON
  -DCURL_DISABLE_LIBCURL_OPTION=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON
  -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_PARSEDATE=ON -DCURL_DISABLE_VERBOSE_STRINGS=ON)
# The toolkit: what the program uses, and its GUI log target (the error box and the log
# dialog). The dialog needs the list control, image list and collapsible pane; without the
# pane, wx 3.2 leaves the details list lying over the dialog's message. wx 3.2.2's MSW
# port does not compile without menus, the menu bar, the text control and tooltips.
wx_flags=(--with-msw --disable-shared --disable-all-features --disable-debug_flag
  --enable-gui --enable-unicode --disable-exceptions --enable-no_exceptions --enable-threads --enable-ole
  --enable-variant --enable-dataobj --with-expat=sys --without-opengl
  --without-libpng --without-libjpeg --without-libtiff --without-zlib --without-liblzma
  --enable-intl --enable-log --enable-file --enable-ffile --enable-stdpaths
  --enable-longlong --enable-streams --enable-stopwatch --enable-timer
  --enable-dynlib --enable-dynamicloader --enable-sysoptions --enable-regkey --enable-uxtheme
  --enable-wxdib --enable-image --enable-ico_cur --enable-menus --enable-menubar --enable-button --enable-textctrl --enable-tooltips
  --enable-stattext --enable-statline --enable-statbmp --enable-gauge --enable-msgdlg
  --enable-progressdlg --enable-loggui --enable-logdialog --enable-listctrl --enable-imaglist
  --enable-collpane --disable-std_iostreams --disable-accessibility --disable-precomp-headers)

deps_key() {
  local host=$1
  {
    echo "recipe 1"
    echo "wx ${version[wxwidgets3.2]} curl ${version[curl]} expat ${version[expat]}"
    echo "$common_cflags ${arch_cflags[${host%%-*}]} ${expat_flags[*]} ${curl_flags[*]} ${wx_flags[*]}"
    "$host-g++-posix" --version | head -1
    dpkg-query -W -f='${Version}\n' "binutils-mingw-w64-${host%%-*}" 2>/dev/null \
      || dpkg-query -W -f='${Version}\n' binutils-mingw-w64-x86-64
  } | sha256sum | cut -c1-16
}

build_deps() {
  local host=$1 arch=${1%%-*} prefix=$2
  local work="$cache/work-$arch"
  local toolchain="$root/cmake/mingw-w64-$arch.cmake"
  local cflags="$common_cflags ${arch_cflags[$arch]} -ffile-prefix-map=$work=/src"
  rm -rf "$work" "$prefix"
  mkdir -p "$work"

  say "[$arch] expat ${version[expat]}"
  unpack_source expat "$work/expat"
  local expat_src="$work/expat"
  [ -f "$expat_src/expat/CMakeLists.txt" ] && expat_src="$expat_src/expat"
  # Debian's security patches test "XML_DTD == 1"; the CMake header template defines it empty.
  sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$expat_src/expat_config.h.cmake"
  cmake -S "$expat_src" -B "$work/expat-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_INSTALL_PREFIX="$prefix" "${expat_flags[@]}"
  cmake --build "$work/expat-build" -j "$jobs"
  cmake --install "$work/expat-build"
  # Expat names its static library after the runtime on Windows; wx-config links -lexpat.
  if [ ! -f "$prefix/lib/libexpat.a" ]; then
    cp "$(ls "$prefix"/lib/libexpat*.a | head -1)" "$prefix/lib/libexpat.a"
  fi

  say "[$arch] curl ${version[curl]}"
  unpack_source curl "$work/curl"
  # Debian renames the library for its GnuTLS and NSS flavours; undo that.
  if [ -f "$work/curl/debian/patches/series" ]; then
    tac "$work/curl/debian/patches/series" | grep -E '^[0-9]+_(gnutls|nss)\.patch' | while read -r p _; do
      patch -d "$work/curl" -R -p1 <"$work/curl/debian/patches/$p"
    done
  fi
  cmake -S "$work/curl" -B "$work/curl-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_INSTALL_PREFIX="$prefix" "${curl_flags[@]}"
  cmake --build "$work/curl-build" -j "$jobs"
  cmake --install "$work/curl-build"

  say "[$arch] wxWidgets ${version[wxwidgets3.2]}"
  # The libraries only: the XRC compiler (wxrc), a tool of the toolkit's own, needs the
  # command-line parser, which the program does without.
  local no_wxrc=(__wxrc___depname= __install_wxrc___depname=)
  unpack_source wxwidgets3.2 "$work/wx"
  mkdir -p "$work/wx-build"
  (cd "$work/wx-build" &&
    ../wx/configure --host="$host" --build="$(gcc -dumpmachine)" --prefix="$prefix" \
      CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib -D" \
      WINDRES="$host-windres" \
      CFLAGS="$cflags" CXXFLAGS="$cflags" \
      CPPFLAGS="-I$prefix/include -DXML_STATIC" LDFLAGS="-L$prefix/lib" \
      "${wx_flags[@]}" &&
    make -j "$jobs" "${no_wxrc[@]}" && make install "${no_wxrc[@]}")
  rm -rf "$work"
}

# ---------------------------------------------------------------- main
say "Log: $log"
mkdir -p "$srcdir"
for pkg in wxwidgets3.2 curl expat; do fetch_source "$pkg"; done

declare -A deps
for host in i686-w64-mingw32 x86_64-w64-mingw32; do
  arch=${host%%-*}
  prefix="$cache/$arch-$(deps_key "$host")"
  deps[$arch]=$prefix
  case " ${STOWLINE_WINDOWS_ARCHS:-i686 x86_64} " in *" $arch "*) ;; *) continue ;; esac
  # One build per architecture at a time on this machine; a second run waits for it.
  exec {lock}>"$cache/$arch.lock"
  flock "$lock"
  if [ -f "$prefix/.complete" ]; then
    say "[$arch] dependencies from the cache: $prefix"
  else
    start=$(date +%s)
    say "[$arch] building the dependencies into $prefix (about 10-15 minutes)"
    build_deps "$host" "$prefix"
    touch "$prefix/.complete"
    say "[$arch] dependencies built in $(( $(date +%s) - start )) s"
  fi
  exec {lock}>&-
done
[ "${STOWLINE_WINDOWS_ONLY_DEPS:-0}" = 1 ] && exit 0

# ---------------------------------------------------------------- the project
# Same bytes from every build of the same commit.
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1)
export SOURCE_DATE_EPOCH

# The publisher's options, for the product only; one not given goes back to its default.
publisher_options=()
for option in STOWLINE_MANIFEST_HOST STOWLINE_MANIFEST_SCHEME STOWLINE_TRUSTED_PUBLISHERS; do
  if [ -n "${!option+set}" ]; then
    publisher_options+=("-D$option=${!option}")
  else
    publisher_options+=("-U$option")
  fi
done

configure_project() {
  local arch=$1 dir=$2 tests=$3
  shift 3
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-$arch.cmake" \
    -DSTOWLINE_WINDOWS_DEPS="${deps[$arch]}" \
    -DwxWidgets_CONFIG_EXECUTABLE="${deps[$arch]}/bin/wx-config" \
    -DSTOWLINE_BENCH=OFF -DSTOWLINE_TESTS="$tests" "$@"
}

say "[i686] building the product"
configure_project i686 "$out/i686" OFF "${publisher_options[@]}"
cmake --build "$out/i686" -j "$jobs"
cp "$out/i686/app/stowline-setup.exe" "$out/stowline-setup.exe"

say "[x86_64] building the program and the test programs"
configure_project x86_64 "$out/x86_64" ON
cmake --build "$out/x86_64" -j "$jobs"

# Lets the tests rebuild the product elsewhere and compare the bytes.
{
  echo "STOWLINE_WINDOWS_DEPS_I686=${deps[i686]}"
  echo "STOWLINE_WINDOWS_DEPS_X86_64=${deps[x86_64]}"
  echo "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
} >"$out/deps.env"
# ... and with the product's own options, one CMake argument a line.
: >"$out/product-options.txt"
for option in "${publisher_options[@]}"; do echo "$option" >>"$out/product-options.txt"; done
say "Built $out/stowline-setup.exe ($(stat -c %s "$out/stowline-setup.exe") bytes)"
