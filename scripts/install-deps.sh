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
  libprotobuf-dev protobuf-compiler python3-protobuf openssl
  libminiupnpc-dev libnatpmp-dev
  avahi-daemon avahi-utils python3-zeroconf iproute2 dbus
  miniupnpd-nftables miniupnpc natpmpc nftables pebble
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-requests python3-websocket
  ffmpeg libimage-exiftool-perl rsync
  libexpat1-dev libargon2-dev argon2 libxml2-utils rclone cadaver litmus
  zip unzip
  chromium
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
  if [ "$refreshed" -eq 0 ]; then $SUDO apt-get update; refreshed=1; fi
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# litestream, the database replicator: Debian has none, so it comes from the npm package of its
# static binary, pinned to one version and checked against that version's integrity before it is
# installed to /usr/local/bin (where the daemon finds it on PATH).
LITESTREAM_PKG="@flydotio/litestream-linux-x64@1.0.1"
LITESTREAM_INTEGRITY="sha512-zmcAR8q2TNiAsWRSWscrN+r4NNQ+FwfatKhcE3G/YticNSkNyIhtCTlvXxIyOG+E+UWa+j441cjbmb7p83JPEw=="
LITESTREAM_VERSION="v0.3.13"
if [ "$(litestream version 2>/dev/null || true)" != "$LITESTREAM_VERSION" ]; then
  if ! command -v npm >/dev/null; then
    if [ "$refreshed" -eq 0 ]; then $SUDO apt-get update; refreshed=1; fi
    $SUDO apt-get install -y --no-install-recommends npm
  fi
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "$LITESTREAM_PKG" >/dev/null)
  tgz="$(ls "$tmp"/*.tgz)"
  got="sha512-$(python3 -c 'import base64,hashlib,sys; print(base64.b64encode(hashlib.sha512(open(sys.argv[1], "rb").read()).digest()).decode())' "$tgz")"
  if [ "$got" != "$LITESTREAM_INTEGRITY" ]; then
    echo "install-deps: $LITESTREAM_PKG does not match its pinned integrity ($got)" >&2
    exit 1
  fi
  tar -xzf "$tgz" -C "$tmp" package/litestream
  if [ "$("$tmp/package/litestream" version)" != "$LITESTREAM_VERSION" ]; then
    echo "install-deps: $LITESTREAM_PKG is not litestream $LITESTREAM_VERSION" >&2
    exit 1
  fi
  $SUDO install -m 0755 "$tmp/package/litestream" /usr/local/bin/litestream
  echo "install-deps: litestream $LITESTREAM_VERSION installed"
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
