#!/usr/bin/env bash
# What relay_bench compares with beyond the product: tinyproxy, the threaded HTTP
# CONNECT proxy from Debian (the binary alone, without the service that would start it).
set -euo pipefail
if ! command -v tinyproxy >/dev/null && [ ! -x /usr/bin/tinyproxy ] && [ ! -x /usr/sbin/tinyproxy ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq tinyproxy-bin
fi
