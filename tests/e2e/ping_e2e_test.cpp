// trelvix ping end to end: the real binary in private namespaces, against a
// namespace's own loopback, a kernel two routed hops away, and the scripted
// peer answering normally, late, twice, garbled or not at all.
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checks.hpp"
#include "json_output.hpp"
#include "lab.hpp"
#include "ping_run.hpp"

namespace {

using namespace trelvix::lab;
using namespace std::chrono_literals;
using trelvix::e2e::lines_of;
using trelvix::e2e::ping;
using nlohmann::json;

const char* const kStatsLine = R"((\d+) packets transmitted, (\d+) received, (\d+)% packet loss, time (\d+)ms)";

struct Stats {
  long transmitted = -1;
  long received = -1;
};

Stats stats_of(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(kStatsLine))) return {};
  return {std::stol(m[1]), std::stol(m[2])};
}

// The icmp_seq values of the reply lines, in order.
std::vector<int> reply_seqs(const std::string& out) {
  std::vector<int> seqs;
  const std::regex line(R"(\d+ bytes from .+?: icmp_seq=(\d+) ttl=\d+( time=\d+\.\d{3} ms)?)");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) seqs.push_back(std::stoi((*it)[1]));
  return seqs;
}

// The peer link over one family: the address ping is given, and the peer's
// count of the echo requests of that family.
struct Family {
  const char* name;
  bool v6;
  const char* peer;
};
const Family kFamilies[] = {{"IPv4", false, PeerLink::kPeerIp}, {"IPv6", true, PeerLink::kPeerIp6}};

PeerLink link_for(const Family& f) { return PeerLink(PeerLinkOptions{.ipv6 = f.v6}); }

long echo_requests(const Family& f, const PeerStats& s) { return f.v6 ? s.echo6_requests : s.echo_requests; }

// --- loopback and the kernel as the far side --------------------------------

// A raw socket on loopback sees our own request before the reply: each step
// must pass over it and report its own reply, not the previous one's.
TEST(PingE2e, LoopbackRawKindReportsEachRequestsOwnReply) {
  Netns ns("pinglo");
  RunResult r = ping(ns, {"-c", "3", "-i", "0.2", "127.0.0.1"});
  EXPECT_EQ(r.status, 0) << r.describe();
  const auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty()) << r.describe();
  EXPECT_EQ(lines[0], "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.");
  EXPECT_EQ(reply_seqs(r.out), (std::vector<int>{1, 2, 3})) << r.describe();
  EXPECT_NE(r.out.find("64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time="), std::string::npos) << r.describe();
  EXPECT_NE(r.out.find("\n--- 127.0.0.1 ping statistics ---\n3 packets transmitted, 3 received, 0% packet loss, time "),
            std::string::npos)
      << r.describe();
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\nrtt min/avg/max/mdev = [0-9.]+/[0-9.]+/[0-9.]+/[0-9.]+ ms\n$)")))
      << r.describe();
  EXPECT_TRUE(r.err.empty()) << r.describe();
}

