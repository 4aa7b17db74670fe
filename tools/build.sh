#!/usr/bin/env bash
# Configures and builds into build/ (Ninja): everything (the agent, its tests
# and benchmarks), or only the targets given (tools/run.sh: the agent).
#   tools/build.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${QUORIN_BUILD_DIR:-build}"
# Clang: GCC 12 (Debian 12's) miscompiles coroutines that take class-type
# arguments built in place (a double free); the agent is coroutines throughout.
export CC="${CC:-clang}" CXX="${CXX:-clang++}"
source tools/compiler-cache.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  "${compiler_cache_args[@]}" >/dev/null
ninja -C "$build_dir" "$@"
