#!/usr/bin/env bash
# Prints the shared test cookie value key, kept in CMakePresets.json alone.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
sed -n 's/.*"LUMRIK_COOKIE_VALUE_KEY": *"\([0-9A-Fa-f]*\)".*/\1/p' CMakePresets.json | head -n 1
