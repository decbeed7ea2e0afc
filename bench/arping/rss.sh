#!/usr/bin/env bash
# arping flood memory: `arping -i 0 -w 0` against a silent address on a veth
# link in a private network namespace, its resident set size sampled while it
# runs. Statistics are running sums, so the figures should stay flat.
# Figures only; nothing here passes or fails.
#
#   bench/arping/rss.sh                        builds a release binary first
#   TRELVIX_BIN=path SAMPLES="1 10 30" bench/arping/rss.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
samples=${SAMPLES:-1 10 30}

if [[ "${TRELVIX_BENCH_IN_NS:-}" != 1 ]]; then
  if [[ -z "${TRELVIX_BIN:-}" ]]; then
    build="$root/build/bench-arping"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVIX_TESTS=OFF >/dev/null
    cmake --build "$build" --target trelvix >/dev/null
    TRELVIX_BIN="$build/trelvix-cli/trelvix"
  fi
  exec unshare --net env TRELVIX_BENCH_IN_NS=1 TRELVIX_BIN="$TRELVIX_BIN" SAMPLES="$samples" "$0" "$@"
fi

# The far end has no address: nobody answers, every window closes at once.
ip link add va type veth peer name vb
ip addr add 192.0.2.1/24 dev va
ip link set va up
ip link set vb up

"$TRELVIX_BIN" arping -q -I va -i 0 -w 0 192.0.2.2 >/dev/null &
pid=$!
start=$SECONDS
printf '%8s %10s\n' seconds rss_kib
for at in $samples; do
  wait_s=$((at - (SECONDS - start)))
  if ((wait_s > 0)); then sleep "$wait_s"; fi
  printf '%8s %10s\n' "$at" "$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")"
done
kill -INT "$pid"
wait "$pid" || true
