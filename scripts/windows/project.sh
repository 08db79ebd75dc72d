# Sourced by scripts/build-windows.sh: the project built with the cached dependencies, the
# product into build-windows/i686 (copied to build-windows/stowline-setup.exe) and, for each
# architecture in test_archs, the same program with the test programs into its test build,
# build-windows/i686-tests or build-windows/x86_64. Reads root, out, jobs, test_archs and
# say() from the script, deps[] from deps.sh, source_notes() from sources.sh.

configure_project() {
  local arch=$1 dir=$2 tests=$3
  shift 3
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-$arch.cmake" \
    -DSTOWLINE_WINDOWS_DEPS="${deps[$arch]}" \
    -DwxWidgets_CONFIG_EXECUTABLE="${deps[$arch]}/bin/wx-config" \
    -DSTOWLINE_BENCH=OFF -DSTOWLINE_TESTS="$tests" "$@"
}

build_project() {
  # Same bytes from every build of the same commit: its time is the build's. A tree
  # without git takes its newest file's time, which in a tree unpacked from `git archive`
  # is the commit's.
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    if ! SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null); then
      SOURCE_DATE_EPOCH=$(find "$root" -path "$root/build*" -prune -o -type f -printf '%T@\n' |
        sort -n | tail -n 1 | cut -d. -f1)
      say "No git checkout: the build time is the newest file's, $SOURCE_DATE_EPOCH"
    fi
  fi
  export SOURCE_DATE_EPOCH

  # The publisher's options, for the product only; one not given goes back to its default.
  local publisher_options=() option
  for option in STOWLINE_MANIFEST_HOST STOWLINE_MANIFEST_SCHEME STOWLINE_TRUSTED_PUBLISHERS \
      STOWLINE_REQUIRE_DIGEST_PIN; do
    if [ -n "${!option+set}" ]; then
      publisher_options+=("-D$option=${!option}")
    else
      publisher_options+=("-U$option")
    fi
  done

  say "[i686] building the product"
  configure_project i686 "$out/i686" OFF "${publisher_options[@]}"
  cmake --build "$out/i686" -j "$jobs"
  cp "$out/i686/app/stowline-setup.exe" "$out/stowline-setup.exe"

  # Each in a folder of its own, so that the product's stays as the product is built alone.
  local arch tests here=""
  for arch in "${test_archs[@]}"; do
    tests=$arch
    [ "$arch" = i686 ] && tests=i686-tests
    say "[$arch] building the program and the test programs into $out/$tests"
    configure_project "$arch" "$out/$tests" ON
    cmake --build "$out/$tests" -j "$jobs"
    # The one this machine's Wine runs, of both: the product's twin where it runs 32-bit
    # code, else the stand-in.
    if [ -z "$here" ]; then
      here=$tests
    elif runs_32_bit; then
      here=i686-tests
    else
      here=x86_64
    fi
  done

  # Lets the tests rebuild the product elsewhere and compare the bytes ...
  {
    echo "STOWLINE_WINDOWS_DEPS_I686=${deps[i686]}"
    echo "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
  } >"$out/deps.env"
  # ... and with the product's own options, one CMake argument a line, after the source
  # versions it was built from as comments.
  { source_notes; printf '%s\n' "${publisher_options[@]}"; } >"$out/product-options.txt"
  # The test build's folder, for tests/windows/run-tests.sh and the file checks; none
  # after a build of the product alone, so that no test runs an older build's programs.
  if [ -n "$here" ]; then echo "$here" >"$out/test-build"; else rm -f "$out/test-build"; fi
  say "Built $out/stowline-setup.exe ($(stat -c %s "$out/stowline-setup.exe") bytes)"
}