// Payload sizes: none (no times at all), a time stamp, and one whose reply
// is longer than an Ethernet frame (it must not be cut before it is checked).
TEST(PingE2e, PayloadSizes) {
  Netns ns("pingsz");
  struct Case {
    const char* size;
    const char* reply;
    bool has_rtt;
  };
  for (const Case& c : {Case{"0", "8 bytes from 127.0.0.1: icmp_seq=1 ttl=64\n", false},
                        Case{"16", "24 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=", true},
                        Case{"4000", "4008 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=", true}}) {
    SCOPED_TRACE(c.size);
    RunResult r = ping(ns, {"-c", "1", "-s", c.size, "127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_NE(r.out.find(c.reply), std::string::npos) << r.describe();
    EXPECT_EQ(r.out.find("rtt min/avg/max/mdev") != std::string::npos, c.has_rtt) << r.describe();
  }
}

// Sizes and families the run cannot carry are refused before any output.
TEST(PingE2e, RefusedBeforeAnyOutput) {
  Netns ns("pingref");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {{"-s", "65508", "127.0.0.1"}, 2,
       "ping: packet size 65508 is too large: at most 65507 data bytes fit in one IPv4 datagram\n"},
      {{"-s", "65528", "::1"}, 2,
       "ping: packet size 65528 is too large: at most 65527 data bytes fit in one IPv6 datagram\n"},
      // A literal of the family -4/-6 rules out is a resolution failure.
      {{"-6", "127.0.0.1"}, 2, "ping: 127.0.0.1: DNS resolution failed for 127.0.0.1: No IPv6 address found\n"},
      {{"-4", "::1"}, 2, "ping: ::1: DNS resolution failed for ::1: No IPv4 address found\n"},
      // Refused by the parser, with the other range errors.
      {{"--ttl", "0", "127.0.0.1"}, 2, "--ttl: '0' is out of range 1 to 255\nRun with --help for more information.\n"},
      // A flag takes no value, whatever the value says.
      {{"--json=false", "127.0.0.1"}, 2, "--json: a flag takes no value\nRun with --help for more information.\n"},
      {{"--quiet=", "127.0.0.1"}, 2, "--quiet: a flag takes no value\nRun with --help for more information.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    RunResult r = ping(ns, c.args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(r.err, c.err) << r.describe();
    EXPECT_TRUE(r.out.empty()) << r.describe();
  }
  // The largest payload that fits still works.
  RunResult big = ping(ns, {"-c", "1", "-q", "-s", "65507", "127.0.0.1"});
  EXPECT_EQ(big.status, 0) << big.describe();
  EXPECT_EQ(stats_of(big.out).received, 1) << big.describe();
  RunResult big6 = ping(ns, {"-c", "1", "-q", "-s", "65527", "::1"});
  EXPECT_EQ(big6.status, 0) << big6.describe();
  EXPECT_EQ(stats_of(big6.out).received, 1) << big6.describe();
}

// Host -- router -- target, all kernels: the reply has crossed one router
// (TTL 63), --ttl 1 makes the request die at the router, and a route the
// router cannot serve gets destination unreachable. The router's errors are
// reported with both socket kinds: the raw one (root) and the datagram one
// (an unprivileged user), which hears of them through its error queue.
TEST(PingE2e, TwoHopsAwayTtlAndRouterErrors) {
  Netns host("pinghA"), router("pinghR"), target("pinghB");
  add_veth({&host, "eth0", "198.51.100.1/30"}, {&router, "eth0", "198.51.100.2/30"});
  add_veth({&router, "eth1", "198.51.100.5/30"}, {&target, "eth0", "198.51.100.6/30"});
  router.make_router();
  host.route("198.51.100.4/30", "198.51.100.2");
  host.route("203.0.113.0/24", "198.51.100.2");
  router.sh("ip route add unreachable 203.0.113.0/24");
  target.route("198.51.100.0/30", "198.51.100.5");
  host.allow_ping_sockets_to_unprivileged_only();

  RunResult r = ping(host, {"-c", "2", "-i", "0.2", "198.51.100.6"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_NE(r.out.find("64 bytes from 198.51.100.6: icmp_seq=2 ttl=63 time="), std::string::npos) << r.describe();
  RunResult lives = ping(host, {"-c", "1", "--ttl", "2", "198.51.100.6"});
  EXPECT_EQ(lives.status, 0) << lives.describe();

  // Unreachable first: the kernel paces these errors per sender with a
  // budget (net.ipv4.route.error_cost, not per namespace) that its time
  // exceeded errors drain.
  for (bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "datagram socket" : "raw socket");
    RunResult unreachable = ping(host, {"-c", "1", "--json-stream", "203.0.113.9"}, {.unprivileged = unprivileged});
    EXPECT_EQ(unreachable.status, 1) << unreachable.describe();
    const auto objects = trelvix::e2e::json_objects(unreachable.out);
    ASSERT_EQ(objects.size(), 4u) << unreachable.describe();
    EXPECT_EQ(objects[2]["type"], "icmp_error") << unreachable.describe();
    EXPECT_EQ(objects[2]["icmp_type"], 3) << unreachable.describe();
    EXPECT_EQ(objects[2]["icmp_code"], 1) << unreachable.describe();
    EXPECT_EQ(objects[2]["message"], "Destination Host Unreachable (from 198.51.100.2)") << unreachable.describe();
  }
  for (bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "datagram socket" : "raw socket");
    RunResult dies = ping(host, {"-c", "2", "-i", "0.2", "-W", "0.3", "--ttl", "1", "198.51.100.6"},
                          {.unprivileged = unprivileged});
    EXPECT_EQ(dies.status, 1) << dies.describe();
    EXPECT_NE(dies.out.find("From gateway: icmp_seq=1 Time to live exceeded (from 198.51.100.2)\n"
                            "From gateway: icmp_seq=2 Time to live exceeded (from 198.51.100.2)\n"),
              std::string::npos)
        << dies.describe();
    EXPECT_EQ(stats_of(dies.out).transmitted, 2) << dies.describe();
    EXPECT_EQ(stats_of(dies.out).received, 0) << dies.describe();
  }
}

// The same over IPv6, two kernel routers away: the hop limit the reply
// arrives with, -t dying at each router in turn, a request too big for the
// 1280-byte middle link, and a route the first one rejects, with both
// socket kinds. The header counts the 40-byte header.
TEST(PingE2e, Ipv6TwoRoutersAwayHopLimitAndRouterErrors) {
  Netns host("p6host"), r1("p6r1"), r2("p6r2"), target("p6dst");
  add_veth({.ns = &host, .ifname = "eth0", .cidr6 = "2001:db8:1::1/64"},
           {.ns = &r1, .ifname = "eth0", .cidr6 = "2001:db8:1::2/64"});
  add_veth({.ns = &r1, .ifname = "eth1", .cidr6 = "2001:db8:2::1/64"},
           {.ns = &r2, .ifname = "eth0", .cidr6 = "2001:db8:2::2/64"}, 1280);
  add_veth({.ns = &r2, .ifname = "eth1", .cidr6 = "2001:db8:3::1/64"},
           {.ns = &target, .ifname = "eth0", .cidr6 = "2001:db8:3::2/64"});
  r1.make_router();
  r2.make_router();
  host.route6("2001:db8::/32", "2001:db8:1::2");
  r1.route6("2001:db8:3::/64", "2001:db8:2::2");
  r1.sh("ip -6 route add unreachable 2001:db8:99::/64");
  r2.route6("2001:db8:1::/64", "2001:db8:2::1");
  target.route6("2001:db8::/32", "2001:db8:3::1");
  host.allow_ping_sockets_to_unprivileged_only();

  for (bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "datagram socket" : "raw socket");
    RunResult r = ping(host, {"-c", "2", "-i", "0.2", "2001:db8:3::2"}, {.unprivileged = unprivileged});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(r.out.starts_with("PING 2001:db8:3::2 (2001:db8:3::2) 56(104) bytes of data.\n")) << r.describe();
    EXPECT_NE(r.out.find("64 bytes from 2001:db8:3::2: icmp_seq=2 ttl=62 time="), std::string::npos)
        << r.describe();

    for (const auto& [ttl, router] : {std::pair{"1", "2001:db8:1::2"}, std::pair{"2", "2001:db8:2::2"}}) {
      RunResult dies = ping(host, {"-c", "1", "-W", "0.5", "--ttl", ttl, "2001:db8:3::2"},
                            {.unprivileged = unprivileged});
      EXPECT_EQ(dies.status, 1) << dies.describe();
      EXPECT_NE(dies.out.find(std::string("From gateway: icmp_seq=1 Time exceeded: Hop limit (from ") + router + ")\n"),
                std::string::npos)
          << dies.describe();
    }
    RunResult lives = ping(host, {"-c", "1", "--ttl", "3", "2001:db8:3::2"}, {.unprivileged = unprivileged});
    EXPECT_EQ(lives.status, 0) << lives.describe();

    // Too big for the narrow middle link: the first router says so. Then the
    // kernel fragments the requests to fit, and once the target has learnt
    // the same of its too-big reply (the second one is lost), the third is
    // answered. Learnt path MTUs are forgotten first, for each socket kind.
    host.sh("ip -6 route flush cache");
    target.sh("ip -6 route flush cache");
    RunResult big = ping(host, {"-c", "3", "-i", "0.2", "-s", "1300", "2001:db8:3::2"}, {.unprivileged = unprivileged});
    EXPECT_EQ(big.status, 0) << big.describe();
    EXPECT_NE(big.out.find("From gateway: icmp_seq=1 Packet too big: mtu=1280 (from 2001:db8:1::2)\n"),
              std::string::npos)
        << big.describe();
    EXPECT_NE(big.out.find("1308 bytes from 2001:db8:3::2: icmp_seq=3 ttl=62 time="), std::string::npos)
        << big.describe();

    RunResult unreachable =
        ping(host, {"-c", "1", "--json-stream", "2001:db8:99::9"}, {.unprivileged = unprivileged});
    EXPECT_EQ(unreachable.status, 1) << unreachable.describe();
    const auto objects = trelvix::e2e::json_objects(unreachable.out);
    ASSERT_EQ(objects.size(), 4u) << unreachable.describe();
    EXPECT_EQ(objects[2]["type"], "icmp_error") << unreachable.describe();
    EXPECT_EQ(objects[2]["icmp_type"], 1) << unreachable.describe();
    EXPECT_EQ(objects[2]["icmp_code"], 0) << unreachable.describe();
    EXPECT_EQ(objects[2]["message"], "Destination unreachable: No route (from 2001:db8:1::2)")
        << unreachable.describe();
  }
}

// A link-local target needs its zone; the replies come from it, zone and all.
TEST(PingE2e, Ipv6LinkLocalWithZone) {
  Netns a("p6lla"), b("p6llb");
  add_veth({.ns = &a, .ifname = "eth0", .ipv6 = true}, {.ns = &b, .ifname = "eth0", .ipv6 = true});
  const std::string target = ipv6_link_local(b, "eth0") + "%eth0";
  RunResult r = ping(a, {"-c", "2", "-i", "0.1", target});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(r.out.starts_with("PING " + target + " (" + target + ") 56(104) bytes of data.\n")) << r.describe();
  EXPECT_NE(r.out.find("64 bytes from " + target + ": icmp_seq=2 ttl=64 time="), std::string::npos)
      << r.describe();
}

// --- the scripted peer --------------------------------------------------------

TEST(PingE2e, PeerNormalSilentAndDuplicating) {
  struct Case {
    const char* name;
    bool silent;
    int dup;
    int status;
    std::vector<int> seqs;
  };
  for (const Family& f : kFamilies) {
    for (const Case& c : {Case{"normal", false, 0, 0, {1, 2, 3}}, Case{"silent", true, 0, 1, {}},
                          Case{"duplicating", false, 2, 0, {1, 2, 3}}}) {
      SCOPED_TRACE(std::string(f.name) + " " + c.name);
      PeerLink link = link_for(f);
      PeerOptions po = link.peer_options();
      po.echo.silent = c.silent;
      po.echo.dup = c.dup;
      Peer peer(link.far, po);
      RunResult r = ping(link.host, {"-c", "3", "-i", "0.1", "-W", "0.3", f.peer});
      EXPECT_EQ(r.status, c.status) << r.describe() << peer.log();
      EXPECT_EQ(reply_seqs(r.out), c.seqs) << r.describe() << peer.log();
      const Stats s = stats_of(r.out);
      EXPECT_EQ(s.transmitted, 3) << r.describe();
      EXPECT_EQ(s.received, static_cast<long>(c.seqs.size())) << r.describe();
      EXPECT_EQ(echo_requests(f, peer.stop()), 3) << peer.log();
    }
  }
}

// Each garbled answer alone leaves the request unanswered; followed by the
// true reply it is passed over and the reply counts, for its own request.
TEST(PingE2e, PeerGarbledRepliesArePassedOver) {
  struct Case {
    const char* name;
    void (*garble)(Misbehave&, bool v6);
  };
  const Case cases[] = {
      {"foreign identifier", [](Misbehave& m, bool) { m.id_xor = 0x0101; }},
      // IPv6: the kernel drops it (its checksum covers a pseudo-header).
      {"bad checksum", [](Misbehave& m, bool) { m.bad_checksum = true; }},
      {"other sequence", [](Misbehave& m, bool) { m.seq_offset = 1; }},
      {"other sender",
       [](Misbehave& m, bool v6) {
         if (v6) {
           m.from6 = "2001:db8::9";
         } else {
           m.from = "203.0.113.9";
         }
       }},
      {"too short", [](Misbehave& m, bool) { m.truncate = 6; }},
      {"not a reply", [](Misbehave& m, bool) { m.type = 3; }}, // an error quoting no request of ours
  };
  for (const Family& f : kFamilies) {
    for (const auto& c : cases) {
      for (bool also_real : {false, true}) {
        SCOPED_TRACE(std::string(f.name) + " " + c.name + (also_real ? ", then the true reply" : ", alone"));
        PeerLink link = link_for(f);
        PeerOptions po = link.peer_options();
        c.garble(po.echo, f.v6);
        po.echo.also_real = also_real;
        Peer peer(link.far, po);
        RunResult r = ping(link.host, {"-c", "2", "-i", "0.1", "-W", "0.4", f.peer});
        EXPECT_EQ(r.status, also_real ? 0 : 1) << r.describe() << peer.log();
        const std::vector<int> expected = also_real ? std::vector<int>{1, 2} : std::vector<int>{};
        EXPECT_EQ(reply_seqs(r.out), expected) << r.describe() << peer.log();
        EXPECT_EQ(stats_of(r.out).transmitted, 2) << r.describe();
      }
    }
  }
}

// The router the peer emulates answers --ttl 1 with a time exceeded whose
// checksum is wrong. The raw kind (ping sockets closed to root) checks it
// itself, the datagram kind hears only of errors the kernel has checked:
// either way no "From" line, and the request is lost. Followed by the true
// error, that one is reported.
TEST(PingE2e, RouterErrorWithBadChecksumIsPassedOver) {
  for (bool datagram_kind : {false, true}) {
    for (bool also_real : {false, true}) {
      SCOPED_TRACE(std::string(datagram_kind ? "datagram kind" : "raw kind") +
                   (also_real ? ", then the true error" : ", alone"));
      PeerLink link;
      link.host.allow_ping_sockets(datagram_kind);
      PeerOptions po = link.peer_options();
      po.hops = {"198.18.1.1"};
      po.echo.bad_checksum = true;
      po.echo.also_real = also_real;
      Peer peer(link.far, po);
      RunResult r = ping(link.host, {"-c", "2", "-i", "0.1", "-W", "0.4", "--ttl", "1", "198.18.9.9"});
      EXPECT_EQ(r.status, 1) << r.describe() << peer.log();
      std::size_t from_lines = 0;
      for (const auto& line : lines_of(r.out)) {
        if (line.starts_with("From ")) {
          ++from_lines;
          EXPECT_TRUE(line.ends_with(" Time to live exceeded (from 198.18.1.1)")) << line;
        }
      }
      EXPECT_EQ(from_lines, also_real ? 2u : 0u) << r.describe() << peer.log();
      EXPECT_EQ(stats_of(r.out).transmitted, 2) << r.describe();
      EXPECT_EQ(stats_of(r.out).received, 0) << r.describe();
      EXPECT_EQ(peer.stop().echo_requests, 2) << peer.log();
    }
  }
}

// IP options make the reply's IPv4 header 24 bytes long; unrelated ICMP
// arriving first must not end the wait.
TEST(PingE2e, PeerIpOptionsAndUnrelatedTrafficFirst) {
  struct Case {
    const char* name;
    const Family& family;
    bool ip_options;
  };
  for (const Case& c : {Case{"ip options", kFamilies[0], true}, Case{"IPv4 flood first", kFamilies[0], false},
                        Case{"IPv6 flood first", kFamilies[1], false}}) {
    SCOPED_TRACE(c.name);
    PeerLink link = link_for(c.family);
    PeerOptions po = link.peer_options();
    po.echo.ip_options = c.ip_options;
    if (!c.ip_options) {
      po.echo.flood = 5;
      po.echo.error_first = true;
    }
    Peer peer(link.far, po);
    RunResult r = ping(link.host, {"-c", "3", "-i", "0.1", c.family.peer});
    EXPECT_EQ(r.status, 0) << r.describe() << peer.log();
    EXPECT_EQ(reply_seqs(r.out), (std::vector<int>{1, 2, 3})) << r.describe() << peer.log();
    EXPECT_NE(r.out.find("64 bytes from " + std::string(c.family.peer) + ": icmp_seq=1 ttl=64 time="),
              std::string::npos)
        << r.describe();
  }
}

// A reply later than the timeout belongs to its own request: the next
// request's step must not take it.
TEST(PingE2e, ReplyLaterThanTheTimeoutIsNotCountedForTheNextRequest) {
  PeerLink link;
  PeerOptions po = link.peer_options();
  po.echo.delay_ms = 500;
  Peer peer(link.far, po);
  RunResult r = ping(link.host, {"-c", "3", "-W", "0.2", "-i", "0.5", PeerLink::kPeerIp});
  EXPECT_EQ(r.status, 1) << r.describe() << peer.log();
  EXPECT_TRUE(reply_seqs(r.out).empty()) << r.describe() << peer.log();
  const Stats s = stats_of(r.out);
  EXPECT_EQ(s.transmitted, 3) << r.describe();
  EXPECT_EQ(s.received, 0) << r.describe();
}

// --- options, names, privileges, interrupts ------------------------------------

TEST(PingE2e, QuietDeadlineAndUnlimitedCount) {
  PeerLink link;
  Peer peer(link.far, link.peer_options());

  RunResult quiet = ping(link.host, {"-q", "-c", "2", "-i", "0.1", PeerLink::kPeerIp});
  EXPECT_EQ(quiet.status, 0) << quiet.describe();
  const auto lines = lines_of(quiet.out);
  ASSERT_EQ(lines.size(), 5u) << quiet.describe(); // header, empty line, heading, counts, rtt
  EXPECT_EQ(lines[0], "PING 192.0.2.2 (192.0.2.2) 56(84) bytes of data.");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "--- 192.0.2.2 ping statistics ---");

  RunResult none = ping(link.host, {"-w", "0", PeerLink::kPeerIp});
  EXPECT_EQ(none.status, 1) << none.describe();
  EXPECT_NE(none.out.find("0 packets transmitted, 0 received, 0% packet loss"), std::string::npos) << none.describe();

  // -c 0 is no limit: only the deadline ends this run.
  RunResult until = ping(link.host, {"-c", "0", "-w", "1", "-i", "0.2", PeerLink::kPeerIp});
  EXPECT_EQ(until.status, 0) << until.describe();
  EXPECT_GE(stats_of(until.out).transmitted, 2) << until.describe();
}

