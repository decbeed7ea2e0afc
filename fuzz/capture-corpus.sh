#!/usr/bin/env bash
# Regenerates the packet seeds of fuzz/corpus/ from real traffic.
#
# Runs the built product inside private network namespaces against the
# kernel (a directly connected namespace, a chain of two kernel routers with
# a 1280-byte link) and against the lab peer (tests/lab/peer, for replies
# that misbehave on purpose), records every frame on the product's side with
# tcpdump, and hands the captures to make-seeds.py, which cuts each frame to
# what the product's socket would have delivered and puts the context block
# in front (see README.md). Only documentation addresses and 198.18.0.0/15
# are used; everything is removed on exit.
#
#   fuzz/capture-corpus.sh [BUILD_DIR]   (as root; default build/fuzz-capture)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/fuzz-capture}
[[ $(id -u) -eq 0 ]] || { echo "capture-corpus.sh: run as root (it creates network namespaces)" >&2; exit 1; }

"$root/scripts/install-deps.sh" --capture
if [[ ! -x $build/trelvix-cli/trelvix || ! -x $build/tests/trelvix_lab_peer ]]; then
  cmake -G Ninja -S "$root" -B "$build" >/dev/null
  cmake --build "$build" --target trelvix trelvix_lab_peer
fi
tvx=$build/trelvix-cli/trelvix
peer_bin=$build/tests/trelvix_lab_peer

work=$(mktemp -d /tmp/trelvix-capture.XXXXXX)
prefix="tvxfz-$$"
namespaces=()
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  [[ -n ${KEEP_CAPTURES:-} ]] && echo "captures kept in $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

netns() { # NAME: a namespace with loopback up and IPv6 off (no stray solicitations)
  local ns="$prefix-$1"
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}
in_ns() { local ns="$prefix-$1"; shift; ip netns exec "$ns" "$@"; }
veth() { # NS_A IF_A CIDR_A NS_B IF_B CIDR_B (a CIDR may be "-")
  ip link add "$2" netns "$prefix-$1" type veth peer name "$5" netns "$prefix-$4"
  [[ $3 != - ]] && ip -n "$prefix-$1" addr add "$3" dev "$2"
  [[ $6 != - ]] && ip -n "$prefix-$4" addr add "$6" dev "$5"
  ip -n "$prefix-$1" link set "$2" up
  ip -n "$prefix-$4" link set "$5" up
}
router() {
  in_ns "$1" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0 net.ipv4.icmp_msgs_per_sec=100000 \
    net.ipv4.icmp_msgs_burst=100000
}

# capture NAME NS IF -- COMMAND...: records IF in NS while COMMAND runs in NS.
capture() {
  local name=$1 ns=$2 ifname=$3
  shift 4
  local err="$work/$name.tcpdump"
  # Started directly (not through a function) so that $! is tcpdump itself.
  ip netns exec "$prefix-$ns" tcpdump -Z root -U --immediate-mode -s 0 -i "$ifname" -w "$work/$name.pcap" 2>"$err" &
  local tpid=$!
  pids+=("$tpid")
  for _ in $(seq 100); do grep -q "listening on" "$err" && break; sleep 0.05; done
  in_ns "$ns" timeout 30 "$@" >"$work/$name.out" 2>&1 || true
  sleep 0.3 # late duplicates and errors
  kill -TERM "$tpid" # a background job of a script ignores SIGINT
  wait "$tpid" 2>/dev/null || true
  echo "$name: $(grep -Eo '[0-9]+ packets? captured' "$err" || echo '?')" >&2
}

# start_peer NS OPTIONS...: the lab peer on veth1 of NS, until stop_peer.
peer_pid=""
start_peer() {
  local ns=$1
  shift
  ip netns exec "$prefix-$ns" "$peer_bin" --ifname veth1 --ip 192.0.2.2 --lifetime 60 "$@" >"$work/peer.out" 2>"$work/peer.log" &
  peer_pid=$!
  pids+=("$peer_pid")
  for _ in $(seq 100); do grep -q "^ready" "$work/peer.out" && return 0; sleep 0.05; done
  echo "peer did not start: $(cat "$work/peer.log")" >&2
  exit 1
}
stop_peer() { kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; }

