#!/usr/bin/env bash
# Ping benchmark: trelvix next to fping and a minimal C echo loop
# (c_echo_loop.c: "c-loop" times with the user-space clock, "c-stamps" reads
# the kernel's transmit and receive stamps as trelvix does), all measured in
# one run, in private network namespaces,
# over IPv4 and IPv6 (FAMILIES, "4 6" by default: each section runs once per
# family, with a family column). Figures only; nothing here passes or fails.
#
#   1. Loopback flood, one request outstanding: CPU per probe (user +
#      system, median of RUNS runs of FLOOD probes), user-space instructions
#      per probe (callgrind, INSTR probes), and peak RSS for SMALL and LARGE
#      probes. fping cannot send to one target faster than every millisecond
#      (-p 1 -i 0 is its flood form), so its CPU includes one timer wake-up
#      per probe.
#      Loopback is 127.0.0.1 and ::1.
#   2. Start-up: `-c 1 127.0.0.1` (and ::1) from start to exit, wall and
#      CPU, median of STARTS runs, the tools and families taking turns.
#   3. RTT accuracy: two namespaces joined by TUN devices and a user-space
#      delay line (delay_line.c) holding each packet 10 ms each way, with
#      198.18.0.1/30 and 2001:db8::1/64 on one side, .2 and ::2 on the
#      other (no duplicate address detection: usable at once). The
#      reference is the wire: the kernel's stamps of each request and reply
#      as they pass the sender's TUN device (wire_rtt.c). Each tool sends
#      3 x 200 probes per family; the table gives its median reported RTT,
#      the wire's median for the same probes, the difference, and how many
#      replies the tool reported.
#
#   bench/ping/run.sh                 builds a release binary first
#   TRELVIX_BIN=path bench/ping/run.sh
#   RUNS=5 FLOOD=20000 STARTS=50 bench/ping/run.sh
#   SECTIONS="1 3" bench/ping/run.sh  only these parts
#   FAMILIES=6 bench/ping/run.sh      IPv6 only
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
families=${FAMILIES:-"4 6"}

if [[ "${TRELVIX_BENCH_IN_NS:-}" != 1 ]]; then
  "$root/scripts/install-deps.sh" --bench
  # The C helpers come from bench/CMakeLists.txt (TRELVIX_BENCH).
  build="$root/build/bench-ping"
  tools=(c_echo_loop rusage delay_line wire_rtt)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVIX_TESTS=OFF \
    -DTRELVIX_BENCH=ON >/dev/null
  if [[ -z "${TRELVIX_BIN:-}" ]]; then
    cmake --build "$build" --target bench >/dev/null
    TRELVIX_BIN="$build/trelvix-cli/trelvix"
  else
    cmake --build "$build" --target "${tools[@]}" >/dev/null
  fi
  mkdir -p "$work"
  for tool in "${tools[@]}"; do cp "$build/bench/ping/$tool" "$work/$tool"; done
  # A copy without file capabilities, which valgrind refuses to run (root
  # needs none).
  cp "$(command -v fping)" "$work/fping"
  exec unshare --net env TRELVIX_BENCH_IN_NS=1 TRELVIX_BIN="$TRELVIX_BIN" BENCH_WORK="$work" \
    RUNS="$runs" FLOOD="$flood" INSTR="$instr_n" SMALL="$small" LARGE="$large" STARTS="$starts" PROBES="$probes" \
    SECTIONS="$sections" FAMILIES="$families" \
    "$0" "$@"
fi

ip link set lo up
cloop="$work/c_echo_loop"

fam_name() { echo "IPv$1"; }
loopback() { if [[ $1 == 6 ]]; then echo ::1; else echo 127.0.0.1; fi; }

# The command line of each tool for N flood probes to DEST.
cmd_for() {
  local tool=$1 n=$2 dest=$3
  case $tool in
    trelvix) echo "$TRELVIX_BIN ping -q -i 0 -c $n $dest" ;;
    c-loop) echo "$cloop $n $dest" ;;
    c-stamps) echo "$cloop $n $dest -1 stamps" ;;
    fping) echo "$work/fping -q -c $n -p 1 -i 0 $dest" ;;
  esac
}

