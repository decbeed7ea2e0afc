// The layout of the end-to-end tests of runs of many targets, shared by the
// ping files that use it: a host and a kernel router that answers, refuses
// and drops whole prefixes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lab.hpp"

namespace trelvix::e2e {

// host 192.0.2.1/25 / 2001:db8::1 -- far 192.0.2.2/25 / 2001:db8::2, a
// kernel router that answers 198.18.0.0/24 and 2001:db8:1::/120 itself,
// says "unreachable" for 203.0.113.0/24 and drops 198.51.100.0/24
// unanswered. The upper half of 192.0.2.0/24 is left for another link.
struct Prefixes {
  lab::Netns host{"manyh"};
  lab::Netns far{"manyf"};
  Prefixes() {
    lab::add_veth({.ns = &host, .ifname = "veth0", .cidr = "192.0.2.1/25", .cidr6 = "2001:db8::1/64"},
                  {.ns = &far, .ifname = "veth1", .cidr = "192.0.2.2/25", .cidr6 = "2001:db8::2/64"});
    far.make_router();
    far.sh("ip route add local 198.18.0.0/24 dev lo");
    far.sh("ip -6 route add local 2001:db8:1::/120 dev lo");
    far.sh("ip route add unreachable 203.0.113.0/24");
    far.sh("ip route add blackhole 198.51.100.0/24");
    // No ICMP type rate-limited: the router's errors then depend only on
    // its route's own limit (five in a row, then one a second), not on the
    // ICMP that tests running at the same time send.
    far.sh("sysctl -qw net.ipv4.icmp_ratemask=0");
    for (const char* prefix : {"198.18.0.0/24", "203.0.113.0/24", "198.51.100.0/24"}) host.route(prefix, "192.0.2.2");
    host.route6("2001:db8:1::/64", "2001:db8::2");
    // Root runs get the raw kind, unprivileged ones the datagram kind.
    host.allow_ping_sockets_to_unprivileged_only();
  }
};

// Each target's summary event, by the target as written.
inline std::map<std::string, nlohmann::json> summaries(const std::vector<nlohmann::json>& objects) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& o : objects) {
    if (o.at("type") == "target_summary") out[o.at("target").get<std::string>()] = o;
  }
  return out;
}

} // namespace trelvix::e2e
