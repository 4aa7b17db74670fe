#!/usr/bin/env bash
# The Windows platform layer: cross-compiles it and its tests with mingw-w64
# (posix threads) and runs the tests under Wine, on an Xvfb display and in a
# fresh Wine prefix of their own. Prints which tests ran, which were skipped
# and why; exits non-zero when the build or a test fails.
#
#   bash tools/test-windows.sh            # build dir: build-win (QUORIN_WINDOWS_BUILD_DIR)
#   bash tools/test-windows.sh --build-only
set -uo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build_dir="${QUORIN_WINDOWS_BUILD_DIR:-build-win}"
screen="1280x1024"
python=/usr/bin/python3

wine=/usr/lib/wine/wine64
[[ -x "$wine" ]] || wine="$(command -v wine64 || command -v wine || true)"
wineserver=/usr/lib/wine/wineserver
[[ -x "$wineserver" ]] || wineserver="$(command -v wineserver || true)"
for tool in x86_64-w64-mingw32-g++-posix cmake ninja Xvfb "$wine" "$wineserver"; do
  if [[ -z "$tool" ]] || ! command -v "$tool" >/dev/null; then
    echo "test-windows: missing ${tool:-wine} (run tools/install-deps.sh)" >&2
    exit 1
  fi
done

echo "test-windows: cross-compiling into ${build_dir}"
source tools/compiler-cache.sh
cmake -S tests/platform/windows -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64.cmake" "${compiler_cache_args[@]}" \
  >"$build_dir.configure.log" 2>&1 ||
  { cat "$build_dir.configure.log"; echo "test-windows: configure FAILED" >&2; exit 1; }
rm -f "$build_dir.configure.log"
ninja -C "$build_dir" -j "$(nproc)" || { echo "test-windows: build FAILED" >&2; exit 1; }
[[ "${1:-}" == --build-only ]] && exit 0
test_exe="$root/$build_dir/quorin_windows_platform_tests.exe"
[[ "$build_dir" = /* ]] && test_exe="$build_dir/quorin_windows_platform_tests.exe"

work="$(mktemp -d /tmp/quorin-wine.XXXXXX)"
xvfb_pid=""
cleanup() {
  # Only this prefix's server (and its services) is ended.
  WINEPREFIX="$work/prefix" timeout 20 "$wineserver" -k >/dev/null 2>&1
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/display" ]] && break
  sleep 0.1
done
[[ -s "$work/display" ]] || { cat "$work/xvfb.log"; echo "test-windows: Xvfb did not start" >&2; exit 1; }

export DISPLAY=":$(head -n1 "$work/display")"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko installers: the tests need neither.
export WINEDLLOVERRIDES="mscoree=;mshtml="
export QUORIN_TEST_HOST_NAME="$(hostname)"
export QUORIN_TEST_SCREEN="$screen"

# Wine's services outlive each command and would hold on to a pipe, so their
# output always goes to files.
started=$SECONDS
if ! timeout 180 "$wine" wineboot -i >"$work/wineboot.log" 2>&1; then
  tail -n 20 "$work/wineboot.log"
  echo "test-windows: wineboot failed or took over 180 s" >&2
  exit 1
fi
echo "test-windows: Wine prefix ready in $((SECONDS - started)) s"

started=$SECONDS
timeout 300 "$wine" "$test_exe" --gtest_output="xml:Z:${work}/results.xml" \
  >"$work/tests.log" 2>&1
status=$?
echo "test-windows: tests ran in $((SECONDS - started)) s (exit status ${status})"
if [[ ! -s "$work/results.xml" ]]; then
  cat "$work/tests.log"
  echo "test-windows: the test program left no results" >&2
  exit 1
fi

"$python" - "$work/results.xml" <<'EOF'
import sys
import xml.etree.ElementTree as ET

ran, skipped, failed = [], [], []
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    name = f"{case.get('classname')}.{case.get('name')}"
    failure = case.find("failure")
    skip = case.find("skipped")
    if failure is not None:
        failed.append((name, failure.get("message", "").strip()))
    elif skip is not None or case.get("result") == "skipped":
        skipped.append((name, (skip.get("message", "") if skip is not None else "").strip()))
    else:
        ran.append(name)

for name in ran:
    print(f"  ran      {name}")
for name, why in skipped:
    why = why.splitlines()[-1] if why else "no reason given"
    print(f"  skipped  {name}: {why}")
for name, why in failed:
    print(f"  FAILED   {name}")
    for line in why.splitlines():
        print(f"           {line}")
print(f"test-windows: {len(ran)} passed, {len(skipped)} skipped, {len(failed)} failed")
sys.exit(1 if failed else 0)
EOF
summary=$?
if ((status != 0 || summary != 0)); then
  echo "---- test output"
  cat "$work/tests.log"
  echo "test-windows: FAILED" >&2
  exit 1
fi
echo "test-windows: passed"
