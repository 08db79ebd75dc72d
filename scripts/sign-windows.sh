#!/usr/bin/env bash
# Signs the Windows product as a publisher does (Authenticode, SHA-256, osslsigncode), then
# proves two things: the signed file verifies, with our own verify-signature and with
# osslsigncode, against the publisher's root; and signing changed nothing else: with the
# signature removed again the file is the unsigned build, byte for byte. --out is replaced
# only by a file that passed all of that: a refusal leaves an earlier one as it was.
#
#   sign-windows.sh --pkcs12 FILE --root PEM [options]
#     --pkcs12 FILE        the signing certificate, its chain and key
#     --password-file FILE the PKCS#12 password (else STOWLINE_SIGN_PASSWORD, which no program
#                          this starts gets in its environment; never an argument)
#     --root PEM           the root the signature must verify against
#     --timestamp URL      an RFC 3161 timestamping service (optional)
#     --tsa-root PEM       the root the timestamp must verify against (default: --root)
#     --in FILE            default build-windows/stowline-setup.exe (left as it is)
#     --out FILE           default build-windows/signed/stowline-setup.exe (a file: a folder
#                          is refused)
#   STOWLINE_VERIFY_SIGNATURE names the verify-signature tool (default: built into build/).
set -euo pipefail

# The password is taken out of the environment before anything is started, so that no
# program started here finds it there; osslsigncode reads it from a pipe.
if [ -n "${STOWLINE_SIGN_PASSWORD+set}" ]; then
  sign_password=$STOWLINE_SIGN_PASSWORD
  unset STOWLINE_SIGN_PASSWORD
fi

root=$(cd "$(dirname "$0")/.." && pwd)
in=$root/build-windows/stowline-setup.exe
out=$root/build-windows/signed/stowline-setup.exe
pkcs12="" password_file="" trust_root="" timestamp="" tsa_root=""

# The usage is this header: its comment lines up to the first line of code.
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --pkcs12) pkcs12=$2 ;;
    --password-file) password_file=$2 ;;
    --root) trust_root=$2 ;;
    --timestamp) timestamp=$2 ;;
    --tsa-root) tsa_root=$2 ;;
    --in) in=$2 ;;
    --out) out=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$pkcs12" ] && [ -n "$trust_root" ] || usage
tsa_root=${tsa_root:-$trust_root}
fail() { echo "sign-windows: $*" >&2; exit 1; }
[ -f "$in" ] || fail "no unsigned program at $in (run scripts/build-windows.sh)"
[ -f "$pkcs12" ] || fail "no PKCS#12 file at $pkcs12"
[ -f "$trust_root" ] || fail "no root certificate at $trust_root"
[ -f "$tsa_root" ] || fail "no timestamping root certificate at $tsa_root"
# mv would put the signed file inside a folder, under another name.
[ ! -d "$out" ] && [ "${out%/}" = "$out" ] ||
  fail "--out $out is a folder: give the signed file's path, such as ${out%/}/stowline-setup.exe"
if [ -z "$password_file" ] && [ -z "${sign_password+set}" ]; then
  fail "no password: give --password-file or set STOWLINE_SIGN_PASSWORD"
fi
[ -z "$password_file" ] || [ -f "$password_file" ] || fail "no password file at $password_file"

# Nothing is installed here: this runs on the publisher's signing machine. Every check
# below reads exit statuses and compares bytes, so a version that signs otherwise is
# refused, never trusted; Debian 12's 2.5 is the one the tests run.
command -v osslsigncode >/dev/null ||
  fail "signing needs osslsigncode (Debian 12's 2.5: sudo apt-get install osslsigncode)"

verify_tool=${STOWLINE_VERIFY_SIGNATURE:-$root/build/sigcheck/verify-signature}
if [ ! -x "$verify_tool" ]; then
  [ -z "${STOWLINE_VERIFY_SIGNATURE:-}" ] || fail "STOWLINE_VERIFY_SIGNATURE is not a program: $verify_tool"
  echo "Building verify-signature into build/"
  # build/ as it stands, whatever its generator and options (verify-signature depends on
  # none), or configured without the tests, whose packages a signing machine need not have.
  if [ ! -f "$root/build/CMakeCache.txt" ]; then
    source "$root/scripts/lib/configure.sh"
    configure_build "$root/build" -DSTOWLINE_TESTS=OFF -DSTOWLINE_BENCH=OFF >/dev/null ||
      fail "configuring build/ failed: install the build's packages (bash scripts/setup.sh --build) or give STOWLINE_VERIFY_SIGNATURE"
  fi
  cmake --build "$root/build" --target verify-signature >/dev/null ||
    fail "building verify-signature failed: give STOWLINE_VERIFY_SIGNATURE"
