#!/usr/bin/env bash
# Ping benchmark: `trelvix ping -q -i 0 -c N 127.0.0.1` next to a minimal C
# raw-socket echo loop (c_echo_loop.c) and fping doing the same work, all in
# a private network namespace (its own loopback, nothing else).
#
# Prints, per tool and N: CPU time per probe (user + system), user-space
# instructions per probe (callgrind), peak RSS, and the start-to-exit time of
# a single probe. Figures only; nothing here passes or fails.
#
#   bench/ping/run.sh                 builds a release binary first
#   TRELVIX_BIN=path bench/ping/run.sh
#   RUNS=5 COUNTS="1000 50000" bench/ping/run.sh
#
# fping keeps at least 10 ms between two probes to one target, so it is run
# for the smallest N only (its CPU figures stay comparable; its wall time
# does not).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
counts=${COUNTS:-"1000 50000"}
runs=${RUNS:-3}
work=${BENCH_WORK:-/tmp/trelvix-bench-ping}

if [[ "${TRELVIX_BENCH_IN_NS:-}" != 1 ]]; then
  missing=()
  for p in fping valgrind time gcc iproute2; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  if [[ -z "${TRELVIX_BIN:-}" ]]; then
    build="$root/build/bench-ping"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVIX_TESTS=OFF >/dev/null
    cmake --build "$build" --target trelvix >/dev/null
    TRELVIX_BIN="$build/trelvix-cli/trelvix"
  fi
  mkdir -p "$work"
  gcc -O2 -Wall -o "$work/c_echo_loop" "$here/c_echo_loop.c"
  gcc -O2 -Wall -o "$work/rusage" "$here/rusage.c"
  # A copy without file capabilities, which valgrind refuses to run (root
  # needs none).
  cp "$(command -v fping)" "$work/fping"
  exec unshare --net env TRELVIX_BENCH_IN_NS=1 TRELVIX_BIN="$TRELVIX_BIN" BENCH_WORK="$work" \
    COUNTS="$counts" RUNS="$runs" "$0" "$@"
fi

ip link set lo up
cloop="$work/c_echo_loop"

# The command line of each tool for N probes.
cmd_for() {
  local tool=$1 n=$2
  case $tool in
    trelvix) echo "$TRELVIX_BIN ping -q -i 0 -c $n 127.0.0.1" ;;
    c-loop) echo "$cloop $n 127.0.0.1" ;;
    fping) echo "$work/fping -q -c $n -p 10 127.0.0.1" ;;
  esac
}

# "wall_s cpu_s maxrss_kb" of one run.
measure() { "$work/rusage" "$@" 2>&1 >/dev/null | tail -n 1; }

# User-space instructions of one run (all threads), from callgrind.
instructions() {
  local out="$work/callgrind.out"
  rm -f "$out"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1 || true
  [[ -f $out ]] && awk '/^(summary|totals):/ {print $2; exit}' "$out"
  return 0
}

printf '%-8s %6s %9s %9s %12s %12s %10s\n' tool N wall_s cpu_s cpu_us/probe instr/probe peak_rss_kb
for n in $counts; do
  for tool in trelvix c-loop fping; do
    if [[ $tool == fping && $n != "${counts%% *}" ]]; then continue; fi
    read -r -a cmd <<<"$(cmd_for "$tool" "$n")"
    best_cpu="" best_line=""
    for ((i = 0; i < runs; i++)); do
      read -r wall cpu rss <<<"$(measure "${cmd[@]}")"
      if [[ -z $best_cpu ]] || (($(echo "$cpu < $best_cpu" | bc -l))); then
        best_cpu=$cpu
        best_line="$wall $rss"
      fi
    done
    read -r wall rss <<<"$best_line"
    instr="-"
    if [[ $n == "${counts%% *}" ]]; then
      total=$(instructions "${cmd[@]}")
      [[ -n $total ]] && instr=$(echo "$total / $n" | bc)
    fi
    printf '%-8s %6s %9s %9.3f %12.2f %12s %10s\n' "$tool" "$n" "$wall" "$best_cpu" \
      "$(echo "$best_cpu * 1000000 / $n" | bc -l)" "$instr" "$rss"
  done
done

# Start to exit of one probe: the median wall time of 21 runs.
echo
printf '%-8s %14s\n' tool "-c 1 median_ms"
for tool in trelvix c-loop fping; do
  read -r -a cmd <<<"$(cmd_for "$tool" 1)"
  walls=()
  for ((i = 0; i < 21; i++)); do
    read -r wall _ <<<"$(measure "${cmd[@]}")"
    walls+=("$wall")
  done
  median=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n 11p)
  printf '%-8s %14.2f\n' "$tool" "$(echo "$median * 1000" | bc -l)"
done
