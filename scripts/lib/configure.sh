# Sourced by the scripts that build the Linux program.
# configure_build DIR [CMake options]: configures DIR with Ninja and every option of the
# project set, to what the tests, the demo and the tools are written against unless an
# option given after DIR says otherwise, so that nothing configured into DIR before (a
# publisher's service and signers, say) carries over.
configure_build() {
  local dir=$1
  shift
  cmake -S "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSTOWLINE_MANIFEST_HOST=downloads.stowline.example -DSTOWLINE_MANIFEST_SCHEME=http \
    -DSTOWLINE_TRUSTED_PUBLISHERS= -DSTOWLINE_REQUIRE_DIGEST_PIN=OFF -DSTOWLINE_TESTS=ON -DSTOWLINE_BENCH=ON \
    -DSTOWLINE_SANITIZE=OFF -DSTOWLINE_FUZZ=OFF "$@"
}
