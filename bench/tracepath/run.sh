#!/usr/bin/env bash
# Path tracing cost on a five-hop chain of kernel routers, trelvix against
# traceroute (one probe per hop, one at a time), over IPv4 and IPv6 (the
# chain is dual-stack, link k is 198.51.100.4(k-1)/30 and 2001:db8:k::/64):
#
#   src .1 -- .2 r1 .5 -- .6 r2 .9 -- (MTU 1400) -- .10 r3 .13 -- .14 r4 .17 -- .18 dst
#
# and on the loopback of one namespace (127.0.0.1, ::1).
#
# For each tool: median wall time over RUNS runs and the datagrams the
# source namespace sent per run (IpOutRequests, UdpOutDatagrams from nstat;
# Ip6OutRequests, Udp6OutDatagrams over IPv6). Target: trelvix sends at most
# hops + MTU steps + 1 datagrams and its wall time is within 1.2x of
# traceroute's. Prints figures; asserts nothing. Times are taken inside the
# source namespace (process start to exit).
#
# Usage (root): bench/tracepath/run.sh [path/to/trelvix]   RUNS=N to change 7,
# FAMILIES="4 6" (the default) to choose the address families.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
trelvix=${1:-$here/build/tracepath/trelvix-cli/trelvix}
runs=${RUNS:-7}
families=${FAMILIES:-4 6}
[[ -x $trelvix ]] || { echo "no trelvix binary at $trelvix" >&2; exit 1; }
if ! command -v traceroute >/dev/null; then
  apt-get install -y -qq traceroute >/dev/null
fi

p="tvxb-tp$$"
names=(src r1 r2 r3 r4 dst)
cleanup() { for n in "${names[@]}"; do ip netns del "$p-$n" 2>/dev/null || true; done; }
trap cleanup EXIT
for n in "${names[@]}"; do
  ip netns add "$p-$n"
  ip -n "$p-$n" link set lo up
done
at() { local ns=$1; shift; ip netns exec "$p-$ns" "$@"; }

for n in "${names[@]}"; do
  # IPv6 addresses usable at once: no duplicate address detection.
  at "$n" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
done

# link <k> <a> <a-if> <a-addr> <b> <b-if> <b-addr> <mtu>: link k also gets
# 2001:db8:k::1 (a) and 2001:db8:k::2 (b).
link() {
  ip link add "$3" netns "$p-$2" mtu "$8" type veth peer name "$6" netns "$p-$5" mtu "$8"
  ip -n "$p-$2" addr add "$4/30" dev "$3"; ip -n "$p-$2" -6 addr add "2001:db8:$1::1/64" dev "$3" nodad
  ip -n "$p-$2" link set "$3" up
  ip -n "$p-$5" addr add "$7/30" dev "$6"; ip -n "$p-$5" -6 addr add "2001:db8:$1::2/64" dev "$6" nodad
  ip -n "$p-$5" link set "$6" up
}
link 1 src s0 198.51.100.1 r1 a0 198.51.100.2 1500
link 2 r1 b0 198.51.100.5 r2 a0 198.51.100.6 1500
link 3 r2 b0 198.51.100.9 r3 a0 198.51.100.10 1400
link 4 r3 b0 198.51.100.13 r4 a0 198.51.100.14 1500
link 5 r4 b0 198.51.100.17 dst a0 198.51.100.18 1500
at src ip route add 198.51.100.0/24 via 198.51.100.2
at dst ip route add 198.51.100.0/24 via 198.51.100.17
for r in r1 r2 r3 r4; do
  at "$r" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0 \
    net.ipv4.icmp_msgs_per_sec=100000 net.ipv4.icmp_msgs_burst=100000
done
at dst sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv4.icmp_msgs_per_sec=100000 net.ipv4.icmp_msgs_burst=100000
at r1 ip route add 198.51.100.8/29 via 198.51.100.6
at r1 ip route add 198.51.100.16/30 via 198.51.100.6
at r2 ip route add 198.51.100.0/30 via 198.51.100.5
at r2 ip route add 198.51.100.12/30 via 198.51.100.10
at r2 ip route add 198.51.100.16/30 via 198.51.100.10
at r3 ip route add 198.51.100.0/29 via 198.51.100.9
at r3 ip route add 198.51.100.16/30 via 198.51.100.14
at r4 ip route add 198.51.100.0/27 via 198.51.100.13
at src ip -6 route add 2001:db8::/32 via 2001:db8:1::2
at dst ip -6 route add 2001:db8::/32 via 2001:db8:5::1
for i in 1 2 3 4; do
  at "r$i" sysctl -qw net.ipv6.conf.all.forwarding=1 net.ipv6.icmp.ratelimit=0
  for k in 1 2 3 4 5; do
    if ((k < i)); then at "r$i" ip -6 route add "2001:db8:$k::/64" via "2001:db8:$i::1"; fi
    if ((k > i + 1)); then at "r$i" ip -6 route add "2001:db8:$k::/64" via "2001:db8:$((i + 1))::2"; fi
  done