# "wall_s cpu_s maxrss_kb minflt" of one run; a run that fails is named on
# stderr, since its figures then say nothing.
measure() {
  local wall cpu rss status faults
  read -r wall cpu rss status faults _ < <("$work/rusage" "$@" 2>&1 >/dev/null | tail -n 1)
  [[ $status == 0 ]] || echo "warning: exit status ${status:-?}: $*" >&2
  echo "$wall $cpu $rss $faults"
}

median() { sort -g | awk '{v[NR] = $1} END {if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

# User-space instructions of one run (all threads), from callgrind.
instructions() {
  local out="$work/callgrind.out"
  rm -f "$out"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1 ||
    echo "warning: exit status $? under callgrind: $*" >&2
  [[ -f $out ]] && awk '/^(summary|totals):/ {print $2; exit}' "$out"
  return 0
}

want() { [[ " $sections " == *" $1 "* ]]; }

if want 1; then
echo "== 1. loopback flood, one request outstanding"
printf '%-8s %-6s %7s %12s %12s\n' tool family N cpu_us/probe instr/probe
for fam in $families; do
for tool in trelvix c-loop c-stamps fping; do
  lo=$(loopback "$fam")
  read -r -a cmd <<<"$(cmd_for "$tool" "$flood" "$lo")"
  cpus=()
  for ((i = 0; i < runs; i++)); do
    read -r _ cpu _ <<<"$(measure "${cmd[@]}")"
    cpus+=("$cpu")
  done
  cpu=$(printf '%s\n' "${cpus[@]}" | median)
  read -r -a icmd <<<"$(cmd_for "$tool" "$instr_n" "$lo")"
  total=$(instructions "${icmd[@]}")
  instr=-
  [[ -n $total ]] && instr=$(echo "$total / $instr_n" | bc)
  printf '%-8s %-6s %7s %12.2f %12s\n' "$tool" "$(fam_name "$fam")" "$flood" \
    "$(echo "$cpu * 1000000 / $flood" | bc -l)" "$instr"
done
done

echo
printf '%-8s %-6s %12s %12s %8s\n' tool family "rss_kb@$small" "rss_kb@$large" ratio
for fam in $families; do
for tool in trelvix c-loop; do
  lo=$(loopback "$fam")
  read -r -a a <<<"$(cmd_for "$tool" "$small" "$lo")"
  read -r -a b <<<"$(cmd_for "$tool" "$large" "$lo")"
  read -r _ _ rss_a _ <<<"$(measure "${a[@]}")"
  read -r _ _ rss_b _ <<<"$(measure "${b[@]}")"
  printf '%-8s %-6s %12s %12s %8.3f\n' "$tool" "$(fam_name "$fam")" "$rss_a" "$rss_b" \
    "$(echo "$rss_b / $rss_a" | bc -l)"
done
done

echo
fi

if want 2; then
echo "== 2. start-up: -c 1 to loopback, start to exit, median of $starts runs (tools and families take turns)"
declare -A walls starts_cpu starts_faults
for ((i = 0; i < starts; i++)); do
  for fam in $families; do
    lo=$(loopback "$fam")
    for tool in trelvix fping; do
      case $tool in
        trelvix) cmd=("$TRELVIX_BIN" ping -c 1 "$lo") ;;
        fping) cmd=("$work/fping" -c 1 "$lo") ;;
      esac
      read -r wall cpu _ faults <<<"$(measure "${cmd[@]}")"
      walls[$tool/$fam]+="$wall "
      starts_cpu[$tool/$fam]+="$cpu "
      starts_faults[$tool/$fam]+="$faults "
    done
  done
