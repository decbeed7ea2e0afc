#!/usr/bin/env bash
# Ping benchmark: trelvix next to fping and a minimal C echo loop
# (c_echo_loop.c), all measured in one run, in private network namespaces.
# Figures only; nothing here passes or fails.
#
#   1. Loopback flood, one request outstanding: CPU per probe (user +
#      system, median of RUNS runs of FLOOD probes), user-space instructions
#      per probe (callgrind, INSTR probes), and peak RSS for SMALL and LARGE
#      probes. fping cannot send to one target faster than every millisecond
#      (-p 1 -i 0 is its flood form), so its CPU includes one timer wake-up
#      per probe.
#   2. Start-up: `-c 1 127.0.0.1` from start to exit, wall and CPU, median of
#      STARTS runs, the tools taking turns.
#   3. RTT accuracy: two namespaces joined by TUN devices and a user-space
#      delay line (delay_line.c) holding each packet 10 ms each way. The
#      reference is the wire: the kernel's stamps of each request and reply
#      as they pass the sender's TUN device (wire_rtt.c). Each tool sends
#      3 x 200 probes; the table gives its median reported RTT, the wire's
#      median for the same probes, and the difference.
#
#   bench/ping/run.sh                 builds a release binary first
#   TRELVIX_BIN=path bench/ping/run.sh
#   RUNS=5 FLOOD=20000 STARTS=50 bench/ping/run.sh
#   SECTIONS="1 3" bench/ping/run.sh  only these parts
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${BENCH_WORK:-/tmp/trelvix-bench-ping}
runs=${RUNS:-5}
flood=${FLOOD:-20000}
instr_n=${INSTR:-2000}
small=${SMALL:-1000}
large=${LARGE:-50000}
starts=${STARTS:-50}
probes=${PROBES:-200}
sections=${SECTIONS:-"1 2 3"}

if [[ "${TRELVIX_BENCH_IN_NS:-}" != 1 ]]; then
  "$root/scripts/install-deps.sh" --bench
  if [[ -z "${TRELVIX_BIN:-}" ]]; then
    build="$root/build/bench-ping"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVIX_TESTS=OFF >/dev/null
    cmake --build "$build" --target trelvix >/dev/null
    TRELVIX_BIN="$build/trelvix-cli/trelvix"
  fi
  mkdir -p "$work"
  for tool in c_echo_loop rusage delay_line wire_rtt; do
    gcc -O2 -Wall -o "$work/$tool" "$here/$tool.c"
  done
  # A copy without file capabilities, which valgrind refuses to run (root
  # needs none).
  cp "$(command -v fping)" "$work/fping"
  exec unshare --net env TRELVIX_BENCH_IN_NS=1 TRELVIX_BIN="$TRELVIX_BIN" BENCH_WORK="$work" \
    RUNS="$runs" FLOOD="$flood" INSTR="$instr_n" SMALL="$small" LARGE="$large" STARTS="$starts" PROBES="$probes" \
    SECTIONS="$sections" \
    "$0" "$@"
fi

ip link set lo up
cloop="$work/c_echo_loop"

# The command line of each tool for N flood probes to DEST.
cmd_for() {
  local tool=$1 n=$2 dest=${3:-127.0.0.1}
  case $tool in
    trelvix) echo "$TRELVIX_BIN ping -q -i 0 -c $n $dest" ;;
    c-loop) echo "$cloop $n $dest" ;;
    fping) echo "$work/fping -q -c $n -p 1 -i 0 $dest" ;;
  esac
}

# "wall_s cpu_s maxrss_kb" of one run.
measure() { "$work/rusage" "$@" 2>&1 >/dev/null | tail -n 1; }

