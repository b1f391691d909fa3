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
  avahi-daemon avahi-utils python3-zeroconf iproute2 dbus
  miniupnpd-nftables miniupnpc natpmpc nftables
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-requests python3-websocket
  ffmpeg libimage-exiftool-perl rsync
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
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$refreshed" -eq 0 ]; then $SUDO apt-get update; fi
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
