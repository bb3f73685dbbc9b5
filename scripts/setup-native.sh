#!/usr/bin/env bash
# Installs what the installer plug-in needs: the i686 cross compiler, Wine with its
# 32-bit half, NSIS for the real-client tests, Xvfb (with xauth for xvfb-run) for the
# installer that shows its pages, and the cJSON source package, which is
# compiled with the cross compiler and never copied into the repository.
# Quick when everything is present already.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache="${LUMRIK_NATIVE_CACHE:-$here/../build/native-deps}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

packages=(mingw-w64 wine wine32:i386 nsis xvfb xauth dpkg-dev)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then
    $SUDO apt-get update -q
    updated=1
  fi
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup-native: adding the i386 architecture"
  $SUDO dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup-native: installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# cJSON from Debian's source package, unpacked into the cache directory.
if ! ls -d "$cache"/cjson-*/cJSON.c >/dev/null 2>&1; then
  src_list=/etc/apt/sources.list.d/lumrik-deb-src.sources
  if [ ! -f "$src_list" ]; then
    # Same archives and suites as the binary entries, with Types: deb-src.
    tmp="$(mktemp)"
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      [ "$f" = "$src_list" ] && continue
      awk 'BEGIN { RS=""; ORS="\n\n" } /(^|\n)Types:[^\n]*deb([ \n]|$)/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb \(.*\)$/\1/p' /etc/apt/sources.list | while read -r line; do
        echo "deb-src $line"
      done >"$tmp.list"
      if [ -s "$tmp.list" ]; then
        $SUDO cp "$tmp.list" /etc/apt/sources.list.d/lumrik-deb-src.list
      fi
      rm -f "$tmp.list"
    fi
    if [ -s "$tmp" ]; then
      $SUDO cp "$tmp" "$src_list"
    fi
    rm -f "$tmp"
    updated=0
  fi
  apt_update
  mkdir -p "$cache"
  (cd "$cache" && apt-get source -q --download-only cjson && dpkg-source -x --no-check cjson_*.dsc >/dev/null)
  ls -d "$cache"/cjson-*/cJSON.c >/dev/null
fi
echo "setup-native: ready (cJSON source in $(cd "$cache" && ls -d cjson-*/ | head -1))"
