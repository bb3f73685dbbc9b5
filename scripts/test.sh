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
./scripts/check-win32.sh build/dev
ctest --preset dev -j"$jobs"
