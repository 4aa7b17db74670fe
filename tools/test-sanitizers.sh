#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer + UndefinedBehaviorSanitizer
# (-O1, line tables; the build tools/fuzz.sh shares) and run in parallel. Any sanitizer report fails the test it came
# from; leaks inside uninstrumented system libraries are suppressed by
# tools/lsan-suppressions.txt (each entry says why). Exits non-zero on failure.
#
#   tools/test-sanitizers.sh            # build + the suite
#   tools/test-sanitizers.sh -R Json    # extra arguments go to ctest
#
# The streaming end-to-end tests (label "webrtc") and the Chromium tests (label
# "browser") are left
# out unless QUORIN_SANITIZE_ALL=1: they assert real-time figures (30 to 60
# consecutive frames at 30 fps) that the instrumented -O1 video path does not
# reach on these machines, or drive Chromium, which is not instrumented.
set -uo pipefail
cd "$(dirname "$0")/.."
build_dir="${QUORIN_ASAN_BUILD_DIR:-build-asan}"
# Two slots a processor, as in tools/test.sh (PROCESSORS in tests/).
jobs="${QUORIN_TEST_JOBS:-$((2 * $(nproc)))}"
started=$(date +%s)

source tools/sanitizer-build.sh
if ! sanitizer_build "$build_dir"; then
  echo "sanitizers: build failed" >&2
  exit 1
fi
built=$(date +%s)

# Child processes that are our own binaries (the agent under test) inherit these.
# quarantine_size_mb: the default 256 MB quarantine of freed blocks would fail
# the tests that bound peak memory (streamed downloads).
export ASAN_OPTIONS="quarantine_size_mb=16:detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/tools/ubsan-suppressions.txt"
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan-suppressions.txt:print_suppressions=0"

exclude=(-LE "webrtc|browser")
[[ "${QUORIN_SANITIZE_ALL:-0}" == 1 ]] && exclude=()
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$jobs" "${exclude[@]}" "$@"
rc=$?
echo "sanitizers: ctest exit $rc; build $((built - started))s, tests $(($(date +%s) - built))s"
exit "$rc"