median() { sort -g | awk '{v[NR] = $1} END {if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

# User-space instructions of one run (all threads), from callgrind.
instructions() {
  local out="$work/callgrind.out"
  rm -f "$out"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1 || true
  [[ -f $out ]] && awk '/^(summary|totals):/ {print $2; exit}' "$out"
  return 0
}

want() { [[ " $sections " == *" $1 "* ]]; }

if want 1; then
echo "== 1. loopback flood, one request outstanding"
printf '%-8s %7s %12s %12s\n' tool N cpu_us/probe instr/probe
for tool in trelvix c-loop fping; do
  read -r -a cmd <<<"$(cmd_for "$tool" "$flood")"
  cpus=()
  for ((i = 0; i < runs; i++)); do
    read -r _ cpu _ <<<"$(measure "${cmd[@]}")"
    cpus+=("$cpu")
  done
  cpu=$(printf '%s\n' "${cpus[@]}" | median)
  read -r -a icmd <<<"$(cmd_for "$tool" "$instr_n")"
  total=$(instructions "${icmd[@]}")
  instr=-
  [[ -n $total ]] && instr=$(echo "$total / $instr_n" | bc)
  printf '%-8s %7s %12.2f %12s\n' "$tool" "$flood" "$(echo "$cpu * 1000000 / $flood" | bc -l)" "$instr"
done

echo
printf '%-8s %12s %12s %8s\n' tool "rss_kb@$small" "rss_kb@$large" ratio
for tool in trelvix c-loop; do
  read -r -a a <<<"$(cmd_for "$tool" "$small")"
  read -r -a b <<<"$(cmd_for "$tool" "$large")"
  read -r _ _ rss_a <<<"$(measure "${a[@]}")"
  read -r _ _ rss_b <<<"$(measure "${b[@]}")"
  printf '%-8s %12s %12s %8.3f\n' "$tool" "$rss_a" "$rss_b" "$(echo "$rss_b / $rss_a" | bc -l)"
done

echo
fi

if want 2; then
echo "== 2. start-up: -c 1 127.0.0.1, start to exit, median of $starts runs (tools take turns)"
declare -A walls starts_cpu
for ((i = 0; i < starts; i++)); do
  for tool in trelvix fping; do
    case $tool in
      trelvix) cmd=("$TRELVIX_BIN" ping -c 1 127.0.0.1) ;;
      fping) cmd=("$work/fping" -c 1 127.0.0.1) ;;
    esac
    read -r wall cpu _ <<<"$(measure "${cmd[@]}")"
    walls[$tool]+="$wall "
    starts_cpu[$tool]+="$cpu "
  done
done
printf '%-8s %10s %10s\n' tool wall_ms cpu_ms
for tool in trelvix fping; do
  w=$(tr ' ' '\n' <<<"${walls[$tool]}" | grep . | median)
  c=$(tr ' ' '\n' <<<"${cpus[$tool]}" | grep . | median)
  printf '%-8s %10.3f %10.3f\n' "$tool" "$(echo "$w * 1000" | bc -l)" "$(echo "$c * 1000" | bc -l)"
done

echo
fi

if want 3; then
echo "== 3. RTT accuracy over an emulated link of 10 ms each way, 3 x $probes probes, 20 ms apart"
a="tvxbench-a-$$"
b="tvxbench-b-$$"
cleanup() {
  [[ -n "${line_pid:-}" ]] && kill "$line_pid" 2>/dev/null || true
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$a"
ip netns add "$b"
coproc LINE { "$work/delay_line" "$a" "$b" 10000; }
line_pid=$LINE_PID
read -r ready <&"${LINE[0]}"
[[ $ready == ready ]] || { echo "delay line failed"; exit 1; }
ip -n "$a" link set lo up
ip -n "$b" link set lo up
ip -n "$a" addr add 198.18.0.1/30 dev tvxa
ip -n "$b" addr add 198.18.0.2/30 dev tvxb
ip -n "$a" link set tvxa up
ip -n "$b" link set tvxb up

# Each tool's reported RTTs in microseconds, one per line.
reported() {
  local tool=$1
  case $tool in
    trelvix)
      ip netns exec "$a" "$TRELVIX_BIN" ping -c "$probes" -i 0.02 198.18.0.2 |
        sed -n 's/.* time=\([0-9.]*\) ms/\1/p' | awk '{printf "%.3f\n", $1 * 1000}' ;;
    fping)
      ip netns exec "$a" "$work/fping" -C "$probes" -p 20 -q 198.18.0.2 2>&1 |
        tr ' ' '\n' | grep -E '^[0-9]+\.[0-9]+$' | awk '{printf "%.3f\n", $1 * 1000}' ;;
    c-loop)
      ip netns exec "$a" "$cloop" "$probes" 198.18.0.2 20 | grep -E '^rtt_us ' | awk '{print $2}' ;;
  esac
}

printf '%-8s %14s %14s %12s\n' tool reported_us wire_us offset_us
for tool in trelvix fping c-loop; do
  : >"$work/reported" >"$work/wire"
  for ((round = 0; round < 3; round++)); do
    ip netns exec "$a" "$work/wire_rtt" tvxa >>"$work/wire" &
    wire_pid=$!
    sleep 0.2
    reported "$tool" >>"$work/reported"
    sleep 0.1
    kill -TERM "$wire_pid"
    wait "$wire_pid" || true
  done
  r=$(median <"$work/reported")
  w=$(median <"$work/wire")
  printf '%-8s %14.1f %14.1f %12.1f\n' "$tool" "$r" "$w" "$(echo "$r - $w" | bc -l)"
done
fi
