#!/usr/bin/env bash
# After the package is installed (/usr/bin/trelvix), runs the four commands
# as an ordinary user (nobody) in network namespaces of their own: "tvxa"
# runs the commands, "tvxb" answers over a veth pair (IPv4 and IPv6
# documentation addresses). In these namespaces ping_group_range admits no
# group, so every command depends on the capability the package set.
# Removes the namespaces again. Run as root; exits non-zero on any failure.
set -uo pipefail
binary=${1:-/usr/bin/trelvix}
failures=0
cleanup() { ip netns del tvxa 2>/dev/null; ip netns del tvxb 2>/dev/null; }
trap cleanup EXIT
cleanup

ip netns add tvxa && ip netns add tvxb || exit 1
ip -n tvxa link add veth0 type veth peer name veth1 netns tvxb || exit 1
ip -n tvxa link set lo up && ip -n tvxb link set lo up
ip -n tvxa addr add 192.0.2.1/24 dev veth0 && ip -n tvxb addr add 192.0.2.2/24 dev veth1
ip -n tvxa addr add 2001:db8::1/64 dev veth0 nodad && ip -n tvxb addr add 2001:db8::2/64 dev veth1 nodad
ip -n tvxa link set veth0 up && ip -n tvxb link set veth1 up
ip netns exec tvxa sysctl -qw net.ipv4.ping_group_range="1 0"

echo "capability: $(getcap "$binary")"
as_user() { ip netns exec tvxa setpriv --reuid=65534 --regid=65534 --clear-groups "$binary" "$@"; }
check() { # check ARGS...: runs trelvix ARGS as nobody, status 0 wanted
  echo "== nobody\$ trelvix $*"
  as_user "$@"
  local status=$?
  echo "-- status $status"
  [[ $status -eq 0 ]] || failures=1
}
check ping -c 2 -i 0.2 192.0.2.2
check ping -6 -c 2 -i 0.2 2001:db8::2
check arping -I veth0 -c 2 -i 0.2 192.0.2.2
check tracepath -n 192.0.2.2
check tracepath -n -6 2001:db8::2
check clockdiff -c 3 192.0.2.2
check ping --json-stream -c 1 192.0.2.2
echo "== man -w trelvix-ping: $(man -w trelvix-ping 2>&1)"
[[ $failures -eq 0 ]] && echo "installed: all four commands work for an ordinary user"
exit $failures