raw() { in_ns "$1" sysctl -qw net.ipv4.ping_group_range="1 0"; }
dgram() { in_ns "$1" sysctl -qw net.ipv4.ping_group_range="0 2147483647"; }

# --- a kernel station: kh (192.0.2.1) <-> kk (192.0.2.2) ---------------------
netns kh
netns kk
veth kh veth0 192.0.2.1/24 kk veth1 192.0.2.2/24
raw kh
capture ping-raw-kernel kh veth0 -- "$tvx" ping -c 2 -i 0.2 192.0.2.2
capture ping-raw-kernel-s0 kh veth0 -- "$tvx" ping -c 1 -s 0 192.0.2.2
capture ping-raw-kernel-s1 kh veth0 -- "$tvx" ping -c 1 -s 1 192.0.2.2
capture ping-raw-kernel-s1400 kh veth0 -- "$tvx" ping -c 1 -s 1400 192.0.2.2
capture ping-raw-loopback kh lo -- "$tvx" ping -c 1 127.0.0.1
capture clockdiff-kernel kh veth0 -- "$tvx" clockdiff -c 2 192.0.2.2
capture clockdiff-loopback kh lo -- "$tvx" clockdiff -c 1 127.0.0.1
dgram kh
capture ping-dgram-kernel kh veth0 -- "$tvx" ping -c 2 -i 0.2 192.0.2.2
capture ping-dgram-kernel-s0 kh veth0 -- "$tvx" ping -c 1 -s 0 192.0.2.2
capture ping-dgram-loopback kh lo -- "$tvx" ping -c 1 -s 7 127.0.0.1
capture arping-kernel kh veth0 -- "$tvx" arping -I veth0 -c 2 -i 0.2 192.0.2.2
capture arping-kernel-dad kh veth0 -- "$tvx" arping -D -I veth0 -c 1 192.0.2.2

# --- kernel routers: th - r1 - (MTU 1280) - r2 - td ---------------------------
netns th
netns r1
netns r2
netns td
veth th veth0 198.51.100.1/30 r1 veth1 198.51.100.2/30
veth r1 veth2 198.51.100.5/30 r2 veth3 198.51.100.6/30
veth r2 veth4 203.0.113.1/24 td veth5 203.0.113.9/24
ip -n "$prefix-r1" link set veth2 mtu 1280
ip -n "$prefix-r2" link set veth3 mtu 1280
router r1
router r2
ip -n "$prefix-th" route add default via 198.51.100.2
ip -n "$prefix-r1" route add 203.0.113.0/24 via 198.51.100.6
ip -n "$prefix-r1" route add unreachable 198.18.0.0/15 # host unreachable from a router
ip -n "$prefix-r2" route add 198.51.100.0/30 via 198.51.100.5
ip -n "$prefix-td" route add default via 203.0.113.1
raw th
capture tracepath-kernel th veth0 -- "$tvx" tracepath -n 203.0.113.9
capture tracepath-kernel-l600 th veth0 -- "$tvx" tracepath -n -l 600 -p 40000 203.0.113.9
capture ping-raw-ttl1 th veth0 -- "$tvx" ping -c 1 -t 1 203.0.113.9
# A router's first error to a new peer waits for its token bucket (1 s).
capture ping-raw-noroute th veth0 -- "$tvx" ping -c 3 -i 0.6 -W 0.5 198.18.5.5
capture clockdiff-routed th veth0 -- "$tvx" clockdiff -c 1 203.0.113.9

