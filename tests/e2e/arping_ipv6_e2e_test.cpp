// trelvix arping over IPv6 end to end: the real binary on a veth link in
// private namespaces (duplicate address detection off), against the
// kernel's own neighbour discovery and against the scripted peer, which
// advertises 2001:db8::2 and can misbehave: from beyond a router (hop
// limit 64), for another address, with its option cut short, from two
// stations, or not at all.
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "arping_run.hpp"
#include "json_output.hpp"
#include "lab.hpp"

namespace {

using namespace trelvix::lab;
using nlohmann::json;
using namespace trelvix::e2e;

constexpr const char* kHostMac = "02:00:00:00:0a:01";

// The peer's link with IPv6: veth0 holds 2001:db8::1 and a link-local
// address (and the hardware address kHostMac), the peer advertises
// 2001:db8::2.
struct PeerRun6 : trelvix::e2e::PeerRun {
  explicit PeerRun6(const std::function<void(PeerOptions&)>& tweak = {})
      : PeerRun(tweak, PeerLinkOptions{.ipv6 = true}) {
    link.host.sh(std::string("ip link set dev veth0 address ") + kHostMac);
  }
};

// Solicitations go to the solicited-node group from the link-local address
// with our link-layer address; the answer shows the advertiser's address
// and its flags.
TEST(ArpingIpv6E2e, SolicitsAndReportsTheAdvertiser) {
  PeerRun6 p;
  RunResult r = arping(p.link.host, {"-I", "veth0", "-c", "2", "-i", "0.2", "-w", "0.3", "2001:db8::2"});
  EXPECT_EQ(r.status, 0) << r.describe();
  const std::string reply = "Unicast reply from 2001:db8::2 \\[02:00:00:00:0A:0B\\] flags=RSO  \\d+\\.\\d{3}ms\n";
  EXPECT_TRUE(std::regex_match(r.out, std::regex("ARPING 2001:db8::2 from fe80::[0-9a-f:]+ veth0\n" + reply + reply +
                                                 "Sent 2 probes \\(1 multicast\\(s\\)\\)\nReceived 2 response\\(s\\)\n")))
      << r.describe();
  EXPECT_EQ(r.err, "") << r.describe();

  // JSON: the flags beside the link-layer address; the sizes are the
  // solicitation's (24 bytes and the 8-byte option) and the advertisement's.
  r = arping(p.link.host, {"--json-stream", "-I", "veth0", "-c", "1", "-w", "0.3", "2001:db8::2"});
  const auto events = json_lines(r.out);
  ASSERT_EQ(shape(events), (std::vector<std::string>{"sent:0", "arp_received:0", "summary"})) << r.describe();
  EXPECT_EQ(events[0].at("size"), 32);
  EXPECT_EQ(events[1].at("from_mac"), kPeerMacText);
  EXPECT_EQ(events[1].at("from_ip"), "2001:db8::2");
  EXPECT_EQ(events[1].at("flags"), json::parse(R"({"router":true,"solicited":true,"override":true})"));
  EXPECT_EQ(events[2].at("destination"), "2001:db8::2");

  EXPECT_EQ(p.peer->stop().ndp_solicitations, 3) << p.peer->log();
  // The peer answers only solicitations with hop limit 255 and a sound checksum.
  EXPECT_TRUE(std::regex_search(p.peer->log(), std::regex("ndp who-has 2001:db8::2 tell fe80::[0-9a-f:]+ \\(" +
                                                          std::string(kHostMac) + "\\) to ff02::1:ff00:2 slla " +
                                                          kHostMac + " #0")))
      << p.peer->log();
}

struct MisbehaviourCase {
  const char* what;
  std::function<void(PeerOptions&)> tweak;
  int status;
  std::vector<std::string> shape;
};

// What does not answer from the link itself, for the target, whole and
// with the target's link-layer address, is passed over; the true answer
// sent beside the junk still counts once. A second station is a duplicate.
TEST(ArpingIpv6E2e, OnlyWholeAdvertisementsFromTheLinkCount) {
  const std::vector<std::string> answered = {"sent:0", "arp_received:0", "sent:1", "arp_received:1", "summary"};
  const std::vector<std::string> lost = {"sent:0", "timeout:0", "sent:1", "timeout:1", "summary"};
  const MisbehaviourCase cases[] = {
      {"hop limit 64", [](PeerOptions& po) { po.ndp.ttl = 64; }, 1, lost},
      {"silence", [](PeerOptions& po) { po.ndp.silent = true; }, 1, lost},
      {"another target first", [](PeerOptions& po) { po.ndp_junk = "other-target"; }, 0, answered},
      {"truncated option first", [](PeerOptions& po) { po.ndp_junk = "truncated-option"; }, 0, answered},
      {"no link-layer address first", [](PeerOptions& po) { po.ndp_junk = "no-lladdr"; }, 0, answered},
      {"two stations", [](PeerOptions& po) { po.ndp_dup_macs = {kDupMac}; }, 0,
       {"sent:0", "arp_received:0", "arp_duplicate:0", "sent:1", "arp_received:1", "arp_duplicate:1", "summary"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerRun6 p(c.tweak);
    RunResult r =
        arping(p.link.host, {"--json-stream", "-I", "veth0", "-c", "2", "-i", "0.2", "-w", "0.3", "2001:db8::2"});
    EXPECT_EQ(r.status, c.status) << r.describe();
    const auto events = json_lines(r.out);
    EXPECT_EQ(shape(events), c.shape) << r.describe() << p.peer->log();
    for (const auto& e : events) {
      if (e.at("type") == "arp_received") {
        EXPECT_EQ(e.at("from_mac"), kPeerMacText);
      } else if (e.at("type") == "arp_duplicate") {
        EXPECT_EQ(e.at("from_mac"), kDupMacText);
      }
    }
    EXPECT_EQ(p.peer->stop().ndp_solicitations, 2) << p.peer->log();
  }
}

// The text of a duplicate, and -q, which prints duplicates only.
TEST(ArpingIpv6E2e, DuplicateLines) {
  PeerRun6 p([](PeerOptions& po) { po.ndp_dup_macs = {kDupMac}; });
  RunResult r = arping(p.link.host, {"-I", "veth0", "-c", "1", "-w", "0.3", "2001:db8::2"});
  EXPECT_NE(r.out.find(std::string("ms\nDuplicate from 2001:db8::2 [") + kDupMacText + "] flags=RSO\nSent 1 probes"),
            std::string::npos)
      << r.describe();
  r = arping(p.link.host, {"-q", "-I", "veth0", "-c", "1", "-w", "0.3", "2001:db8::2"});
  EXPECT_EQ(r.out, std::string("Duplicate from 2001:db8::2 [") + kDupMacText + "] flags=RSO\n") << r.describe();
}

// Duplicate address detection asks from :: without our link-layer address;
// an explicit source is used as given (and the option comes back with it).
TEST(ArpingIpv6E2e, SourceOfTheSolicitations) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string header_source;
    std::string asked_as; // as the peer logs it: source and the option
  };
  const Case cases[] = {
      {"DAD", {"-D"}, "::", "tell :: (" + std::string(kHostMac) + ") to ff02::1:ff00:2 slla none"},
      {"explicit source", {"-s", "2001:db8::1"}, "2001:db8::1",
       "tell 2001:db8::1 (" + std::string(kHostMac) + ") to ff02::1:ff00:2 slla " + kHostMac},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerRun6 p;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-I", "veth0", "-c", "1", "-w", "0.5", "2001:db8::2"});
    RunResult r = arping(p.link.host, args);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(r.out.starts_with("ARPING 2001:db8::2 from " + c.header_source + " veth0\nUnicast reply from 2001:db8::2"))
        << r.describe();
    p.peer->stop();
    EXPECT_NE(p.peer->log().find(c.asked_as), std::string::npos) << p.peer->log();
  }
}

// Against the kernel's own neighbour discovery on the far end (2001:db8::2,
// and its link-local address): a host answers solicited, not as a router;
// to duplicate address detection it answers the address is taken, and a
// free address stays silent (status 1).
TEST(ArpingIpv6E2e, KernelNeighbourDiscovery) {
  Netns host("nd6h"), far("nd6f");
  add_veth({.ns = &host, .ifname = "veth0", .mac = kHostMac, .cidr6 = "2001:db8::1/64"},
           {.ns = &far, .ifname = "veth1", .mac = kPeerMac, .cidr6 = "2001:db8::2/64"});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string line; // the first line after the header; empty: none
  };
  const std::string reply = "Unicast reply from 2001:db8::2 [02:00:00:00:0A:0B] flags=";
  const Case cases[] = {
      {"global address", {"2001:db8::2"}, 0, reply + "SO"},
      {"link-local address with its zone", {"fe80::ff:fe00:a0b%veth0"}, 0,
       "Unicast reply from fe80::ff:fe00:a0b [02:00:00:00:0A:0B] flags=SO"},
      {"DAD, address taken", {"-D", "2001:db8::2"}, 0, reply + "O"},
      {"DAD, address free", {"-D", "2001:db8::3"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-I", "veth0", "-c", "1", "-w", "0.5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = arping(host, args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    const auto first_end = r.out.find('\n');
    const std::string second = r.out.substr(first_end + 1, r.out.find('\n', first_end + 1) - first_end - 1);
    if (c.line.empty()) {
      EXPECT_TRUE(second.starts_with("Sent 1 probes (1 multicast(s))")) << r.describe();
    } else {
      EXPECT_TRUE(second.starts_with(c.line + "  ")) << r.describe();
    }
  }
}

// Usage errors of IPv6 targets (status 2, nothing sent) and what the run
// cannot do without privileges or a link-local address (status 1).
TEST(ArpingIpv6E2e, RefusedTargetsAndConstructionErrors) {
  Netns host("nd6e"), far("nd6g");
  add_veth({.ns = &host, .ifname = "veth0", .cidr6 = "2001:db8::1/64"}, {.ns = &far, .ifname = "veth1"});
  add_veth({.ns = &host, .ifname = "veth2"}, {.ns = &far, .ifname = "veth3"}); // IPv6 off: no link-local
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool unprivileged;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"multicast target", {"-I", "veth0", "ff02::1"}, false, 2,
       "arping: ff02::1: not a global, unique-local or link-local IPv6 address\n"},
      {"zone of another interface", {"-I", "veth0", "fe80::1%veth2"}, false, 2,
       "arping: fe80::1%veth2: the zone is not the interface -I veth0\n"},
      {"source of the other family", {"-I", "veth0", "-s", "192.0.2.1", "2001:db8::2"}, false, 2,
       "arping: --source 192.0.2.1: not of the family of 2001:db8::2\n"},
      {"no link-local address", {"-I", "veth2", "-c", "1", "2001:db8::2"}, false, 1,
       "Error: Configuration error: No link-local IPv6 address on veth2\n"},
      {"unprivileged", {"-I", "veth0", "-c", "1", "2001:db8::2"}, true, 1,
       "Error: Permission denied: Cannot create raw ICMPv6 socket. Need CAP_NET_RAW or root.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o;
    o.unprivileged = c.unprivileged;
    const RunResult r = arping(host, c.args, o);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
    EXPECT_EQ(r.err, c.err) << r.describe();
  }
}

} // namespace
