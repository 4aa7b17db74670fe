#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every test, then
# the further steps: the suite again under AddressSanitizer + UBSan, short fuzz
# runs of every decoder of outside input, and the Windows layer cross-compiled
# and run under Wine. Each test starts the servers it needs (test backend, Xvfb,
# network namespaces). Every step runs even when an earlier one failed; the
# summary at the end names the failed ones.
#
# The sanitizer build (with the fuzz targets) and the Windows build compile
# while the suite runs, at the lowest priority: many of the suite's tests wait
# (for a deadline, a peer, a browser) and the compiler takes only what they
# leave. Every build goes through the compiler cache (tools/compiler-cache.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
run_started=$SECONDS
timed() {  # NAME COMMAND...: runs it, then prints its wall time
  local name="$1" started=$SECONDS
  shift
  "$@"
  local status=$?
  echo "==== ${name}: $([ "$status" = 0 ] && echo done || echo FAILED) in $((SECONDS - started)) s"
  return "$status"
}
timed install-deps bash tools/install-deps.sh || exit 1
build_dir="${QUORIN_BUILD_DIR:-build}"
jobs="$(nproc)"

failed=()
# What each step printed and the skips its test programs logged (with their
# reasons), for the summary of every test that did not run.
mkdir -p "$build_dir"
report_dir="$(cd "$build_dir" && pwd)/test-report"
rm -rf "$report_dir"
mkdir -p "$report_dir"
summary_args=()
seed_test_costs() {  # BUILD_DIR RECORD: ctest's durations, from RECORD where the build has none
  local costs="$1/Testing/Temporary/CTestCostData.txt"
  [[ -f "$costs" || ! -f "$2" ]] && return 0
  mkdir -p "$(dirname "$costs")" && cp "$2" "$costs"
}
step() {
  local name="$1"
  shift
  echo "==== ${name}"
  local started=$SECONDS
  local file="$report_dir/${name// /-}"
  summary_args+=("$name" "$file.out" "$file.skips")
  if QUORIN_SKIP_LOG="$file.skips" "$@" 2>&1 | tee "$file.out"; then
    echo "==== ${name}: passed in $((SECONDS - started)) s"
  else
    echo "==== ${name}: FAILED after $((SECONDS - started)) s"
    failed+=("${name}")
  fi
}

# The later steps' builds, beside the build and the suite: from the start, so
# that they take what the build leaves too (its links, its last long
# compilations). A failure here shows again, with its messages, in the step
# that needs the build. The sanitizer build leaves a mark when it ends, so that
# its steps need not wait for the Windows build.
background_log="$report_dir/background-builds.out"
sanitizer_built="$report_dir/sanitizer-build.ended"
background_started=$SECONDS
QUORIN_SANITIZER_BUILT="$sanitizer_built" nice -n 19 chrt --idle 0 bash -c '
  started=$SECONDS
  source tools/sanitizer-build.sh
  sanitizer_build "${QUORIN_ASAN_BUILD_DIR:-build-asan}" && s=done || s=FAILED
  echo "==== sanitizer build: $s in $((SECONDS - started)) s"
  touch "$QUORIN_SANITIZER_BUILT"
  started=$SECONDS
  bash tools/test-windows.sh --build-only && s=done || s=FAILED
  echo "==== Windows build: $s in $((SECONDS - started)) s"
' >"$background_log" 2>&1 &
background_pid=$!

# A failed build ends the run, and the builds beside it with it (ninja, their
# child, stops its compilers when signalled).
timed build bash tools/build.sh || {
  pkill -TERM -P "$background_pid"
  kill "$background_pid"
  exit 1
}

# Two slots a processor: a test that mostly waits takes one, one that computes
# two for each processor it keeps busy (PROCESSORS, set in tests/). The longest
# start first: ctest orders by the durations it recorded, and a fresh build
# starts from the committed record (tests/costs/).
# Streaming and browser tests take one "media" resource each (two the two
# demos side by side): one for every two processors, at least two.
media=$((jobs / 2 > 2 ? jobs / 2 : 2))
printf '{"version": {"major": 1, "minor": 0}, "local": [{"media": [{"id": "0", "slots": %d}]}]}\n' \
  "$media" >"$report_dir/resources.json"
seed_test_costs "$build_dir" tests/costs/suite.txt
step "test suite" ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j $((2 * jobs)) \
  --resource-spec-file "$report_dir/resources.json"

echo "==== the sanitizer build beside the suite"
suite_done=$SECONDS
while [[ ! -e "$sanitizer_built" ]] && kill -0 "$background_pid" 2>/dev/null; do sleep 1; done
grep -a -E '^==== |^FAILED|error:' "$background_log" | head -n 40
echo "==== the sanitizer build beside the suite: ended $((SECONDS - suite_done)) s after the suite," \
  "$((SECONDS - background_started)) s after it started"

seed_test_costs "${QUORIN_ASAN_BUILD_DIR:-build-asan}" tests/costs/sanitizers.txt
for extra in test-sanitizers fuzz test-windows; do
  if [[ "$extra" == test-windows ]]; then
    windows_wait=$SECONDS
    wait "$background_pid"
    grep -a -E '^==== Windows build|^FAILED' "$background_log" | head -n 10
    echo "==== the Windows build: waited for $((SECONDS - windows_wait)) s"
  fi
  if [[ -f "tools/${extra}.sh" ]]; then
    step "${extra}" bash "tools/${extra}.sh"
  fi
done

/usr/bin/python3 tools/skip_summary.py "${summary_args[@]}"

echo "==== total: $((SECONDS - run_started)) s"
if ((${#failed[@]})); then
  # The failed tests and their first failure messages, at the end where a
  # log's tail shows them.
  for name in "${failed[@]}"; do
    file="$report_dir/${name// /-}.out"
    echo "==== ${name}: what failed"
    sed -n '/^The following tests FAILED:/,/^$/p' "$file"
    grep -a -A 4 -E ': Failure$|^==[0-9]+==ERROR|runtime error:|^[a-z_]+ +FAIL |^FAILED: ' "$file" |
      cut -c 1-400 | head -n 80
  done
  echo "FAILED steps: ${failed[*]}"
  exit 1
fi
echo "all steps passed"