TEST(PingE2e, InterruptStillPrintsStatistics) {
  PeerLink link;
  Peer peer(link.far, link.peer_options());
  RunResult r = ping(link.host, {"-i", "0.2", PeerLink::kPeerIp},
                     {.time_limit = 20s, .sigint_on_stdout = "icmp_seq=2 "});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "\n") << r.describe();
  EXPECT_GE(stats_of(r.out).received, 2) << r.describe();
  EXPECT_TRUE(r.out.ends_with(" ms\n")) << r.describe();
}

TEST(PingE2e, NamesFromTheHostsFile) {
  PeerLink link;
  Peer peer(link.far, link.peer_options());
  const std::string hosts = "192.0.2.2 far.example\n2001:db8::5 v6only.example\n";

  RunResult named = ping(link.host, {"-c", "2", "-i", "0.1", "far.example"}, {.hosts = hosts});
  EXPECT_EQ(named.status, 0) << named.describe();
  EXPECT_EQ(lines_of(named.out).at(0), "PING far.example (192.0.2.2) 56(84) bytes of data.") << named.describe();
  EXPECT_NE(named.out.find("64 bytes from far.example (192.0.2.2): icmp_seq=1 ttl=64 time="), std::string::npos)
      << named.describe();
  // -n keeps the senders numeric.
  RunResult numeric = ping(link.host, {"-n", "-c", "1", "far.example"}, {.hosts = hosts});
  EXPECT_NE(numeric.out.find("64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time="), std::string::npos)
      << numeric.describe();

  struct Case {
    const char* name;
    const char* err_start;
  };
  for (const Case& c : {Case{"nowhere.example", "ping: nowhere.example: "},
                        Case{"v6only.example",
                             "ping: v6only.example: DNS resolution failed for v6only.example: No IPv4 address found\n"}}) {
    SCOPED_TRACE(c.name);
    RunResult r = ping(link.host, {"-4", "-c", "1", c.name}, {.hosts = hosts});
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_TRUE(r.out.empty()) << r.describe();
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.describe();
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.describe();
  }
}

