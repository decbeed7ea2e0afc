// trelvix clockdiff end to end: the real binary in private namespaces,
// against the kernel's own timestamp replies on loopback or the scripted
// peer with a skewed clock, a turnaround, silence and garbled replies.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checks.hpp"
#include "json_output.hpp"
#include "lab.hpp"

namespace {

using namespace trelvix::lab;
using namespace std::chrono_literals;
using trelvix::e2e::ended_with;
using nlohmann::json;

struct Outcome {
  RunResult run;
  std::vector<json> events;

  std::size_t count(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.at("type") == type;
    return n;
  }
  // The closing result, which must be the last event.
  const json& result() const { return events.back(); }
};

Outcome clockdiff_json(const Netns& ns, const std::string& target, std::optional<int> count = std::nullopt) {
  std::vector<std::string> argv{trelvix_bin(), "clockdiff", "--json"};
  if (count) argv.insert(argv.end(), {"-c", std::to_string(*count)});
  argv.push_back(target);
  Outcome o{run(ns, {.argv = argv, .time_limit = 40s}), {}};
  EXPECT_FALSE(o.run.timed_out) << o.run.describe();
  o.events = trelvix::e2e::json_objects(o.run.out);
  EXPECT_FALSE(o.events.empty()) << o.run.describe();
  if (!o.events.empty()) {
    EXPECT_EQ(o.result().at("type"), "clockdiff_result") << o.run.describe();
  }
  return o;
}

TEST(ClockdiffE2e, LoopbackMeasuresTheSameClock) {
  Netns ns("cdlo");
  RunResult r = run(ns, {.argv = {trelvix_bin(), "clockdiff", "127.0.0.1"}, .time_limit = 30s});
  ASSERT_TRUE(ended_with(r, 0));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("host=127\\.0\\.0\\.1 offset=(-?\\d+) delay=(\\d+)\n")))
      << r.describe();
  EXPECT_LE(std::abs(std::stoll(m[1])), 5'000) << r.describe();
  EXPECT_TRUE(r.err.empty()) << r.describe();

  // The same in JSON: ten requests, each answered by the kernel.
  Outcome o = clockdiff_json(ns, "127.0.0.1");
  EXPECT_EQ(o.run.status, 0) << o.run.describe();
  EXPECT_EQ(o.count("sent"), 10u);
  EXPECT_EQ(o.count("timeout"), 0u);
  EXPECT_EQ(o.result().at("samples"), 10) << o.run.describe();
}