# --- the lab peer: ph (192.0.2.1) <-> pf (peer 192.0.2.2, 198.18.0.0/15 behind it)
netns ph
netns pf
veth ph veth0 192.0.2.1/24 pf veth1 -
ip -n "$prefix-ph" route add 198.18.0.0/15 via 192.0.2.2
raw ph
peer_case() { # NAME -- PEER OPTIONS -- COMMAND...
  local name=$1
  shift 2
  local opts=()
  while [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  start_peer pf "${opts[@]}"
  capture "$name" ph veth0 -- "$@"
  stop_peer
}
ping_peer=("$tvx" ping -c 1 -W 0.5 192.0.2.2)
peer_case ping-raw-peer -- -- "${ping_peer[@]}"
peer_case ping-raw-peer-badsum -- --echo-bad-checksum --echo-also-real -- "${ping_peer[@]}"
peer_case ping-raw-peer-idxor -- --echo-id-xor 257 --echo-also-real -- "${ping_peer[@]}"
peer_case ping-raw-peer-seq -- --echo-seq-offset 1 --echo-also-real -- "${ping_peer[@]}"
peer_case ping-raw-peer-type -- --echo-type 8 --echo-also-real -- "${ping_peer[@]}"
peer_case ping-raw-peer-trunc -- --echo-truncate 20 --echo-also-real -- "${ping_peer[@]}"
peer_case ping-raw-peer-options -- --echo-ip-options -- "${ping_peer[@]}"
peer_case ping-raw-peer-from -- --echo-from 203.0.113.7 --echo-also-real -- "${ping_peer[@]}"
peer_case ping-raw-peer-flood -- --echo-flood 3 -- "${ping_peer[@]}"
peer_case ping-raw-peer-dup -- --echo-dup 1 --echo-ttl 1 -- "${ping_peer[@]}"
peer_case ping-raw-peer-unreach -- --hop 198.18.0.1 --hop-unreach 1:13 -- "$tvx" ping -c 1 -W 0.5 198.18.0.9
dgram ph
peer_case ping-dgram-peer -- --echo-error-first -- "${ping_peer[@]}"
peer_case ping-dgram-peer-badsum -- --echo-bad-checksum --echo-also-real -- "${ping_peer[@]}"
raw ph
cd_peer=("$tvx" clockdiff -c 1 192.0.2.2)
peer_case clockdiff-peer -- --ts-offset 1500 --ts-turnaround 3 -- "${cd_peer[@]}"
peer_case clockdiff-peer-wrap -- --ts-offset -86000000 -- "${cd_peer[@]}"
peer_case clockdiff-peer-badsum -- --ts-bad-checksum --ts-also-real -- "${cd_peer[@]}"
peer_case clockdiff-peer-idxor -- --ts-id-xor 256 --ts-also-real -- "${cd_peer[@]}"
peer_case clockdiff-peer-type -- --ts-type 0 --ts-also-real -- "${cd_peer[@]}"
peer_case clockdiff-peer-trunc -- --ts-truncate 12 --ts-also-real -- "${cd_peer[@]}"
peer_case clockdiff-peer-options -- --ts-ip-options --ts-error-first -- "${cd_peer[@]}"
arp_peer=("$tvx" arping -I veth0 -c 1 -w 0.5 192.0.2.2)
peer_case arping-peer -- -- "${arp_peer[@]}"
peer_case arping-peer-dup -- --arp-dup-mac 02:00:00:00:0d:01 -- "${arp_peer[@]}"
peer_case arping-peer-junk -- --arp-junk truncated,opcode,other-ip,request -- "${arp_peer[@]}"
peer_case arping-peer-trunc -- --arp-truncate 27 --arp-also-real -- "${arp_peer[@]}"
peer_case arping-peer-from -- --arp-from 203.0.113.7 --arp-also-real -- "${arp_peer[@]}"
tp_path=(--hop 198.18.0.1 --hop 198.18.0.2)
tp=("$tvx" tracepath -n -m 4 198.18.0.9)
peer_case tracepath-peer -- "${tp_path[@]}" --hop-mtu 1:1400 -- "${tp[@]}"
peer_case tracepath-peer-mtu0 -- "${tp_path[@]}" --hop-mtu 2:1300:0 -- "${tp[@]}"
peer_case tracepath-peer-options -- "${tp_path[@]}" --udp-ip-options --udp-error-first -- "${tp[@]}"
peer_case tracepath-peer-garbled -- "${tp_path[@]}" --udp-id-xor 1 --udp-seq-offset 1 --udp-also-real -- "${tp[@]}"
peer_case tracepath-peer-trunc -- "${tp_path[@]}" --udp-truncate 30 --udp-also-real -- "${tp[@]}"
peer_case tracepath-peer-unreach -- "${tp_path[@]}" --hop-unreach 2:13 -- "${tp[@]}"

python3 "$root/fuzz/make-seeds.py" "$work" "$root/fuzz/corpus"
