#!/usr/bin/env bash
# Prints the resident memory of the launcher while it waits for a shutdown request.
# Not a test: a figure to watch as the run command grows.
#   bench/idle_memory.sh [build dir with bin/Launcher]   (default: build/run, see scripts/run.sh)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build/run}"
launcher="$build/bin/Launcher"
if [ ! -x "$launcher" ]; then
  echo "no $launcher; build it first (scripts/run.sh builds build/run)" >&2
  exit 1
fi

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/install" "$work/appdata"
cp "$launcher" "$work/install/Launcher"
# The run starts Portvane (whose stand-in imports its helpers from beside itself) and the
# control window: the stand-ins that scripts/run.sh builds.
for standin in Portvane proxyproto.py chrome chrome.version; do
  if [ ! -e "$build/bin/$standin" ]; then
    echo "no $build/bin/$standin; build it first (scripts/run.sh builds build/run)" >&2
    exit 1
  fi
done
cp "$build/bin/Portvane" "$build/bin/proxyproto.py" "$work/install/"
channel="$("$work/install/Launcher" --build-info | python3 -c 'import json,sys; print(json.load(sys.stdin)["channel"])')"
if [ "$channel" = "test" ]; then
  product=Lumrik-Test
  config='{"channel":"test","app_name":"Lumrik Test","app_url":"https://staging.lumrik.example","http_service_address":"127.0.0.1:18766"}'
else
  product=Lumrik
  host="$(grep -o 'kProductionHost\[\] = "[^"]*"' "$build/generated/lumrik/build_values.hpp" | cut -d'"' -f2)"
  config='{"channel":"stable","app_name":"Lumrik","app_url":"https://'"$host"'","http_service_address":"127.0.0.1:18765",'
  config+='"update":{"enabled":true,"manifest_url":"https://updates.lumrik.example/stable/latest.json",'
  config+='"manifest_public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}'
fi
printf '%s\n' "$config" >"$work/install/config.json"
mkdir -p "$work/appdata/$product/Chrome-bin"
cp "$build/bin/chrome" "$build/bin/chrome.version" "$work/appdata/$product/Chrome-bin/"

export LOCALAPPDATA="$work/appdata" XDG_SESSION_ID="bench-$$"
"$work/install/Launcher" &
pid=$!
log_dir="$work/appdata/$product/Launcher/Logs"
ready="main Chromium started"
for _ in $(seq 1 400); do
  if grep -qs "$ready" "$log_dir"/*_launcher.log || ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if ! grep -qs "$ready" "$log_dir"/*_launcher.log; then
  echo "launcher did not reach its wait; its log:" >&2
  cat "$log_dir"/*_launcher.log >&2 || true
  exit 1
fi
sleep 0.5 # let start-up settle before reading the figure
rss_kib="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")"
hwm_kib="$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")"
threads="$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")"
echo "launcher idle ($channel channel, $build): VmRSS ${rss_kib} KiB, peak ${hwm_kib} KiB, threads ${threads}"
"$work/install/Launcher" --shutdown
wait "$pid"
pid=""
