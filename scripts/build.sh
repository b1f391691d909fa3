#!/usr/bin/env bash
# Configures and builds dirod into build/ (or $BUILD_DIR) with Ninja, through ccache when it is
# installed. Builds the default targets, or the ones named in $BUILD_TARGETS (for example
# "all dirod_asan": the tree and the daemon under the sanitizers, in one build).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  "${launcher[@]}" "$@"
targets=()
if [ -n "${BUILD_TARGETS:-}" ]; then
  read -r -a names <<<"$BUILD_TARGETS"
  targets=(--target "${names[@]}")
fi
cmake --build "$BUILD_DIR" -j "$(nproc)" "${targets[@]}"
