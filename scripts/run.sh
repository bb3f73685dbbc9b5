#!/usr/bin/env bash
# The main job: builds a test-channel release launcher, prepares a local install directory
# (with the Portvane stand-in beside the launcher) and a per-user root (with the Chromium
# stand-in as the browser runtime) under build/run-root, starts the outside services on
# loopback (the cloud with object storage, the IP lookup services, an upstream proxy and
# the release server; lumrik_standins writes the config.json that points at them), and
# runs the whole launcher in the foreground, both loopback services answering, until
# Ctrl-C or `Launcher --shutdown` from another terminal; the stand-ins stop with it. Where
# Debian's chromium is installed, a display is present and the user is not root (Debian's
# chromium refuses to run as root without its sandbox), it serves as the control window
# instead (LUMRIK_STANDIN_CHROME=1 keeps the stand-in).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

./scripts/setup.sh

build=build/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMRIK_CHANNEL=test \
  -DLUMRIK_BUILD_TESTS=OFF -DLUMRIK_BUILD_BENCH=OFF -DLUMRIK_BUILD_NATIVE=OFF \
  -DLUMRIK_COOKIE_VALUE_KEY="$(./scripts/test-cookie-value-key.sh)" >/dev/null
cmake --build "$build" -j"$(nproc)" --target Launcher fake_chrome portvane_standin lumrik_standins

root="$PWD/build/run-root"
install_dir="$root/install"
app_data="$root/LocalAppData"
# The stand-in cloud starts empty every run, so do the environments' local copies.
rm -rf "$app_data/Lumrik-Test/Accounts"
mkdir -p "$install_dir" "$app_data"
cp -f "$build/bin/Launcher" "$install_dir/Launcher"
cp -f "$build/bin/Portvane" "$install_dir/Portvane"
# The stand-in imports its socket helpers from beside itself.
cp -f "$build/bin/proxyproto.py" "$install_dir/proxyproto.py"
chrome_bin="$app_data/Lumrik-Test/Chrome-bin"
mkdir -p "$chrome_bin"
rm -f "$chrome_bin/chrome" "$chrome_bin/chrome.version"
# Debian's "chromium" is a wrapper script that adds switches and replaces environment
# variables; the browser binary itself gets the launcher's exact arguments and environment.
system_chromium=""
if command -v chromium >/dev/null; then
  for candidate in /usr/lib/chromium/chromium "$(readlink -f "$(command -v chromium)")"; do
    if [ -x "$candidate" ] && [ "$(head -c 4 "$candidate" | tr -d '\0')" = $'\x7fELF' ]; then
      system_chromium="$candidate"
      break
    fi
  done
fi
standin_reason=""
if [ "${LUMRIK_STANDIN_CHROME:-0}" = "1" ]; then
  standin_reason="LUMRIK_STANDIN_CHROME=1"
elif [ -z "$system_chromium" ]; then
  standin_reason="Debian's chromium is not installed"
