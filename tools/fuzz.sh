#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) and runs each for a bounded time, several
# at once, starting from its committed seed corpus. Exits non-zero when a target
# crashes, hangs, leaks or fails to build; prints one summary line per target.
#
#   tools/fuzz.sh                      # every target, 60 s each
#   FUZZ_SECONDS=600 tools/fuzz.sh     # the long run
#   tools/fuzz.sh json_reader ...      # some targets only
#
# Crashing inputs are kept in $build/fuzz-artifacts/<target>-crash-*; replay one
# with `$build/fuzz/fuzz_<target> <file>` and turn it into a unit test.
set -uo pipefail
cd "$(dirname "$0")/.."
source_dir="$PWD"
# The fuzz targets are part of the sanitizer build (tools/sanitizer-build.sh):
# after tools/test-sanitizers.sh they are built already.
build_dir="${QUORIN_FUZZ_BUILD_DIR:-${QUORIN_ASAN_BUILD_DIR:-build-asan}}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-$(nproc)}"

source tools/sanitizer-build.sh
if ! sanitizer_build "$build_dir" fuzzers; then
  echo "fuzz: build failed" >&2
  exit 1
fi

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

artifacts="$build_dir/fuzz-artifacts"
logs="$build_dir/fuzz-logs"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts" "$logs"

run_one() {
  local target="$1"
  local exe="$build_dir/fuzz/fuzz_$target"
  local corpus="$work/$target"
  mkdir -p "$corpus"
  # New inputs go to the scratch corpus; the committed seeds are only read.
  # -timeout catches hangs, -rss_limit_mb runaway memory; UBSan reports abort.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$exe" "$corpus" "$source_dir/fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
    >"$logs/$target.log" 2>&1
  echo $? >"$work/$target.rc"
}

started=$(date +%s)
running=0
for target in "${targets[@]}"; do
  if [[ ! -x "$build_dir/fuzz/fuzz_$target" ]]; then
    echo "fuzz: no target fuzz_$target" >&2
    echo 1 >"$work/$target.rc"
    continue
  fi
  run_one "$target" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-20s %-6s %12s %8s %7s\n' target result executions corpus seeds
for target in "${targets[@]}"; do
  rc="$(cat "$work/$target.rc" 2>/dev/null || echo 1)"
  log="$logs/$target.log"
  execs="$(grep -a -o 'stat::number_of_executed_units: *[0-9]*' "$log" 2>/dev/null | grep -o '[0-9]*$' | tail -n 1)"
  seeds="$(find "fuzz/corpus/$target" -type f 2>/dev/null | wc -l)"
  found="$(find "$work/$target" -type f 2>/dev/null | wc -l)"
  result=ok
  if [[ "$rc" != 0 ]]; then
    result=FAIL
    failed=1
  fi
  printf '%-20s %-6s %12s %8s %7s\n' "$target" "$result" "${execs:-?}" "$found" "$seeds"
  if [[ "$result" == FAIL ]]; then
    grep -a -E 'ERROR|SUMMARY|fuzz check failed|Test unit written' "$log" | head -n 5 | sed 's/^/    /'
  fi
done
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $(($(date +%s) - started))s wall; logs in $logs"
exit "$failed"
