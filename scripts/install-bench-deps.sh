#!/usr/bin/env bash
# Installs the Debian packages the HTTP benchmarks (bench/http_bench.sh,
# bench/request_path_bench.py, ...) need: wrk as the load generator, nginx as the reference
# server, ffmpeg and exiftool for the test photos, python3-requests for the Python drivers. Idempotent: when both are present it does
# nothing; otherwise it refreshes the package lists first. Not needed by the test suite.
set -euo pipefail

packages=(wrk nginx sqlite3 curl ffmpeg libimage-exiftool-perl python3-requests)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-bench-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-bench-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
