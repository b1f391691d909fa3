#!/usr/bin/env bash
# Installs what is missing, builds (the daemon under the sanitizers too), and runs the whole test
# suite: the unit tests and the end-to-end suite, once on each daemon, side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_TARGETS="all dirod_asan" bash scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" --timeout 900
bash "$OLDPWD/scripts/check.sh"
