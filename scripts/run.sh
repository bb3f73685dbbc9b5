#!/usr/bin/env bash
# The main job: builds a test-channel release launcher, prepares a local install directory
# and a per-user root under build/run-root, and runs the launcher in the foreground until
# Ctrl-C or `Launcher --shutdown` from another terminal.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

./scripts/setup.sh

build=build/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMRIK_CHANNEL=test \
  -DLUMRIK_BUILD_TESTS=OFF -DLUMRIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target Launcher

root="$PWD/build/run-root"
install_dir="$root/install"
app_data="$root/LocalAppData"
mkdir -p "$install_dir" "$app_data"
cp -f "$build/bin/Launcher" "$install_dir/Launcher"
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
