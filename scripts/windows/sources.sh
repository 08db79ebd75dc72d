# Sourced by scripts/build-windows.sh: the source packages of wxWidgets, libcurl and expat
# from Debian, fetched once into the cache and unpacked with Debian's patches applied.
# Reads root, cache and say() from the script.

# Bookworm's versions first (a newer security upload's .dsc is not always on the
# mirror), then whatever the source index offers, newest first.
source_packages=(wxwidgets3.2 curl expat)
declare -A pinned=(
  [wxwidgets3.2]=3.2.2+dfsg-2
  [curl]=7.88.1-10+deb12u15
  [expat]=2.5.0-1+deb12u2
)
declare -A version
srcdir="$cache/src"

# A version other than the pinned one is said on the output: the product's bytes then
# differ from a build of the same commit from the pinned sources.
fetch_sources() {
  local pkg
  mkdir -p "$srcdir"
  for pkg in "${source_packages[@]}"; do
    fetch_source "$pkg"
    [ "${version[$pkg]}" = "${pinned[$pkg]}" ] ||
      say "WARNING: the source of $pkg is ${version[$pkg]}: the pinned ${pinned[$pkg]} could not be fetched"
  done
}

# The source versions, the patches applied to them and the toolchain's packages, as
# comment lines for build-windows/product-options.txt.
source_notes() {
  local pkg p
  for pkg in "${source_packages[@]}"; do
    if [ "${version[$pkg]}" = "${pinned[$pkg]}" ]; then
      echo "# source $pkg ${version[$pkg]} (pinned)"
    else
      echo "# source $pkg ${version[$pkg]} (fallback: pinned ${pinned[$pkg]} not available)"
    fi
  done
  for p in "$root"/scripts/windows/patches/*.patch; do
    echo "# patch $(basename "$p") $(sha256sum <"$p" | cut -c1-16)"
  done
  # The product's compiler, linker and MinGW's headers and libraries: another version of
  # any of them gives other bytes.
  dpkg-query -W -f='# package ${Package} ${Version}\n' g++-mingw-w64-i686-posix \
    gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
}

# Sets version[$1]: the pinned version when the cache holds it, else another one there,
# else the first that can be fetched.
fetch_source() {
  local pkg=$1 d v candidates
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

# Unpacks a fetched source with Debian's patches applied into $2.
unpack_source() {
  local pkg=$1 dest=$2
  rm -rf "$dest"
  dpkg-source --no-check -x "$srcdir/${pkg}_${version[$pkg]}"/*.dsc "$dest"
}
