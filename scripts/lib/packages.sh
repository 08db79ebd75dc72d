# Sourced by the scripts that install what they need from Debian's packages. Run by a user
# other than root, they call sudo for that themselves; run under sudo from that user's
# clone, they would leave root-owned build folders in it, so they stop here.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] &&
  [ "$(stat -c %u "$(dirname "${BASH_SOURCE[0]}")/../..")" -ne 0 ]; then
  echo "Run the scripts as yourself ($SUDO_USER), not under sudo: they call sudo where they need root." >&2
  exit 1
fi

# How the scripts say what they do; build-windows.sh logs it as well.
declare -F say >/dev/null || say() { echo "$*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The cache of the Windows build (its dependencies, the Wine prefix, the emulated machine),
# outside the clone; python/stowline_testing/wine.py reads the same variable.
if [ "$(id -u)" -eq 0 ]; then
  windows_cache=${STOWLINE_WINDOWS_CACHE:-/var/cache/stowline-windows}
else
  windows_cache=${STOWLINE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/stowline-windows}
fi

# sudo drops DEBIAN_FRONTEND from the environment, so it is given to apt-get itself.
apt_get() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"
}

# Installs those of the named packages (name or name:arch) that are not installed.
install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  say "Installing ${missing[*]}"
  update_package_lists_once
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

update_package_lists_once() {
  [ -z "${package_lists_updated:-}" ] || return 0
  apt_get update -qq
  package_lists_updated=1
}

# The tests read how Debian 12's osslsigncode 2.5 signs and verifies; one installed from
# elsewhere (2.9 verifies otherwise) is replaced, on a machine that runs the tests only:
# scripts/sign-windows.sh works with the installed one and installs nothing.
install_debian_osslsigncode() {
  debian_osslsigncode && return 0
  say "Installing Debian's osslsigncode 2.5, which the tests are written against"
  update_package_lists_once
  apt_get install -y -qq --allow-downgrades osslsigncode=2.5-4
  debian_osslsigncode ||
    { echo "the osslsigncode first on PATH, $(command -v osslsigncode), is not Debian's 2.5" >&2; return 1; }
}

debian_osslsigncode() {
  osslsigncode --version 2>/dev/null | head -n 1 | grep -q '^osslsigncode 2\.5'
}
