#!/usr/bin/env bash
# Ping benchmark of a run of many targets: trelvix next to fping on the same
# target lists, in two private network namespaces joined by a veth pair.
# The answering side ("responder") takes the whole of 198.18.0.0/15 and
# 2001:db8:1::/108 as local addresses (a local route on its loopback), with
# its ICMP rate limits lifted, so its kernel answers every echo request; the
# prober routes both prefixes to it. The link itself is 192.0.2.0/30 and
# 2001:db8::/64, outside the probed prefixes. Figures only; nothing here
# passes or fails, and a figure that cannot be measured is printed as n/a
# with the reason.
#
#   1. Steady monitoring: TARGETS targets x COUNT requests every INTERVAL s
#      at RATE requests/s in all:
#        trelvix ping -q -c COUNT -i INTERVAL --rate RATE -f LIST
#        fping -q -C COUNT -p INTERVAL*1000 -i 1000/RATE -s -f LIST
#      (fping's -p is the per-target period and -i the gap between any two
#      requests, both in ms, so 1000/RATE is the same total rate.) Wall
#      time; requests sent and replies counted by the tool (loss, late
#      replies); requests and replies seen on the wire, and the rate reached
#      (wire requests over the wall time); CPU (user + system) per request
#      sent, and its ratio to the single-target flood's, `trelvix ping -q
#      -i 0 -c FLOOD` to the first target in the same namespaces: trelvix
#      runs STEADY_RUNS times, each right after a flood, and the row gives
#      the medians of its CPU per request and of those pairs' ratios (the
#      reference printed above the table is the median of FLOOD_RUNS runs
#      before them all).
#   2. Schedule precision of the same runs (taken together: the capture
#      runs in the responder, not in the measured process): wire_gaps.c
#      stamps each arriving request in the kernel and reports each target's
#      send interval's deviation from INTERVAL, |gap - INTERVAL|, at the
#      50th and 99th percentile and the largest; how long the first round
#      took to reach every target; and the peak total rate in 100 ms.
#   3. Sweep of SWEEP (a /16 by default: 65,534 addresses without the
#      network and broadcast ones) with one request each at SWEEP_RATE/s:
#        trelvix ping -q -c 1 --rate SWEEP_RATE -g SWEEP
#        fping -q -c 1 -i 1000/SWEEP_RATE -s -g SWEEP
#      Wall time, CPU, requests sent, lost.
#   4. Memory: peak RSS (the kernel's ru_maxrss) for MEM_TARGETS targets
#      with -c each of MEM_COUNTS, every MEM_INTERVAL s at MEM_RATE/s
#      (fping: -c, -p, -i as in 1). Flat in the count is the aim.
#   5. Two runs at once on the same PAIR_TARGETS targets (PAIR_COUNT
#      requests every PAIR_INTERVAL s at PAIR_RATE/s each). trelvix with
#      --json-stream: a reply is misattributed when its run never sent its
#      target/seq, or it came from another address than its target's, or a
#      target's summary has more received than transmitted. fping with -c:
#      a target whose rcv exceeds its xmt (its output names no sequence
#      numbers, so that is all it shows).
#   6. Metrics: METRICS_TARGETS targets x COUNT requests every INTERVAL s
#      at RATE/s, trelvix alone, three ways: plain; with
#      --metrics-listen 192.0.2.1:9100 and nobody scraping (the cost of
#      keeping the metrics); and with curl fetching /metrics every
#      SCRAPE_EVERY s meanwhile (as a Prometheus server would); the three
#      interleaved, METRICS_RUNS rounds, since this machine's CPU figures
#      drift from one run to the next. CPU (user + system) per request of
#      each (the median), of every thread and of the probe's thread alone,
#      and their ratios to the plain run's; how long a scrape took at the
#      client (median and largest) and its size; the time the server spent
#      serving scrapes by its own count (exposer_request_latencies_sum of
#      the last scrape); peak RSS.
#
# Sections 1, 2 and 5 run once per family in FAMILIES; 3, 4 and 6 are IPv4.
# The family "mixed" (sections 1 and 2) is a list of both, alternating, in
# one run of trelvix (fping takes one family a run: n/a); its flood
# reference is IPv4's.
#
#   bench/ping/many.sh                   builds a release binary first
#   TRELVIX_BIN=path bench/ping/many.sh  (or TRELVIX=path) measures that one
#   SECTIONS="1 2 3 4 5 6"               which parts (1 and 2 share runs)
#   TOOLS="trelvix fping"                which tools
#   FAMILIES="4"                         "4 6" adds IPv6 to 1, 2 and 5; "4 6 mixed" both in one run to 1 and 2
#   TARGETS=10000 COUNT=10 INTERVAL=1 RATE=10000 FLOOD=20000 FLOOD_RUNS=3 STEADY_RUNS=3
#   SWEEP=198.18.0.0/16 SWEEP_RATE=20000
#   MEM_TARGETS=100000 MEM_COUNTS="10 100" MEM_INTERVAL=2 MEM_RATE=50000
#   PAIR_TARGETS=1000 PAIR_COUNT=10 PAIR_INTERVAL=0.2 PAIR_RATE=5000
#   METRICS_TARGETS=10000 SCRAPE_EVERY=1 METRICS_RUNS=3
#
# A quick try: TARGETS=1000 COUNT=3 SWEEP=198.18.0.0/20 MEM_TARGETS=10000 \
#   MEM_COUNTS="3 10" MEM_INTERVAL=0.5 bench/ping/many.sh
# Section 4 with its defaults sends 100,000 x 110 requests per tool at
# 50,000/s: about four minutes each.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${BENCH_WORK:-/tmp/trelvix-bench-many}
sections=${SECTIONS:-"1 2 3 4 5 6"}
tools=${TOOLS:-"trelvix fping"}
families=${FAMILIES:-4}
targets=${TARGETS:-10000}
count=${COUNT:-10}
interval=${INTERVAL:-1}
rate=${RATE:-10000}
flood=${FLOOD:-20000}
flood_runs=${FLOOD_RUNS:-3}
steady_runs=${STEADY_RUNS:-3}
sweep=${SWEEP:-198.18.0.0/16}
sweep_rate=${SWEEP_RATE:-20000}
mem_targets=${MEM_TARGETS:-100000}
mem_counts=${MEM_COUNTS:-"10 100"}
mem_interval=${MEM_INTERVAL:-2}
mem_rate=${MEM_RATE:-50000}
pair_targets=${PAIR_TARGETS:-1000}
pair_count=${PAIR_COUNT:-10}
pair_interval=${PAIR_INTERVAL:-0.2}
pair_rate=${PAIR_RATE:-5000}
metrics_targets=${METRICS_TARGETS:-10000}
scrape_every=${SCRAPE_EVERY:-1}
metrics_runs=${METRICS_RUNS:-3}
TRELVIX_BIN=${TRELVIX_BIN:-${TRELVIX:-}}