// A name with both families: -4 and -6 take theirs, neither takes the
// resolver's first choice (asked the same way, through the same hosts file).
TEST(PingE2e, NameWithBothFamilies) {
  PeerLink link(PeerLinkOptions{.ipv6 = true});
  Peer peer(link.far, link.peer_options());
  const std::string hosts = "192.0.2.2 both.example\n2001:db8::2 both.example\n";
  RunOptions getent{.argv = {"getent", "ahosts", "both.example"}, .hosts = hosts};
  const RunResult first = run(link.host, getent);
  ASSERT_EQ(first.status, 0) << first.describe();
  const std::string preferred = first.out.substr(0, first.out.find(' '));

  struct Case {
    const char* flag;
    std::string address;
  };
  for (const Case& c : {Case{"-4", PeerLink::kPeerIp}, Case{"-6", PeerLink::kPeerIp6}, Case{nullptr, preferred}}) {
    SCOPED_TRACE(c.flag ? c.flag : "neither");
    std::vector<std::string> args = {"-c", "1", "both.example"};
    if (c.flag) args.insert(args.begin(), c.flag);
    RunResult r = ping(link.host, args, {.hosts = hosts});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(lines_of(r.out).at(0), "PING both.example (" + c.address + ") 56(" +
                                         (c.address.find(':') == std::string::npos ? "84" : "104") +
                                         ") bytes of data.")
        << r.describe();
  }
}

