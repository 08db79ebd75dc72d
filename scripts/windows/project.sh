# Sourced by scripts/build-windows.sh: the project built with the cached dependencies, the
# product into build-windows/i686 (copied to build-windows/stowline-setup.exe) and the same
# program with the test programs into the test build, build-windows/i686-tests or, for
# test_arch x86_64, build-windows/x86_64; test_builds may add the other. Reads root, out,
# jobs, test_arch, test_builds and say() from the script, deps[] from deps.sh,
# source_notes() from sources.sh.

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
  # Same bytes from every build of the same commit.
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1)
  export SOURCE_DATE_EPOCH

  # The publisher's options, for the product only; one not given goes back to its default.
  local publisher_options=() option
  for option in STOWLINE_MANIFEST_HOST STOWLINE_MANIFEST_SCHEME STOWLINE_TRUSTED_PUBLISHERS; do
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

  # Its own folder, so that the product's stays as the product is built alone.
  local tests=$test_arch build arch
  [ "$test_arch" = i686 ] && tests=i686-tests
  for build in $tests ${test_builds//$tests/}; do
    arch=${build%-tests}
    say "[$arch] building the program and the test programs into $out/$build"
    configure_project "$arch" "$out/$build" ON
    cmake --build "$out/$build" -j "$jobs"
  done

  # Lets the tests rebuild the product elsewhere and compare the bytes ...
  {
    echo "STOWLINE_WINDOWS_DEPS_I686=${deps[i686]}"
    echo "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
  } >"$out/deps.env"
  # ... and with the product's own options, one CMake argument a line, after the source
  # versions it was built from as comments.
  { source_notes; printf '%s\n' "${publisher_options[@]}"; } >"$out/product-options.txt"
  # The test build's folder, for tests/windows/run-tests.sh and the file checks.
  echo "$tests" >"$out/test-build"
  say "Built $out/stowline-setup.exe ($(stat -c %s "$out/stowline-setup.exe") bytes)"
}