[[ $(id -u) == 0 ]] || { echo "many.sh: run as root (namespaces, raw sockets)" >&2; exit 1; }
"$root/scripts/install-deps.sh" --bench
# The C helpers come from bench/CMakeLists.txt (TRELVIX_BENCH), built as
# run.sh builds them.
build=${BENCH_BUILD:-$root/build/bench-ping}
helpers=(rusage wire_gaps)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVIX_TESTS=OFF \
  -DTRELVIX_BENCH=ON >/dev/null
if [[ -z $TRELVIX_BIN ]]; then
  cmake --build "$build" --target bench >/dev/null
  TRELVIX_BIN="$build/trelvix-cli/trelvix"
else
  cmake --build "$build" --target "${helpers[@]}" >/dev/null
fi
[[ -x $TRELVIX_BIN ]] || { echo "many.sh: no trelvix binary at $TRELVIX_BIN" >&2; exit 1; }
mkdir -p "$work"
for h in "${helpers[@]}"; do cp "$build/bench/ping/$h" "$work/$h"; done
fping=$(command -v fping)

prober="tvxmany-p-$$"
responder="tvxmany-r-$$"
pif="tvxmp$$"
rif="tvxmr$$"
capture_pid=
scraper_pid=
cleanup() {
  [[ -n $capture_pid ]] && kill "$capture_pid" 2>/dev/null || true
  [[ -n $scraper_pid ]] && kill "$scraper_pid" 2>/dev/null || true
  ip netns del "$prober" 2>/dev/null || true
  ip netns del "$responder" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$prober"
ip netns add "$responder"
ip link add "$pif" netns "$prober" type veth peer name "$rif" netns "$responder"
for ns in "$prober" "$responder"; do ip -n "$ns" link set lo up; done
ip -n "$prober" addr add 192.0.2.1/30 dev "$pif"
ip -n "$responder" addr add 192.0.2.2/30 dev "$rif"
ip -n "$prober" addr add 2001:db8::1/64 dev "$pif" nodad
ip -n "$responder" addr add 2001:db8::2/64 dev "$rif" nodad
ip -n "$prober" link set "$pif" up
ip -n "$responder" link set "$rif" up
ip -n "$responder" route add local 198.18.0.0/15 dev lo
ip -n "$responder" -6 route add local 2001:db8:1::/108 dev lo
ip -n "$prober" route add 198.18.0.0/15 via 192.0.2.2
ip -n "$prober" -6 route add 2001:db8:1::/108 via 2001:db8::2
# Every echo answered: no ICMP rate limit in the responder.
ip netns exec "$responder" sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv4.icmp_msgs_per_sec=100000000 \
  net.ipv4.icmp_msgs_burst=100000000 net.ipv6.icmp.ratelimit=0
# Neither side queues a burst of 50,000 requests in a default-sized buffer.
for ns in "$prober" "$responder"; do
  ip netns exec "$ns" sysctl -qw net.core.rmem_max=67108864 net.core.wmem_max=67108864 \
    net.core.netdev_max_backlog=100000 2>/dev/null || true
done

in_prober() { ip netns exec "$prober" "$@"; }
# Both families' next hops resolved before anything is measured: a request
# sent while its neighbour is still being resolved waits in a short queue,
# and on a link just brought up the first solicitation can be lost, which
# would cost the first run a second of requests.
for ((i = 0; i < 50; i++)); do
  in_prober "$TRELVIX_BIN" ping -q -c 1 -W 0.2 198.18.0.1 2001:db8:1::1 >/dev/null 2>&1 && break
done
want() { [[ " $sections " == *" $1 "* ]]; }
median() { sort -g | awk '{v[NR] = $1} END {if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
calc() { echo "$*" | bc -l; }
fmt() { printf "%.${1}f" "$2"; }

# A list of N targets of a family, one a line, from 198.18.0.1 or
# 2001:db8:1::1 upwards; its path.
target_list() {
  local fam=$1 n=$2 file="$work/targets-$1-$2"
  [[ -s $file ]] || python3 - "$fam" "$n" >"$file" <<'EOF'
import ipaddress, sys
v4, v6 = ipaddress.ip_address("198.18.0.1"), ipaddress.ip_address("2001:db8:1::1")
fam, n = sys.argv[1], int(sys.argv[2])
if fam == "mixed":
    addrs = (v4 + i // 2 if i % 2 == 0 else v6 + i // 2 for i in range(n))
else:
    addrs = ((v4 if fam == "4" else v6) + i for i in range(n))
sys.stdout.write("".join(f"{a}\n" for a in addrs))
EOF
  echo "$file"
}
first_target() { if [[ $1 == 6 ]]; then echo 2001:db8:1::1; else echo 198.18.0.1; fi; }
# fping's gap between any two requests for a total rate, in ms.
fping_gap() { printf "%g" "$(calc "1000 / $1")"; }
fping_period() { calc "$1 * 1000" | sed 's/\.0*$//'; }

# Runs a command in the prober, its output in NAME.out and NAME.err under
# the work directory; prints "wall_s cpu_s maxrss_kb status".
measure() {
  local name=$1 wall cpu rss status main
  shift
  read -r wall cpu rss status _ main < <(in_prober "$work/rusage" sh -c 'exec "$@" >"$0.out" 2>"$0.err"' \
    "$work/$name" "$@" 2>&1 | tail -n 1)
  echo "$wall $cpu $rss $status $main"
}

# Why a run gave no figures: a usage error (a build without runs of many)
# or whatever it said first.
why_not() {
  local name=$1 status=$2
  local said
  said=$(grep -m1 . "$work/$name.err" 2>/dev/null || true)
  echo "status $status: ${said:-no message}"
}

# "sent received late" as the tool counted them, from its quiet output;
# "-" where the output does not say.
counts() {
  python3 - "$1" "$work/$2.out" "$work/$2.err" <<'EOF'
import re, sys
tool, text = sys.argv[1], open(sys.argv[2], errors="replace").read() + open(sys.argv[3], errors="replace").read()
def total(pattern):
    found = re.findall(pattern, text)
    return sum(int(x) for x in found) if found else None
if tool == "fping":
    sent, recv, late = total(r"(\d+) ICMP Echos sent"), total(r"(\d+) ICMP Echo Replies received"), None
else:
    # One summary per target: "N (packets) transmitted, M received, ...,
    # K late"; a closing totals line, if any, must not count twice.
    lines = [l for l in text.splitlines() if re.search(r"\d+ (packets )?transmitted", l) and not re.search(r"total", l, re.I)]
    pick = lambda p: sum(int(m.group(1)) for l in lines for m in [re.search(p, l)] if m) if lines else None
    sent, recv = pick(r"(\d+) (?:packets )?transmitted"), pick(r"(\d+) (?:packets )?received")
    late = pick(r"(\d+) late") if lines else None
print(*("-" if v is None else v for v in (sent, recv, late)))
EOF
}

# Starts wire_gaps on the responder's link; waits until it listens.
capture_start() {
  local out=$1 gap=$2
  : >"$out"
  ip netns exec "$responder" "$work/wire_gaps" "$rif" "$gap" >"$out" &
  capture_pid=$!
  for ((i = 0; i < 100; i++)); do
    grep -q ready "$out" && return 0
    sleep 0.05
  done
  echo "warning: wire_gaps did not start" >&2
}
capture_stop() {
  sleep 0.2 # the last replies
  kill -TERM "$capture_pid" 2>/dev/null || true
  wait "$capture_pid" || true
  capture_pid=
}
wire() { awk -v k="$2" '$1 == k {print $2}' "$1"; }

cmd_steady() {
  local tool=$1 fam=$2 list=$3
  [[ $tool == fping && $fam == mixed ]] && return 0 # one family a run
  case $tool in
    trelvix) echo "$TRELVIX_BIN ping -q -c $count -i $interval --rate $rate -f $list" ;;
    fping) echo "$fping -$fam -q -C $count -p $(fping_period "$interval") -i $(fping_gap "$rate") -s -f $list" ;;
  esac
}

if want 1 || want 2; then
  declare -A flood_us
  for fam in $families; do
    [[ $fam == mixed ]] && fam=4
    [[ -n ${flood_us[$fam]+set} ]] && continue
    dest=$(first_target "$fam")
    cpus=()
    for ((i = 0; i < flood_runs; i++)); do
      read -r _ cpu _ status _ <<<"$(measure flood "$TRELVIX_BIN" ping -q -i 0 -c "$flood" "$dest")"
      [[ $status == 0 ]] && cpus+=("$cpu")
    done
    if ((${#cpus[@]})); then
      flood_us[$fam]=$(calc "$(printf '%s\n' "${cpus[@]}" | median) * 1000000 / $flood")
    else
      flood_us[$fam]=
      echo "flood reference n/a over IPv$fam: $(why_not flood "$status")" >&2
    fi
  done

  # A mixed list is held against IPv4's flood.
  flood_us[mixed]=${flood_us[4]:-}
  rows1=()
  rows2=()
  for fam in $families; do
    list=$(target_list "$fam" "$targets")
    label="IPv$fam"
    [[ $fam == mixed ]] && label=mixed
    for tool in $tools; do
      read -r -a cmd <<<"$(cmd_steady "$tool" "$fam" "$list")"
      if ((${#cmd[@]} == 0)); then
        rows1+=("$(printf '%-8s %-6s n/a (one family a run)' "$tool" "$label")")
        rows2+=("$(printf '%-8s %-6s n/a (no run)' "$tool" "$label")")
        continue
      fi
      # trelvix runs STEADY_RUNS times, each right after a flood of its
      # own: this machine's CPU figures drift from minute to minute, and a
      # ratio of neighbours drifts less. The rest of the row is the last
      # run's.
      runs=1
      [[ $tool == trelvix ]] && runs=$steady_runs
      per_request=() ratios=()
      for ((k = 0; k < runs; k++)); do
        pair_flood=
        if ((runs > 1)); then
          read -r _ fcpu _ fstatus _ <<<"$(measure flood "$TRELVIX_BIN" ping -q -i 0 -c "$flood" \
            "$(first_target "${fam/mixed/4}")")"
          [[ $fstatus == 0 ]] && pair_flood=$(calc "$fcpu * 1000000 / $flood")
        fi
        capture_start "$work/gaps" "$interval"
        read -r wall cpu _ status _ <<<"$(measure "steady-$tool" "${cmd[@]}")"
        capture_stop
        # fping and trelvix end with status 1 when some target went
        # unanswered: that is a figure here, not a failure.
        [[ $status != 0 && $status != 1 ]] && break
        read -r sent recv late <<<"$(counts "$tool" "steady-$tool")"
        wreq=$(wire "$work/gaps" requests)
        wrep=$(wire "$work/gaps" replies)
        [[ $sent != - && -n $wreq && $sent != "$wreq" ]] &&
          echo "warning: $tool over $label says it sent $sent requests, the wire saw $wreq" >&2
        # CPU per request: per request the tool says it sent, else per
        # request the wire saw.
        per=$sent
        [[ $per == - ]] && per=$wreq
        if [[ ${per:-0} -gt 0 ]]; then
          per_request+=("$(calc "$cpu * 1000000 / $per")")
          [[ -n $pair_flood ]] && ratios+=("$(calc "$cpu * 1000000 / $per / $pair_flood")")
        fi
      done
      if [[ $status != 0 && $status != 1 ]]; then
        rows1+=("$(printf '%-8s %-6s n/a (%s)' "$tool" "$label" "$(why_not "steady-$tool" "$status")")")
        rows2+=("$(printf '%-8s %-6s n/a (no run)' "$tool" "$label")")
        continue
      fi
      cpu_us=n/a ratio=n/a loss=n/a
      if ((${#per_request[@]})); then
        cpu_us=$(fmt 2 "$(printf '%s\n' "${per_request[@]}" | median)")
        if ((${#ratios[@]})); then
          ratio=$(fmt 2 "$(printf '%s\n' "${ratios[@]}" | median)")
        elif [[ -n ${flood_us[$fam]} ]]; then
          ratio=$(fmt 2 "$(calc "$cpu_us / ${flood_us[$fam]}")")
        fi
      fi
      [[ $sent != - && $recv != - && $sent -gt 0 ]] && loss=$(fmt 2 "$(calc "($sent - $recv) * 100 / $sent")")%
      [[ $late == - ]] && late=n/a
      # The rate reached: requests on the wire over the whole run.
      reached=n/a
      [[ ${wreq:-0} -gt 0 ]] && reached=$(fmt 0 "$(calc "$wreq / $wall")")
      rows1+=("$(printf '%-8s %-6s %8s %9s %9s %8s %6s %9s %9s %8.2f %7s %8s %9s' "$tool" "$label" "$targets" \
        "$sent" "$recv" "$loss" "$late" "${wreq:-n/a}" "${wrep:-n/a}" "$wall" "$reached" "$cpu_us" "$ratio")")
      if [[ ${wreq:-0} -gt 0 && $(wire "$work/gaps" gaps) -gt 0 ]]; then
        rows2+=("$(printf '%-8s %-6s %9s %10s %10s %10s %11s %14s %9s %6s' "$tool" "$label" \
          "$(wire "$work/gaps" gaps)" "$(wire "$work/gaps" interval_p50_us)" "$(wire "$work/gaps" dev_p50_us)" \
          "$(wire "$work/gaps" dev_p99_us)" "$(wire "$work/gaps" dev_max_us)" \
          "$(wire "$work/gaps" first_round_ms)" "$(wire "$work/gaps" peak_pps)" "$(wire "$work/gaps" drops)")")
      else
        rows2+=("$(printf '%-8s %-6s n/a (no request seen twice on the wire)' "$tool" "$label")")
      fi
    done
  done

  if want 1; then
    echo "== 1. steady monitoring: $targets targets x $count requests, every $interval s, $rate/s in all"
    for tool in $tools; do echo "   $tool: $(cmd_steady "$tool" "${families%% *}" LIST)"; done
    for fam in $families; do
      [[ $fam == mixed ]] && continue
      if [[ -n ${flood_us[$fam]} ]]; then
        echo "   flood reference, IPv$fam: $TRELVIX_BIN ping -q -i 0 -c $flood $(first_target "$fam"):" \
          "$(fmt 2 "${flood_us[$fam]}") us/request (median of $flood_runs); the aim is at most 1.1x of it"
      else
        echo "   flood reference, IPv$fam: n/a (see above)"
      fi
    done
    echo "   x_flood: trelvix's median over its $steady_runs runs of each one's ratio to a flood run right before it"
    echo "   late: replies after their wait, counted apart (fping reports none: n/a)"
    printf '%-8s %-6s %8s %9s %9s %8s %6s %9s %9s %8s %7s %8s %9s\n' tool family targets sent received loss late \
      wire_req wire_rep wall_s req/s cpu_us/req x_flood
    printf '%s\n' "${rows1[@]}"
    echo
  fi
  if want 2; then
    echo "== 2. schedule precision on the wire (the runs of 1): each target's send interval against -i $interval s"
    printf '%-8s %-6s %9s %10s %10s %10s %11s %14s %9s %6s\n' tool family gaps gap_p50_us dev_p50_us dev_p99_us \
      dev_max_us first_round_ms peak_pps drops
    printf '%s\n' "${rows2[@]}"
    echo
  fi
fi

# The number of addresses a -g prefix gives (without network and broadcast
# below /31).
prefix_size() {
  python3 -c 'import ipaddress, sys; n = ipaddress.ip_network(sys.argv[1], strict=False); print(n.num_addresses - (2 if n.version == 4 and n.prefixlen < 31 else 0))' "$1"
}

if want 3; then
  n=$(prefix_size "$sweep")
  echo "== 3. sweep of $sweep ($n addresses), one request each at $sweep_rate/s"
  fam=4
  [[ $sweep == *:* ]] && fam=6
  printf '%-8s %9s %9s %9s %9s %8s %8s\n' tool targets sent received lost wall_s cpu_s
  for tool in $tools; do
    case $tool in
      trelvix) cmd=("$TRELVIX_BIN" ping -q -c 1 --rate "$sweep_rate" -g "$sweep") ;;
      fping) cmd=("$fping" "-$fam" -q -c 1 -i "$(fping_gap "$sweep_rate")" -s -g "$sweep") ;;
    esac
    echo "   $tool: ${cmd[*]}"
    read -r wall cpu _ status _ <<<"$(measure "sweep-$tool" "${cmd[@]}")"
    if [[ $status != 0 && $status != 1 ]]; then
      printf '%-8s n/a (%s)\n' "$tool" "$(why_not "sweep-$tool" "$status")"
      continue
    fi
    read -r sent recv _ <<<"$(counts "$tool" "sweep-$tool")"
    lost=n/a
    [[ $sent != - && $recv != - ]] && lost=$((sent - recv))
    printf '%-8s %9s %9s %9s %9s %8.2f %8.2f\n' "$tool" "$n" "$sent" "$recv" "$lost" "$wall" "$cpu"
  done
  echo
fi

if want 4; then
  list=$(target_list 4 "$mem_targets")
  echo "== 4. memory: $mem_targets targets, -c each of ($mem_counts), every $mem_interval s, $mem_rate/s in all"
  printf '%-8s %9s %6s %10s %9s %9s %9s\n' tool targets count rss_kb wall_s sent received
  for tool in $tools; do
    for c in $mem_counts; do
      case $tool in
        trelvix) cmd=("$TRELVIX_BIN" ping -q -c "$c" -i "$mem_interval" --rate "$mem_rate" -f "$list") ;;
        fping) cmd=("$fping" -4 -q -c "$c" -p "$(fping_period "$mem_interval")" -i "$(fping_gap "$mem_rate")" -s -f "$list") ;;
      esac
      read -r wall _ rss status _ <<<"$(measure "mem-$tool" "${cmd[@]}")"
      if [[ $status != 0 && $status != 1 ]]; then
        printf '%-8s %9s %6s n/a (%s)\n' "$tool" "$mem_targets" "$c" "$(why_not "mem-$tool" "$status")"
        continue
      fi
      read -r sent recv _ <<<"$(counts "$tool" "mem-$tool")"
      printf '%-8s %9s %6s %10s %9.2f %9s %9s\n' "$tool" "$mem_targets" "$c" "$rss" "$wall" "$sent" "$recv"
    done
  done
  echo
fi

# Misattributed replies of one --json-stream run: "sent received late
# duplicates misattributed", or "n/a (why)".
check_stream() {
  python3 - "$1" <<'EOF'
import json, sys
sent, per_target_sent, per_target_recv = set(), {}, {}
counts = {"received": 0, "late": 0, "duplicate": 0}
bad = 0
summaries = []
events = 0
with open(sys.argv[1], errors="replace") as f:
    for line in f:
        try:
            ev = json.loads(line)
        except ValueError:
            continue
        events += 1
        kind = ev.get("type")
        if kind == "sent" and "target" in ev:
            key = (ev["target"], ev.get("addr"))
            sent.add(key + (ev["seq"],))
            per_target_sent[key] = per_target_sent.get(key, 0) + 1
        elif kind in counts:
            # A late reply or a duplicate may nest the reply it carries.
            r = dict(ev.get("reply") or {}, **{k: v for k, v in ev.items() if k != "reply"})
            counts[kind] += 1
            key = (r.get("target"), r.get("addr"))
            if key + (r.get("seq"),) not in sent or (r.get("from") and r.get("from") != r.get("addr")):
                bad += 1
            if kind == "received":
                per_target_recv[key] = per_target_recv.get(key, 0) + 1
        elif kind == "target_summary":
            summaries.append(ev)
if not events:
    print("n/a (no JSON events)"); sys.exit()
if not sent:
    print("n/a (no sent events with a target)"); sys.exit()
bad += sum(1 for k, n in per_target_recv.items() if n > per_target_sent.get(k, 0))
bad += sum(1 for s in summaries if s.get("received", 0) > s.get("transmitted", 0))
print(len(sent), counts["received"], counts["late"], counts["duplicate"], bad)
EOF
}

# fping -c -q: targets whose rcv exceeds xmt; "sent received misattributed".
check_fping() {
  python3 - "$1" <<'EOF'
import re, sys
xmt = rcv = bad = 0
for m in re.finditer(r"xmt/rcv/%loss = (\d+)/(\d+)/", open(sys.argv[1], errors="replace").read()):
    x, r = int(m.group(1)), int(m.group(2))
    xmt += x; rcv += r; bad += r > x
print(xmt, rcv, "n/a", "n/a", bad)
EOF
}

if want 5; then
  echo "== 5. two runs at once on the same $pair_targets targets, $pair_count requests every $pair_interval s," \
    "$pair_rate/s each"
  printf '%-8s %-6s %4s %9s %9s %6s %6s %14s\n' tool family run sent received late dups misattributed
  for fam in $families; do
    [[ $fam == mixed ]] && continue
    list=$(target_list "$fam" "$pair_targets")
    for tool in $tools; do
      case $tool in
        trelvix) cmd=("$TRELVIX_BIN" ping --json-stream -c "$pair_count" -i "$pair_interval" --rate "$pair_rate" -f "$list") ;;
        fping) cmd=("$fping" "-$fam" -q -c "$pair_count" -p "$(fping_period "$pair_interval")" -i "$(fping_gap "$pair_rate")" -f "$list") ;;
      esac
      pids=()
      for run in 1 2; do
        in_prober "${cmd[@]}" >"$work/pair-$run.out" 2>"$work/pair-$run.err" &
        pids+=($!)
      done
      for run in 1 2; do
        status=0
        wait "${pids[run - 1]}" || status=$?
        if [[ $status != 0 && $status != 1 ]]; then
          printf '%-8s IPv%-3s %4s n/a (%s)\n' "$tool" "$fam" "$run" "$(why_not "pair-$run" "$status")"
          continue
        fi
        case $tool in
          trelvix) result=$(check_stream "$work/pair-$run.out") ;;
          fping) result=$(check_fping "$work/pair-$run.err") ;;
        esac
        if [[ $result == n/a* ]]; then
          printf '%-8s IPv%-3s %4s %s\n' "$tool" "$fam" "$run" "$result"
        else
          read -r s r l d b <<<"$result"
          printf '%-8s IPv%-3s %4s %9s %9s %6s %6s %14s\n' "$tool" "$fam" "$run" "$s" "$r" "$l" "$d" "$b"
        fi
      done
    done
  done
  echo "   fping: only targets with more replies than requests show (its output names no sequence numbers)"
fi

# Fetches /metrics every SCRAPE_EVERY s from the prober until killed, one
# line a fetch: "seconds bytes" (time_total and size as curl counts them);
# the last body is kept in scrape.last.
scrape_loop() {
  while :; do
    in_prober curl -s -o "$work/scrape.body" -w '%{time_total} %{size_download}\n' \
      "http://192.0.2.1:9100/metrics" >>"$work/scrapes" 2>/dev/null && cp "$work/scrape.body" "$work/scrape.last"
    sleep "$scrape_every"
  done
}

if want 6; then
  list=$(target_list 4 "$metrics_targets")
  base=("$TRELVIX_BIN" ping -q -c "$count" -i "$interval" --rate "$rate" -f "$list")
  echo "== 6. metrics: $metrics_targets targets x $count requests every $interval s, $rate/s in all;" \
    "/metrics fetched every $scrape_every s; $metrics_runs rounds of the three runs, interleaved, medians"
  echo "   plain:   ${base[*]}"
  echo "   listen, scraped: ${base[*]} --metrics-listen 192.0.2.1:9100"
  declare -A cpu_per probe_per rss_of sent_of recv_of wall_of
  : >"$work/scrapes.all"
  rm -f "$work/scrape.last"
  for ((round = 1; round <= metrics_runs; round++)); do
    for run in plain listen scraped; do
      cmd=("${base[@]}")
      : >"$work/scrapes"
      [[ $run != plain ]] && cmd+=(--metrics-listen 192.0.2.1:9100)
      if [[ $run == scraped ]]; then
        scrape_loop &
        scraper_pid=$!
      fi
      read -r wall cpu rss status main <<<"$(measure "metrics-$run" "${cmd[@]}")"
      if [[ -n $scraper_pid ]]; then
        kill "$scraper_pid" 2>/dev/null || true
        wait "$scraper_pid" 2>/dev/null || true
        scraper_pid=
      fi
      if [[ $status != 0 && $status != 1 ]]; then
        echo "   $run, round $round: n/a ($(why_not "metrics-$run" "$status"))"
        continue
      fi
      read -r sent recv _ <<<"$(counts trelvix "metrics-$run")"
      [[ $sent == - || $sent -eq 0 ]] && continue
      cpu_per[$run]+="$(calc "$cpu * 1000000 / $sent") "
      [[ $main != - && -n $main ]] && probe_per[$run]+="$(calc "$main * 1000000 / $sent") "
      rss_of[$run]=$rss sent_of[$run]=$sent recv_of[$run]=$recv wall_of[$run]=$wall
      # Fetches that got a body (the first ones may come before the server).
      [[ $run == scraped ]] && awk '$2 > 0' "$work/scrapes" >>"$work/scrapes.all"
    done
  done
  printf '%-8s %9s %9s %8s %10s %8s %11s %8s %9s %8s %12s %12s %9s\n' run sent received wall_s \
    cpu_us/req x_plain probe_us/req x_plain rss_kb scrapes scrape_p50_s scrape_max_s scrape_MB
  plain_us= plain_probe_us=
  for run in plain listen scraped; do
    [[ -z ${cpu_per[$run]:-} ]] && continue
    cpu_us=$(fmt 2 "$(printf '%s\n' ${cpu_per[$run]} | median)")
    probe_us=n/a ratio=n/a probe_ratio=n/a
    [[ -n ${probe_per[$run]:-} ]] && probe_us=$(fmt 2 "$(printf '%s\n' ${probe_per[$run]} | median)")
    [[ $run == plain ]] && plain_us=$cpu_us plain_probe_us=$probe_us
    [[ -n $plain_us ]] && ratio=$(fmt 2 "$(calc "$cpu_us / $plain_us")")
    [[ $probe_us != n/a && -n $plain_probe_us && $plain_probe_us != n/a ]] &&
      probe_ratio=$(fmt 2 "$(calc "$probe_us / $plain_probe_us")")
    scrapes=- p50=- max=- size=-
    if [[ $run == scraped ]]; then
      scrapes=$(wc -l <"$work/scrapes.all")
      if ((scrapes > 0)); then
        p50=$(awk '{print $1}' "$work/scrapes.all" | median)
        max=$(awk '{print $1}' "$work/scrapes.all" | sort -g | tail -n 1)
        size=$(fmt 1 "$(calc "$(awk '{print $2}' "$work/scrapes.all" | sort -g | tail -n 1) / 1000000")")
      fi
    fi
    printf '%-8s %9s %9s %8.2f %10s %8s %11s %8s %9s %8s %12s %12s %9s\n' "$run" "${sent_of[$run]}" \
      "${recv_of[$run]}" "${wall_of[$run]}" "$cpu_us" "$ratio" "$probe_us" "$probe_ratio" "${rss_of[$run]}" \
      "$scrapes" "$p50" "$max" "$size"
  done
  if [[ -s $work/scrape.last ]]; then
    awk '/^exposer_request_latencies_(sum|count) / {v[$1] = $2}
         END {if (v["exposer_request_latencies_count"] > 0)
                printf "   the server spent %.2f s serving %d scrapes (%.3f s each) in its last run, by its own count\n",
                       v["exposer_request_latencies_sum"] / 1e6, v["exposer_request_latencies_count"],
                       v["exposer_request_latencies_sum"] / 1e6 / v["exposer_request_latencies_count"]}' \
      "$work/scrape.last"
  fi
  echo "   x_plain: CPU per request against the plain run's; cpu_us/req counts every thread (serving the scrapes" \
    "included), probe_us/req only the thread that probes and runs the event loop (clock ticks' resolution)"
fi