TEST(PingE2e, UnprivilegedWithAndWithoutPingSockets) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    PeerLink link = link_for(f);
    Peer peer(link.far, link.peer_options());

    link.host.allow_ping_sockets(false);
    RunResult denied = ping(link.host, {"-c", "1", f.peer}, {.unprivileged = true});
    EXPECT_EQ(denied.status, 1) << denied.describe();
    EXPECT_EQ(denied.err, "Error: Permission denied: Cannot create raw socket. Need CAP_NET_RAW or root.\n")
        << denied.describe();
    EXPECT_TRUE(denied.out.empty()) << denied.describe();

    link.host.allow_ping_sockets(true);
    RunResult allowed = ping(link.host, {"-c", "2", "-i", "0.1", f.peer}, {.unprivileged = true});
    EXPECT_EQ(allowed.status, 0) << allowed.describe();
    EXPECT_EQ(reply_seqs(allowed.out), (std::vector<int>{1, 2})) << allowed.describe();
    EXPECT_NE(allowed.out.find("64 bytes from " + std::string(f.peer) + ": icmp_seq=1 ttl=64 time="),
              std::string::npos)
        << allowed.describe();
  }
}

// The request count is 64-bit: past the 16-bit sequence the run still ends.
TEST(PingE2e, CountAboveTheSequenceRangeEnds) {
  Netns ns("pingwrap");
  RunResult r = ping(ns, {"-q", "-i", "0", "-c", "70000", "127.0.0.1"}, {.time_limit = 100s});
  EXPECT_EQ(r.status, 0) << r.describe();
  const Stats s = stats_of(r.out);
  EXPECT_EQ(s.transmitted, 70000) << r.describe();
  EXPECT_EQ(s.received, 70000) << r.describe();
}