fi

# Everything is made in a folder beside --out, so that the last step is a rename on one
# file system: --out is either the earlier file or the new one, never a part of either.
mkdir -p "$(dirname "$out")"
work=$(mktemp -d "$(dirname "$out")/.sign-windows.XXXXXX")
trap 'rm -rf "$work"' EXIT

# sign_into FILE [URL]: signs --in into FILE, timestamped by URL when given. The password
# reaches osslsigncode through a pipe, never through its arguments.
sign_into() {
  local args=(sign -pkcs12 "$pkcs12" -h sha256 -in "$in" -out "$1")
  [ -z "${2:-}" ] || args+=(-ts "$2")
  if [ -n "$password_file" ]; then
    osslsigncode "${args[@]}" -readpass "$password_file"
  else
    osslsigncode "${args[@]}" -readpass <(printf '%s' "$sign_password")
  fi
}
# osslsigncode fails when it gets no timestamp, so a file signed with --timestamp has one.
sign_into "$work/signed.exe" "$timestamp" >"$work/sign.log" 2>&1 ||
  { cat "$work/sign.log" >&2; fail "signing failed"; }

# Our verifier checks the signer's and the timestamp's chains against one store, so it is
# given both roots, and would accept a signer issued under the timestamping root as well.
# osslsigncode below takes the two roots apart (-CAfile, -TSA-CAfile): it is the check that
# holds the signer to the publisher's root. It exits with 0 when the timestamp alone
# fails, so the timestamp's chain is held by our verifier.
mkdir "$work/no-certs"
{ cat "$trust_root"; echo; cat "$tsa_root"; } >"$work/roots.pem"
accepted() {
  SSL_CERT_FILE=$work/roots.pem SSL_CERT_DIR=$work/no-certs "$verify_tool" "$1"
}
if ! accepted "$work/signed.exe" 2>"$work/verify-signature.log"; then
  cat "$work/verify-signature.log" >&2
  # Accepted when signed again without the timestamp: the timestamp's chain ends at
  # neither root, most often because --tsa-root was left out.
  if [ -n "$timestamp" ] && sign_into "$work/untimestamped.exe" >/dev/null 2>&1 &&
    accepted "$work/untimestamped.exe" 2>/dev/null; then
    [ "$tsa_root" != "$trust_root" ] ||
      fail "the timestamp's chain does not end at --root: give the timestamping service's root with --tsa-root"
    fail "the timestamp's chain ends neither at --root nor at --tsa-root $tsa_root"
  fi
  fail "verify-signature rejects the signed file"
fi
osslsigncode verify -in "$work/signed.exe" -CAfile "$trust_root" -TSA-CAfile "$tsa_root" \
  >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "osslsigncode verify rejects the signed file"; }

osslsigncode remove-signature -in "$work/signed.exe" -out "$work/stripped.exe" >"$work/strip.log" 2>&1 ||
  { cat "$work/strip.log" >&2; fail "removing the signature failed"; }
if ! cmp -s "$in" "$work/stripped.exe"; then
  # Name what differs: osslsigncode writes a computed PE checksum where the build left 0,
  # and pads a file whose length is not a multiple of 8 before the signature.
  python3 - "$in" "$work/stripped.exe" >&2 <<'PY' || true
import struct, sys
a, b = (open(p, "rb").read() for p in sys.argv[1:3])
pe = struct.unpack_from("<I", a, 0x3C)[0]
checksum = pe + 24 + 64
print("unsigned %d bytes, with the signature removed %d bytes" % (len(a), len(b)))
print("checksum field: %#x, after: %#x" % (struct.unpack_from("<I", a, checksum)[0],
                                          struct.unpack_from("<I", b, checksum)[0]))
print("differing offsets: %s" % [i for i in range(min(len(a), len(b))) if a[i] != b[i]][:16])
PY
  fail "with the signature removed the file is not the unsigned build"
fi
mv -f -T "$work/signed.exe" "$out"
echo "Signed $out ($(stat -c %s "$out") bytes); verified, and without its signature it is $in byte for byte"
