#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs a real job:
# four pings of 127.0.0.1. Extra arguments replace that job, e.g.
#   scripts/run.sh tracepath -n 192.0.2.1
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target trelvix -j "$(nproc)"
if [[ $# -eq 0 ]]; then
  set -- ping -c 4 127.0.0.1
fi
exec build/release/trelvix-cli/trelvix "$@"
