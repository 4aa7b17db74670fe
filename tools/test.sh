#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every test.
# Each test starts the servers it needs (test backend, Xvfb, network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
build_dir="${QUORIN_BUILD_DIR:-build}"
jobs="$(nproc)"
exec ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$jobs"
