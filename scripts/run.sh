#!/usr/bin/env bash
# The main job: builds a test-channel release launcher, prepares a local install directory
# (with the Portvane stand-in beside the launcher) and a per-user root (with the Chromium
# stand-in as the browser runtime) under build/run-root, and runs the whole launcher in
# the foreground, both loopback services answering, until Ctrl-C or `Launcher --shutdown`
# from another terminal. Where Debian's chromium is installed and a display is present it
# serves as the control window instead (LUMRIK_STANDIN_CHROME=1 keeps the stand-in).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

./scripts/setup.sh

build=build/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMRIK_CHANNEL=test \
  -DLUMRIK_BUILD_TESTS=OFF -DLUMRIK_BUILD_BENCH=OFF -DLUMRIK_BUILD_NATIVE=OFF \
  -DLUMRIK_COOKIE_VALUE_KEY="$(./scripts/test-cookie-value-key.sh)" >/dev/null
cmake --build "$build" -j"$(nproc)" --target Launcher fake_chrome portvane_standin

root="$PWD/build/run-root"
install_dir="$root/install"
app_data="$root/LocalAppData"
mkdir -p "$install_dir" "$app_data"
cp -f "$build/bin/Launcher" "$install_dir/Launcher"
cp -f "$build/bin/Portvane" "$install_dir/Portvane"
chrome_bin="$app_data/Lumrik-Test/Chrome-bin"
mkdir -p "$chrome_bin"
rm -f "$chrome_bin/chrome" "$chrome_bin/chrome.version"
system_chromium="$(command -v chromium || true)"
if [ -n "$system_chromium" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] &&
  [ "${LUMRIK_STANDIN_CHROME:-0}" != "1" ]; then
  ln -s "$system_chromium" "$chrome_bin/chrome"
  # The launcher reads the browser's version from this file beside it.
  "$system_chromium" --version 2>/dev/null | grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' \
    >"$chrome_bin/chrome.version" || rm -f "$chrome_bin/chrome.version"
  control_window="Debian's chromium ($system_chromium)"
else
  cp -f "$build/bin/chrome" "$chrome_bin/chrome"
  cp -f "$build/bin/chrome.version" "$chrome_bin/chrome.version"
  control_window="the Chromium stand-in"
fi
# A test-channel configuration; the launcher only reads it.
cat >"$install_dir/config.json" <<'JSON'
{
  "channel": "test",
  "app_name": "Lumrik Test",
  "app_url": "https://staging.lumrik.example",
  "http_service_enabled": true,
  "http_service_address": "127.0.0.1:18766",
  "update": { "enabled": false }
}
JSON

export LOCALAPPDATA="$app_data"
log_dir="$app_data/Lumrik-Test/Launcher/Logs"
session=""
if [ -n "${XDG_SESSION_ID:-}" ]; then session="XDG_SESSION_ID=$XDG_SESSION_ID "; fi
cat <<EOF
Starting the test-channel launcher from $install_dir
Per-user root: $app_data/Lumrik-Test
Control window: $control_window
Bridge:        http://127.0.0.1:18766/fe-bridge/health
Local API:     the first free port of 127.0.0.1:49300-49399 (see the log), route /health
Log:           $log_dir/
To stop it:    press Ctrl-C, or run in another terminal:
               ${session}LOCALAPPDATA=$app_data $install_dir/Launcher --shutdown
EOF

# Ctrl-C reaches the launcher, which stops cleanly; the script then shows its log.
trap : INT
rc=0
"$install_dir/Launcher" || rc=$?
trap - INT
echo
echo "Launcher exited with code $rc. Last log lines:"
tail -n 8 "$log_dir"/*_launcher.log 2>/dev/null || true
exit "$rc"
