#!/usr/bin/env bash
# Installs the Debian packages dirod builds, runs and tests with. Idempotent: when every
# package is present it installs nothing; otherwise it refreshes the package lists first. Under
# CI (CI=true) the lists are always refreshed first, whatever is installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-14 clang-format-14 git
  libboost1.81-dev libboost-url1.81-dev
  libsqlite3-dev sqlite3
  libvips-dev libvips-tools libwebp-dev libexiv2-dev libmagic-dev libcrypt-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev libcli11-dev
  libssl-dev libhowardhinnant-date-dev tzdata
  libminizip-dev libarchive-dev libcurl4-openssl-dev
  libprotobuf-dev protobuf-compiler
  libminiupnpc-dev libnatpmp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-requests python3-websocket
  ffmpeg libimage-exiftool-perl rsync
  argon2 chromium
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
refreshed=0
if [ "${CI:-}" = "true" ]; then
  $SUDO apt-get update
  refreshed=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
else
  echo "install-deps: installing ${missing[*]}"
  if [ "$refreshed" -eq 0 ]; then $SUDO apt-get update; fi
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The web libraries held in the daemon's static box, and the browser test driver: from npm with
# the machine's Node.js and npm, exactly as package-lock.json pins them (integrity checked), no
# install scripts run. Installed again whenever the lock file changed.
root="$(cd "$(dirname "$0")/.." && pwd)"
if ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: npm (with Node.js 20 or newer) is needed for the web libraries" >&2
  exit 1
fi
if ! cmp -s "$root/package-lock.json" "$root/node_modules/.dirod-lock.json"; then
  (cd "$root" && npm ci --ignore-scripts --no-audit --no-fund)
  cp "$root/package-lock.json" "$root/node_modules/.dirod-lock.json"
fi