elif [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  standin_reason="no display"
elif [ "$(id -u)" = 0 ]; then
  standin_reason="running as root, where Debian's chromium refuses to start without its sandbox"
fi
if [ -z "$standin_reason" ]; then
  ln -s "$system_chromium" "$chrome_bin/chrome"
  # The launcher reads the browser's version from this file beside it.
  "$system_chromium" --version 2>/dev/null | grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' \
    >"$chrome_bin/chrome.version" || rm -f "$chrome_bin/chrome.version"
  control_window="Debian's chromium ($system_chromium)"
else
  cp -f "$build/bin/chrome" "$chrome_bin/chrome"
  cp -f "$build/bin/chrome.version" "$chrome_bin/chrome.version"
  control_window="the Chromium stand-in ($standin_reason)"
fi
# The stand-ins write the test-channel configuration that points at them; the launcher
# only reads it. They stop when this script ends, however it ends.
standins_out="$root/standins.out"
standins_env="$root/standins.env"
# Removed first: the output of a previous run must not pass for this one's "ready".
rm -f "$standins_out" "$standins_env" "$install_dir/config.json"
"$build/bin/lumrik_standins" --config "$install_dir/config.json" --env "$standins_env" \
  >"$standins_out" 2>&1 &
standins=$!
stop_standins() {
  kill "$standins" 2>/dev/null || true
  wait "$standins" 2>/dev/null || true
}
trap stop_standins EXIT
until grep -qx ready "$standins_out" 2>/dev/null; do
  if ! kill -0 "$standins" 2>/dev/null; then
    echo "The stand-in services did not start:" >&2
    cat "$standins_out" >&2
    exit 1
  fi
  sleep 0.1
done
# shellcheck source=/dev/null
. "$standins_env"
if [ -n "$standin_reason" ]; then
  # As the product's browser does, the stand-in takes in the cookies that an open restores,
  # and an environment's browser opens a first page (the cloud's) through its proxy.
  export LUMRIK_FAKE_CHROME_SCENARIO="{\"cookies\":\"consume\",\"environment\":{\"visit\":\"$STANDIN_CLOUD_URL/\"}}"
fi

export LOCALAPPDATA="$app_data"
log_dir="$app_data/Lumrik-Test/Launcher/Logs"
session=""
if [ -n "${XDG_SESSION_ID:-}" ]; then session="XDG_SESSION_ID=$XDG_SESSION_ID "; fi
cat <<EOF
Starting the test-channel launcher from $install_dir
Per-user root: $app_data/Lumrik-Test
Control window: $control_window
Bridge:        http://127.0.0.1:18766/fe-bridge/health
Local API:     the first free port of 127.0.0.1:49300-49399, route /health (shown once serving)
Log:           $log_dir/
Cloud:         $STANDIN_CLOUD_URL (stand-in with object storage; environment $STANDIN_ENVIRONMENT_ID)
               the bridge signs in with its token $STANDIN_TOKEN (Origin: $STANDIN_CLOUD_URL)
Releases:      $STANDIN_RELEASE_MANIFEST (stand-in; offers the running version)
To stop it and every stand-in: press Ctrl-C, or run in another terminal:
               ${session}LOCALAPPDATA=$app_data $install_dir/Launcher --shutdown
EOF

# Shows the Local API's address once both services serve (the bridge starts after it).
log_file="$log_dir/$(date +%y%m%d)_launcher.log"
seen_lines=0
if [ -f "$log_file" ]; then seen_lines="$(wc -l <"$log_file")"; fi
(
  while sleep 0.2; do
    new="$(tail -n +"$((seen_lines + 1))" "$log_file" 2>/dev/null || true)"
    case "$new" in *"frontend bridge listening address="*) ;; *) continue ;; esac
    address="$(printf '%s\n' "$new" | sed -n 's/.* Local API listening address=\([^ ]*\)$/\1/p' | head -n 1)"
    api="http://$address"
    json='Content-Type: application/json'
    cat <<EOT
Local API:     $api/health (serving)

Open the stand-in cloud's environment through the Local API (its browser runs through
the environment's proxy channel), see its status, and close it:
curl -sS -X POST $api/profiles/open -H 'X-API-Key: $STANDIN_API_KEY' -H '$json' -d '{"uuid":"$STANDIN_ENVIRONMENT_ID","user_id":$STANDIN_USER_ID}'
curl -sS '$api/profiles/status?uuid=$STANDIN_ENVIRONMENT_ID' -H 'X-API-Key: $STANDIN_API_KEY'
curl -sS -X POST $api/profiles/close -H 'X-API-Key: $STANDIN_API_KEY' -H '$json' -d '{"uuid":"$STANDIN_ENVIRONMENT_ID"}'
EOT
    exit 0
  done
) &
watcher=$!

# Ctrl-C reaches the launcher, which stops cleanly; the script then shows its log and
# stops the stand-ins.
trap : INT
rc=0
"$install_dir/Launcher" || rc=$?
trap - INT
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
echo
echo "Launcher exited with code $rc. Last log lines:"
tail -n 8 "$log_dir"/*_launcher.log 2>/dev/null || true
exit "$rc"
