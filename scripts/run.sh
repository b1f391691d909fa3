#!/usr/bin/env bash
# Installs what is missing, builds, and runs dirod in the foreground on ./data: base directory
# ./data/base, mount directory ./data/mnt, main port 8000, WebDAV port 8004.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
mkdir -p data/base data/mnt
exec "${BUILD_DIR:-build}/cmd/dirod/dirod" -b "$PWD/data/base" --mount-dir "$PWD/data/mnt" \
  -p 8000 --port-webdev 8004 "$@"
