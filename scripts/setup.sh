#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the stand-ins need.
# Quick when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache git pkg-config
  libboost-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libsqlite3-dev libzip-dev libpsl-dev libicu-dev libpugixml-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl zip unzip sqlite3 procps iproute2 openssl chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The installer plug-in needs a cross compiler, Wine and the cJSON source.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ -x "$here/setup-native.sh" ]; then
  "$here/setup-native.sh"
fi
# The Windows build of the launcher: wine64, Xvfb and the libraries' build tools.
if [ -x "$here/setup-windows.sh" ]; then
  "$here/setup-windows.sh"
fi
