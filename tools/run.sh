#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground.
# Configuration comes from the environment (see README); Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
exec "${QUORIN_BUILD_DIR:-build}/src/app/quorin-agent" "$@"