// --- JSON ----------------------------------------------------------------------

TEST(PingE2e, JsonModes) {
  Netns ns("pingjson");
  struct Case {
    std::vector<std::string> flags;
    bool pretty;
  };
  for (const Case& c : {Case{{"--json"}, true}, Case{{"--json-stream"}, false}, Case{{"--json", "--json-stream"}, true}}) {
    SCOPED_TRACE(c.flags.size() == 2 ? "both" : c.flags[0]);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-c", "2", "-i", "0.1", "127.0.0.1"});
    RunResult r = ping(ns, args);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out.find("PING"), std::string::npos) << "no header in JSON modes\n" << r.describe();
    std::vector<json> events;
    if (c.pretty) {
      EXPECT_TRUE(r.out.starts_with("{\n  \"type\": \"dns_resolved\",\n")) << r.describe();
      events = trelvix::e2e::json_objects(r.out);
    } else {
      events = trelvix::e2e::json_lines(r.out);
    }
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e.at("type"));
    EXPECT_EQ(types, (std::vector<std::string>{"dns_resolved", "sent", "received", "sent", "received", "summary"}))
        << r.describe();
    if (events.size() != 6) continue;
    EXPECT_EQ(events[0].at("addresses"), json::array({"127.0.0.1"}));
    EXPECT_EQ(events[1].at("size"), 64);
    EXPECT_EQ(events[2].at("seq"), 1);
    EXPECT_EQ(events[2].at("size"), 64);
    EXPECT_EQ(events[2].at("from"), "127.0.0.1");
    EXPECT_EQ(events[4].at("seq"), 2);
    EXPECT_EQ(events[5].at("transmitted"), 2);
    EXPECT_EQ(events[5].at("received"), 2);
    EXPECT_EQ(events[5].at("loss_percent"), 0.0);
    EXPECT_EQ(events[5].at("destination"), "127.0.0.1");
  }
}

} // namespace
