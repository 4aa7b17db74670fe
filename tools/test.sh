#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every test, then
# the further steps: the suite again under AddressSanitizer + UBSan, short fuzz
# runs of every decoder of outside input, and the Windows layer cross-compiled
# and run under Wine. Each test starts the servers it needs (test backend, Xvfb,
# network namespaces). Every step runs even when an earlier one failed; the
# summary at the end names the failed ones.
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh || exit 1
bash tools/build.sh || exit 1
build_dir="${QUORIN_BUILD_DIR:-build}"
jobs="$(nproc)"

failed=()
# What each step printed and the skips its test programs logged (with their
# reasons), for the summary of every test that did not run.
report_dir="$(cd "$build_dir" && pwd)/test-report"
rm -rf "$report_dir"
mkdir -p "$report_dir"
summary_args=()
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

step "test suite" ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$jobs"
for extra in test-sanitizers fuzz test-windows; do
  if [[ -f "tools/${extra}.sh" ]]; then
    step "${extra}" bash "tools/${extra}.sh"
  fi
done

/usr/bin/python3 tools/skip_summary.py "${summary_args[@]}"

if ((${#failed[@]})); then
  # The failed tests and their first failure messages, at the end where a
  # log's tail shows them.
  for name in "${failed[@]}"; do
    file="$report_dir/${name// /-}.out"
    echo "==== ${name}: what failed"
    sed -n '/^The following tests FAILED:/,/^$/p' "$file"
    grep -a -A 4 -E ': Failure$|^==[0-9]+==ERROR|runtime error:' "$file" | head -n 60
  done
  echo "FAILED steps: ${failed[*]}"
  exit 1
fi
echo "all steps passed"
