# Sourced by tools/test-sanitizers.sh and tools/fuzz.sh: the one build they
# share (build-asan, QUORIN_ASAN_BUILD_DIR), AddressSanitizer + UBSan at -O1,
# with the libFuzzer targets beside the tests, so that the libraries are
# compiled once for both.
#   sanitizer_build DIR [TARGET...]   configures DIR (once) and builds the targets
sanitizer_build() {
  local dir="$1"
  shift
  export CC="${CC:-clang}" CXX="${CXX:-clang++}"
  source tools/compiler-cache.sh
  if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORIN_SANITIZE=ON -DQUORIN_FUZZ=ON \
      -DQUORIN_BUILD_BENCH=OFF -DQUORIN_SANITIZE_ALL="${QUORIN_SANITIZE_ALL:-0}" \
      "${compiler_cache_args[@]}" >/dev/null; then
    echo "sanitizer build: configure failed" >&2
    return 1
  fi
  ninja -C "$dir" "$@"
}
