#!/usr/bin/env bash
# Sets up a fresh machine, builds everything with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

./scripts/setup.sh
jobs="$(nproc)"

# The other release channel: pure rules take the channel as a parameter, but the
# launcher's process-level behaviour depends on the channel it was built for.
cmake -S . -B build/test-channel -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMRIK_CHANNEL=test \
  -DLUMRIK_BUILD_BENCH=OFF -DLUMRIK_BUILD_NATIVE=OFF \
  -DLUMRIK_COOKIE_VALUE_KEY="$(./scripts/test-cookie-value-key.sh)" >/dev/null
cmake --build build/test-channel -j"$jobs"
ctest --test-dir build/test-channel -j"$jobs" --output-on-failure

cmake --preset dev
cmake --build --preset dev -j"$jobs"
ctest --preset dev -j"$jobs"

# The README's main job, run exactly as written: it must serve its bridge, open and close
# the stand-in cloud's environment with the curl commands it prints, and end with exit 0
# on `Launcher --shutdown`.
run_log="$(mktemp)"
./scripts/run.sh >"$run_log" 2>&1 &
run_pid=$!
main_job_failed() {
  echo "main job: $1" >&2
  cat "$run_log" >&2
  kill "$run_pid" 2>/dev/null || true
  exit 1
}
for _ in $(seq 1 1800); do # the run builds its release launcher first
  if grep -q '^curl .*/profiles/close' "$run_log" || ! kill -0 "$run_pid" 2>/dev/null; then break; fi
  sleep 1
done
grep -q '^curl .*/profiles/close' "$run_log" || main_job_failed "it printed no curl commands"
bridge=http://127.0.0.1:18766/fe-bridge/health
curl -fsS "$bridge" >/dev/null || main_job_failed "the bridge does not answer at $bridge"
printed() { grep "^curl .*/profiles/$1" "$run_log" | head -n 1; }
opened="$(eval "$(printed open)")"
case "$opened" in *'"code":0,'*'"status":"running"'*) ;; *) main_job_failed "open answered: $opened" ;; esac
status="$(eval "$(printed status)")"
case "$status" in *'"status":"running"'*) ;; *) main_job_failed "status answered: $status" ;; esac
closed="$(eval "$(printed close)")"
case "$closed" in *'"code":0,'*) ;; *) main_job_failed "close answered: $closed" ;; esac
LOCALAPPDATA="$PWD/build/run-root/LocalAppData" build/run-root/install/Launcher --shutdown
run_rc=0
wait "$run_pid" || run_rc=$?
if [ "$run_rc" != 0 ]; then
  echo "main job: ended with exit code $run_rc after --shutdown" >&2
  cat "$run_log" >&2
  exit 1
fi
echo "main job: served, opened and closed an environment through the Local API, and stopped cleanly"

# The Windows build of the launcher and its tests under Wine.
./scripts/build-windows.sh

./fuzz/run.sh 30
