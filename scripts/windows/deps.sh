# Sourced by scripts/build-windows.sh: wxWidgets, libcurl and expat built as static
# libraries for each architecture, once per machine, into the cache. Reads root, cache,
# jobs and say() from the script, version[] from sources.sh.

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
# --enable-repro-build keeps the build's date and time out of the library's version text.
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
  --enable-collpane --disable-std_iostreams --disable-accessibility --disable-precomp-headers
  --enable-repro-build)
# Of the libraries that configure leaves, the program links core, base and xml: the network
# library (wxSocket, wxWebRequest) and the empty adv library are not built.
wx_unused_libs=(__netlib___depname= __install_netlib___depname=
  __advlib___depname= __install_advlib___depname=)

deps_key() {
  local host=$1
  {
    # The recipe itself, as bash keeps it (without its comments), the patches it applies
    # to the sources, and the toolchain files that expat's and libcurl's builds read.
    declare -f build_deps build_expat build_curl build_wx unpack_source source_time
    cat "$root"/scripts/windows/patches/*.patch "$root"/cmake/mingw-w64-*.cmake
    echo "wx ${version[wxwidgets3.2]} curl ${version[curl]} expat ${version[expat]}"
    echo "$common_cflags ${arch_cflags[${host%%-*}]} ${expat_flags[*]} ${curl_flags[*]} ${wx_flags[*]}"
    echo "${wx_unused_libs[*]}"
    "$host-g++-posix" --version | head -1
    dpkg-query -W -f='${Version}\n' "binutils-mingw-w64-${host%%-*}" 2>/dev/null \
      || dpkg-query -W -f='${Version}\n' binutils-mingw-w64-x86-64
  } | sha256sum | cut -c1-16
}

# The same bytes from every cold build, in any cache folder: the folders the libraries are
# built in and installed to are mapped away, and each library's build time is its Debian
# source package's (the latest changelog entry), as Debian's own package build takes it,
# so that the time is the same for every commit that shares the cached libraries.
build_deps() {
  local host=$1 arch=${1%%-*} prefix=$2
  local work="$cache/work-$arch"
  local toolchain="$root/cmake/mingw-w64-$arch.cmake"
  local cflags="$common_cflags ${arch_cflags[$arch]} -ffile-prefix-map=$work=/src -ffile-prefix-map=$prefix=/deps"
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  # libcurl needs neither of the others: its configure step, most of its time and on one
  # core, runs beside expat's and the toolkit's builds. Its log follows theirs.
  build_curl >"$work/curl.log" 2>&1 &
  local curl=$!
  build_expat
  build_wx
  local status=0
  wait "$curl" || status=$?
  cat "$work/curl.log"
  [ "$status" -eq 0 ] || { echo "libcurl failed (exit status $status)"; return "$status"; }
  rm -rf "$work"
}

# build_deps' steps, with its host, arch, prefix, work, toolchain and cflags.
build_expat() {
  say "[$arch] expat ${version[expat]}"
  unpack_source expat "$work/expat"
  local SOURCE_DATE_EPOCH; SOURCE_DATE_EPOCH=$(source_time "$work/expat"); export SOURCE_DATE_EPOCH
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
}

build_curl() {
  say "[$arch] curl ${version[curl]}"
  unpack_source curl "$work/curl"
  local SOURCE_DATE_EPOCH; SOURCE_DATE_EPOCH=$(source_time "$work/curl"); export SOURCE_DATE_EPOCH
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
}

# An unpacked source package's time: its latest changelog entry's, in seconds.
source_time() { (cd "$1" && dpkg-parsechangelog -STimestamp); }

# The toolkit's own configure finds no libcurl (it does not use the build machine's
# pkg-config for another host), so it does not matter whether libcurl is installed yet.
# Its install folder, which configure builds in as wxGetInstallPrefix()'s answer, is
# left out: it means nothing on Windows, and would put the cache's folder in the program.
build_wx() {
  say "[$arch] wxWidgets ${version[wxwidgets3.2]}"
  # The libraries only: the XRC compiler (wxrc), a tool of the toolkit's own, needs the
  # command-line parser, which the program does without.
  local no_wxrc=(__wxrc___depname= __install_wxrc___depname=)
  unpack_source wxwidgets3.2 "$work/wx"
  local SOURCE_DATE_EPOCH; SOURCE_DATE_EPOCH=$(source_time "$work/wx"); export SOURCE_DATE_EPOCH
  for p in "$root"/scripts/windows/patches/wx-*.patch; do patch -d "$work/wx" -p1 <"$p"; done
  mkdir -p "$work/wx-build"
  (cd "$work/wx-build" &&
    ../wx/configure --host="$host" --build="$(gcc -dumpmachine)" --prefix="$prefix" \
      CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib -D" \
      WINDRES="$host-windres" \
      CFLAGS="$cflags" CXXFLAGS="$cflags" \
      CPPFLAGS="-I$prefix/include -DXML_STATIC" LDFLAGS="-L$prefix/lib" \
      "${wx_flags[@]}" &&
    sed -i '/^#define wxINSTALL_PREFIX /d' lib/wx/include/*/wx/setup.h &&
    make -j "$jobs" "${no_wxrc[@]}" "${wx_unused_libs[@]}" &&
    make install "${no_wxrc[@]}" "${wx_unused_libs[@]}")
}

# Sets deps[] to each architecture's dependency folder, building those of $1 (the
# architectures asked for) that the cache does not hold yet. The architectures build side
# by side: most of a cold build is the configure steps, each of which runs on one core.
declare -A deps
build_dependencies() {
  local host arch prefix pids=() archs=() i failed=0
  for host in i686-w64-mingw32 x86_64-w64-mingw32; do
    arch=${host%%-*}
    prefix="$cache/$arch-$(deps_key "$host")"
    deps[$arch]=$prefix
    case " $1 " in *" $arch "*) ;; *) continue ;; esac
    cached_deps "$host" "$prefix" >"$(deps_log "$arch")" 2>&1 &
    pids+=($!)
    archs+=("$arch")
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      failed=1
      say "[${archs[$i]}] the dependencies failed; the end of $(deps_log "${archs[$i]}"):"
      tail -n 40 "$(deps_log "${archs[$i]}")" | tee /dev/fd/3
    fi
  done
  return $failed
}

# Each architecture's dependency build logs beside the run's own log.
deps_log() { echo "${log%.log}-dependencies-$1.log"; }

cached_deps() {
  local host=$1 arch=${1%%-*} prefix=$2 lock start
  # One build per architecture at a time on this machine; a second run waits for it.
  exec {lock}>"$cache/$arch.lock"
  flock "$lock"
  if [ -f "$prefix/.complete" ]; then
    say "[$arch] dependencies from the cache: $prefix"
  else
    start=$(date +%s)
    say "[$arch] building the dependencies into $prefix (about 5-20 minutes)"
    build_deps "$host" "$prefix"
    touch "$prefix/.complete"
    say "[$arch] dependencies built in $(( $(date +%s) - start )) s"
  fi
  exec {lock}>&-
}
