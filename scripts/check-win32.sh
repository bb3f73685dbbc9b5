#!/usr/bin/env bash
# Compiles every Windows layer of the launcher for Windows (x86-64, mingw-w64) without
# linking, so that code which never runs on this machine still builds. The libraries'
# headers come from the host: they are the same versions, and only declarations are used.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build/dev}"  # a configured build: its generated headers are included

inc=build/win32-check/include
rm -rf "$inc"
mkdir -p "$inc/openssl"
for name in fmt nlohmann boost unicode curl zip.h zipconf.h pugixml.hpp pugiconfig.hpp sqlite3.h; do
  if [ -e "/usr/include/$name" ]; then ln -s "/usr/include/$name" "$inc/$name"; fi
done
# OpenSSL keeps its configuration headers in the host's multiarch folder.
for f in /usr/include/openssl/* /usr/include/"$(gcc -print-multiarch)"/openssl/*; do
  ln -sf "$f" "$inc/openssl/"
done

cxx=x86_64-w64-mingw32-g++-posix
flags=(-std=c++23 -fsyntax-only -Wall -Wextra -Werror -Wno-missing-field-initializers
  -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0A00
  -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ALLOW_DEPRECATED_HEADERS
  -I. -I"$inc" -I"$build/generated")
export cxx
files=$(git ls-files '*_win32.cpp' | grep -v '^native/')
printf '%s\n' $files | xargs -P "$(nproc)" -I{} sh -c '"$0" "$@" {} || { echo "Windows build of {} failed" >&2; exit 255; }' \
  "$cxx" "${flags[@]}"
echo "Windows layers compile: $(printf '%s\n' $files | wc -l) files"