done
at dst sysctl -qw net.ipv6.icmp.ratelimit=0
hops=5
mtu_steps=1 # the 1400-byte link; the local 1500 limit costs no datagram

counter() { at src nstat -asz "$1" | awk -v k="$1" '$1 == k { print $2 }'; }
ip_counter=IpOutRequests
udp_counter=UdpOutDatagrams

# measure <label> <command...>: prints "label median_ms ip_out udp_out"
measure() {
  local label=$1; shift
  local times=() ip0 udp0 ip1 udp1 t0 t1
  for ((i = 0; i < runs; i++)); do
    at src ip route flush cache >/dev/null 2>&1 || true
    at src ip -6 route flush cache >/dev/null 2>&1 || true
    ip0=$(counter $ip_counter); udp0=$(counter $udp_counter)
    # Timed inside the namespace: entering it (ip netns exec) costs more
    # than a whole trace and varies by milliseconds.
    read -r t0 t1 < <(at src env OUT="/tmp/$p-out" \
      bash -c 't0=$(date +%s%N); "$@" >"$OUT" 2>&1; t1=$(date +%s%N); echo "$t0 $t1"' _ "$@")
    ip1=$(counter $ip_counter); udp1=$(counter $udp_counter)
    times+=($(( (t1 - t0) / 1000 )))
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  printf '%-11s %9.1f ms %6d %6d\n' "$label" "$(echo "$median / 1000" | bc -l)" $((ip1 - ip0)) $((udp1 - udp0))
  echo "$median $((ip1 - ip0))" >/tmp/"$p"-"$label"
}

for family in $families; do
  if [[ $family == 6 ]]; then
    dest=2001:db8:5::2 loopback=::1 ip_counter=Ip6OutRequests udp_counter=Udp6OutDatagrams tr_family=-6
  else
    dest=198.51.100.18 loopback=127.0.0.1 ip_counter=IpOutRequests udp_counter=UdpOutDatagrams tr_family=-4
  fi
  echo "== IPv$family: five hops to $dest, one MTU step (1400); $runs runs each, median wall time; datagrams of the last run"
  printf '%-11s %12s %6s %6s\n' tool wall ip_out udp_out
  measure trelvix "$trelvix" tracepath -n "$dest"
  tail -n 3 /tmp/"$p"-out | sed 's/^/    /'
  measure traceroute traceroute "$tr_family" -n -q 1 -N 1 "$dest"
  tail -n 2 /tmp/"$p"-out | sed 's/^/    /'
  # Process start-up alone (dynamic loading, runtime threads, parser), which
  # the tracing itself does not control.
  measure start-up "$trelvix" --version

  read -r t_us t_pk <"/tmp/$p-trelvix"
  read -r r_us _ <"/tmp/$p-traceroute"
  read -r s_us _ <"/tmp/$p-start-up"
  echo "trelvix datagrams: $t_pk (budget hops + MTU steps + 1 = $((hops + mtu_steps + 1)))"
  echo "wall time ratio trelvix/traceroute: $(echo "scale=2; $t_us / $r_us" | bc) (target <= 1.20)"
  echo "trelvix beyond its own start-up: $(echo "scale=2; ($t_us - $s_us) / 1000" | bc) ms"

  echo "== IPv$family: loopback $loopback"
  printf '%-11s %12s %6s %6s\n' tool wall ip_out udp_out
  measure trelvix "$trelvix" tracepath -n "$loopback"
  tail -n 2 /tmp/"$p"-out | sed 's/^/    /'
  measure traceroute traceroute "$tr_family" -n -q 1 -N 1 "$loopback"
  read -r t_us _ <"/tmp/$p-trelvix"
  read -r r_us _ <"/tmp/$p-traceroute"
  echo "wall time ratio trelvix/traceroute: $(echo "scale=2; $t_us / $r_us" | bc)"
done
rm -f /tmp/"$p"-*
