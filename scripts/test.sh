#!/usr/bin/env bash
# Sets up a fresh machine, builds everything with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

./scripts/setup.sh
jobs="$(nproc)"
cmake --preset dev
cmake --build --preset dev -j"$jobs"
ctest --preset dev -j"$jobs"