TEST(ClockdiffE2e, SkewedPeerClockIsMeasuredWithoutItsTurnaround) {
  struct Case {
    const char* name;
    long offset_ms;
    long turnaround_ms; // the peer also holds each reply this long
  };
  const Case cases[] = {
      {"ahead", 2'500, 0},
      {"behind, slow to answer", -7'000, 150},
      {"ahead, slow to answer", 40'000, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerLink link;
    PeerOptions po = link.peer_options();
    po.ts_offset_ms = c.offset_ms;
    po.ts_turnaround_ms = c.turnaround_ms;
    po.ts.delay_ms = static_cast<int>(c.turnaround_ms);
    Peer peer(link.far, po);

    Outcome o = clockdiff_json(link.host, PeerLink::kPeerIp, 3);
    EXPECT_EQ(o.run.status, 0) << o.run.describe() << peer.log();
    const json& res = o.result();
    EXPECT_EQ(res.at("samples"), 3) << o.run.describe() << peer.log();
    // A turnaround counted in would be off by half of it (75 ms); a loaded
    // machine delays the user-space peer's answers by a few ms either way.
    EXPECT_NEAR(res.at("offset_us").get<double>(), c.offset_ms * 1000.0, 20'000.0) << o.run.describe();
    // Only the time on the wire is left, well below any turnaround.
    EXPECT_LT(res.at("delay_us").get<std::uint64_t>(), 30'000u) << o.run.describe();
    EXPECT_EQ(peer.stop().ts_requests, 3) << peer.log();
  }
}

// Nothing measured is said as such: no offset of 0, which would read as
// a perfect measurement.
TEST(ClockdiffE2e, SilentPeerGivesTimeoutsNoMeasurementAndStatusOne) {
  PeerLink link;
  PeerOptions po = link.peer_options();
  po.ts.silent = true;
  Peer peer(link.far, po);

  Outcome o = clockdiff_json(link.host, PeerLink::kPeerIp, 2);
  EXPECT_EQ(o.run.status, 1) << o.run.describe();
  EXPECT_EQ(o.count("sent"), 2u);
  EXPECT_EQ(o.count("timeout"), 2u);
  EXPECT_EQ(o.result(),
            (json{{"type", "clockdiff_result"}, {"offset_us", nullptr}, {"delay_us", nullptr}, {"samples", 0}}))
      << o.run.describe();

  RunResult text = run(link.host, RunOptions{.argv = {trelvix_bin(), "clockdiff", "-c", "1", PeerLink::kPeerIp}});
  EXPECT_EQ(text.status, 1) << text.describe();
  EXPECT_EQ(text.out, "host=192.0.2.2 no answer, no offset measured\n") << text.describe();
  EXPECT_EQ(peer.stop().ts_requests, 3) << peer.log();
}

// Replies that are not the answer to the current request yield no sample;
// when the true reply follows, the wait goes on and takes it.
TEST(ClockdiffE2e, OnlyTheReplyToTheCurrentRequestCounts) {
  struct Case {
    const char* name;
    Misbehave ts;
    int samples;
  };
  const Case cases[] = {
      {"wrong sequence number", {.seq_offset = 1}, 0},
      {"foreign identifier", {.id_xor = 0x5a5a}, 0},
      {"other source address", {.from = "203.0.113.9"}, 0},
      {"echo reply instead", {.type = 0}, 0},
      {"truncated", {.truncate = 19}, 0},
      {"bad checksum", {.bad_checksum = true}, 0},
      {"IPv4 options in the reply", {.ip_options = true}, 2},
      {"wrong sequence number, then the true reply", {.seq_offset = 1, .also_real = true}, 2},
      {"unrelated ICMP first", {.error_first = true, .flood = 5}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerLink link;
    // A spoofed source must reach the socket, not fall to reverse-path checks.
    link.host.route("203.0.113.0/24", PeerLink::kPeerIp);
    link.host.sysctl("net.ipv4.conf.all.rp_filter", "0");
    link.host.sysctl("net.ipv4.conf.veth0.rp_filter", "0");
    PeerOptions po = link.peer_options();
    po.ts = c.ts;
    po.ts_offset_ms = 1'000;
    Peer peer(link.far, po);

    Outcome o = clockdiff_json(link.host, PeerLink::kPeerIp, 2);
    EXPECT_EQ(o.run.status, c.samples == 0 ? 1 : 0) << o.run.describe();
    EXPECT_EQ(o.result().at("samples"), c.samples) << o.run.describe() << peer.log();
    EXPECT_EQ(o.count("timeout"), c.samples == 0 ? 2u : 0u) << o.run.describe();
    if (c.samples > 0) {
      EXPECT_NEAR(o.result().at("offset_us").get<double>(), 1e6, 5'000.0) << o.run.describe();
    }
    EXPECT_EQ(peer.stop().ts_requests, 2) << peer.log();
  }
}

TEST(ClockdiffE2e, CountZeroSendsNothingAndIsNoSuccess) {
  PeerLink link;
  Peer peer(link.far, link.peer_options());
  RunResult r = run(link.host, RunOptions{.argv = {trelvix_bin(), "clockdiff", "-c", "0", PeerLink::kPeerIp}});
  EXPECT_TRUE(ended_with(r, 1));
  EXPECT_EQ(r.out, "host=192.0.2.2 no answer, no offset measured\n") << r.describe();
  EXPECT_EQ(peer.stop().ts_requests, 0) << peer.log();
}

TEST(ClockdiffE2e, NamesComeFromTheHostsFile) {
  PeerLink link;
  PeerOptions po = link.peer_options();
  po.ts_offset_ms = -1'500;
  Peer peer(link.far, po);
  const std::string hosts = "192.0.2.2 far.example\n";

  RunResult known = run(link.host, {.argv = {trelvix_bin(), "clockdiff", "-c", "2", "far.example"}, .hosts = hosts});
  EXPECT_TRUE(ended_with(known, 0));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(known.out, m, std::regex("host=far\\.example offset=(-?\\d+) delay=\\d+\n")))
      << known.describe();
  EXPECT_NEAR(std::stod(m[1]), -1.5e6, 5'000.0) << known.describe();

  RunResult unknown =
      run(link.host, {.argv = {trelvix_bin(), "clockdiff", "-c", "2", "nowhere.example"}, .hosts = hosts});
  // Said on standard error, never silent; nothing on standard output.
  EXPECT_TRUE(ended_with(unknown, 1));
  EXPECT_EQ(unknown.out, "") << unknown.describe();
  EXPECT_EQ(unknown.err.rfind("Error: I/O error: failed to lookup address information: ", 0), 0u) << unknown.describe();
  EXPECT_EQ(peer.stop().ts_requests, 2) << peer.log();
}

// Datagram ICMP sockets refuse timestamp requests, so the raw kind is used
// whether or not they are open: root still measures, anyone else is refused
// at once.
TEST(ClockdiffE2e, RawSocketOnlyWhateverDatagramSocketsAllow) {
  PeerLink link;
  link.host.allow_ping_sockets(true);
  Peer peer(link.far, link.peer_options());

  Outcome root = clockdiff_json(link.host, PeerLink::kPeerIp, 2);
  EXPECT_EQ(root.run.status, 0) << root.run.describe();
  EXPECT_EQ(root.result().at("samples"), 2) << root.run.describe();

  RunResult user = run(link.host, {.argv = {trelvix_bin(), "clockdiff", "-c", "2", PeerLink::kPeerIp},
                                   .unprivileged = true});
  EXPECT_TRUE(ended_with(user, 1));
  EXPECT_EQ(user.out, "") << user.describe();
  EXPECT_EQ(user.err, "Error: Permission denied: Cannot create raw socket. Need CAP_NET_RAW or root.\n")
      << user.describe();
  EXPECT_EQ(peer.stop().ts_requests, 2) << peer.log();
}

} // namespace
