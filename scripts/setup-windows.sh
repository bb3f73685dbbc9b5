#!/usr/bin/env bash
# Installs what the Windows build of the launcher needs: the x86-64 cross compiler, wine64
# and Xvfb for its tests, and the host tools that the libraries' source builds use. The
# deb-src entries come from setup-native.sh, which runs first.
# Quick when everything is present already.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

packages=(mingw-w64 g++-mingw-w64-x86-64-posix wine64 xvfb xauth dpkg-dev tcl publicsuffix
  python3 make)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup-windows: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
echo "setup-windows: ready"