done
printf '%-8s %-6s %10s %10s %12s\n' tool family wall_ms cpu_ms page_faults
for fam in $families; do
  for tool in trelvix fping; do
    w=$(tr ' ' '\n' <<<"${walls[$tool/$fam]}" | grep . | median)
    c=$(tr ' ' '\n' <<<"${starts_cpu[$tool/$fam]}" | grep . | median)
    f=$(tr ' ' '\n' <<<"${starts_faults[$tool/$fam]}" | grep . | median)
    printf '%-8s %-6s %10.3f %10.3f %12s\n' "$tool" "$(fam_name "$fam")" \
      "$(echo "$w * 1000" | bc -l)" "$(echo "$c * 1000" | bc -l)" "$f"
  done
done

echo
fi

if want 3; then
echo "== 3. RTT accuracy over an emulated link of 10 ms each way, 3 x $probes probes, 20 ms apart"
a="tvxbench-a-$$"
b="tvxbench-b-$$"
cleanup() {
  [[ -n "${wire_pid:-}" ]] && kill "$wire_pid" 2>/dev/null || true
  [[ -n "${line_pid:-}" ]] && kill "$line_pid" 2>/dev/null || true
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$a"
ip netns add "$b"
# exec: otherwise LINE_PID is a subshell, and killing it leaves the line running.
coproc LINE { exec "$work/delay_line" "$a" "$b" 10000; }
line_pid=$LINE_PID
read -r ready <&"${LINE[0]}"
[[ $ready == ready ]] || { echo "delay line failed"; exit 1; }
ip -n "$a" link set lo up
ip -n "$b" link set lo up
ip -n "$a" addr add 198.18.0.1/30 dev tvxa
ip -n "$b" addr add 198.18.0.2/30 dev tvxb
ip -n "$a" addr add 2001:db8::1/64 dev tvxa nodad
ip -n "$b" addr add 2001:db8::2/64 dev tvxb nodad
ip -n "$a" link set tvxa up
ip -n "$b" link set tvxb up

# The far side's address in each family.
far() { if [[ $1 == 6 ]]; then echo 2001:db8::2; else echo 198.18.0.2; fi; }

# Each tool's reported RTTs in microseconds, one per line.
reported() {
  local tool=$1 dest=$2
  case $tool in
    trelvix)
      ip netns exec "$a" "$TRELVIX_BIN" ping -c "$probes" -i 0.02 "$dest" |
        sed -n 's/.* time=\([0-9.]*\) ms/\1/p' | awk '{printf "%.3f\n", $1 * 1000}' ;;
    fping)
      # Its reply timeout defaults to the period, 20 ms: shorter than this
      # link's round trip, so every reply would count as lost.
      ip netns exec "$a" "$work/fping" -C "$probes" -p 20 -t 1000 -q "$dest" 2>&1 |
        tr ' ' '\n' | grep -E '^[0-9]+\.[0-9]+$' | awk '{printf "%.3f\n", $1 * 1000}' ;;
    c-loop)
      ip netns exec "$a" "$cloop" "$probes" "$dest" 20 | grep -E '^rtt_us ' | awk '{print $2}' ;;
  esac
}

printf '%-8s %-6s %14s %14s %12s %7s\n' tool family reported_us wire_us offset_us replies
for fam in $families; do
  dest=$(far "$fam")
  for tool in trelvix fping c-loop; do
    : >"$work/reported" >"$work/wire"
    for ((round = 0; round < 3; round++)); do
      ip netns exec "$a" "$work/wire_rtt" tvxa >>"$work/wire" &
      wire_pid=$!
      sleep 0.2
      reported "$tool" "$dest" >>"$work/reported" || true
      sleep 0.1
      kill -TERM "$wire_pid"
      wait "$wire_pid" || true
    done
    r=$(median <"$work/reported")
    w=$(median <"$work/wire")
    replies=$(wc -l <"$work/reported")
    if [[ -n $r && -n $w ]]; then
      printf '%-8s %-6s %14.1f %14.1f %12.1f %7s\n' "$tool" "$(fam_name "$fam")" "$r" "$w" \
        "$(echo "$r - $w" | bc -l)" "$replies"
    else
      printf '%-8s %-6s %14s %14s %12s %7s\n' "$tool" "$(fam_name "$fam")" "${r:--}" "${w:--}" - "$replies"
    fi
  done
done
fi
