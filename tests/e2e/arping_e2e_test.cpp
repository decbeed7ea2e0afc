// trelvix arping end to end: the real binary on a veth link in private
// namespaces, against the scripted peer answering ARP for 192.0.2.2 (or
// staying silent, answering late, answering from further stations, or
// sending junk first).
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "arping_run.hpp"
#include "json_output.hpp"
#include "lab.hpp"

namespace {

using namespace trelvix::lab;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace trelvix::e2e;


TEST(ArpingE2e, RepliesOverVeth) {
  PeerRun p;
  RunResult r = arping(p.link.host, {"-I", "veth0", "-c", "3", "-i", "0.2", "-w", "0.3", "192.0.2.2"});
  EXPECT_EQ(r.status, 0) << r.describe();
  const std::string reply = "Unicast reply from 192\\.0\\.2\\.2 \\[02:00:00:00:0A:0B\\]  \\d+\\.\\d{3}ms\n";
  EXPECT_TRUE(std::regex_match(r.out, std::regex("ARPING 192\\.0\\.2\\.2 from 192\\.0\\.2\\.1 veth0\n" + reply + reply +
                                                 reply + "Sent 3 probes \\(1 broadcast\\(s\\)\\)\nReceived 3 response\\(s\\)\n")))
      << r.describe();
  EXPECT_EQ(r.err, "") << r.describe();
  EXPECT_EQ(p.peer->stop().arp_requests, 3) << p.peer->log();
  EXPECT_NE(p.peer->log().find("arp who-has 192.0.2.2 tell 192.0.2.1"), std::string::npos) << p.peer->log();
}

// A silent address: every window runs out. -f changes nothing without a reply.
TEST(ArpingE2e, SilentAddressTimesOut) {
  PeerRun p([](PeerOptions& po) { po.arp.silent = true; });
  RunResult r = arping(p.link.host, {"-I", "veth0", "-c", "3", "-i", "0.2", "-w", "0.3", "-f", "192.0.2.2"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.out, "ARPING 192.0.2.2 from 192.0.2.1 veth0\nSent 3 probes (1 broadcast(s))\nReceived 0 response(s)\n")
      << r.describe();

  r = arping(p.link.host, {"-I", "veth0", "-c", "3", "-i", "0.2", "-w", "0.3", "-f", "--json-stream", "192.0.2.2"});
  EXPECT_EQ(r.status, 1) << r.describe();
  const auto events = json_lines(r.out);
  EXPECT_EQ(shape(events), (std::vector<std::string>{"sent:0", "timeout:0", "sent:1", "timeout:1", "sent:2",
                                                     "timeout:2", "summary"}))
      << r.describe();
  const json& s = events.back();
  EXPECT_EQ(s.at("transmitted"), 3);
  EXPECT_EQ(s.at("received"), 0);
  EXPECT_EQ(s.at("loss_percent"), 100.0);
  EXPECT_TRUE(s.at("rtt_avg_us").is_null());
  // Three full windows and the two pauses between them, none after the last.
  EXPECT_GE(s.at("time_ms").get<int>(), 3 * 300 + 2 * 200) << r.describe();
  EXPECT_EQ(p.peer->stop().arp_requests, 6) << p.peer->log();
}

// Two stations answer for one address: the second answer of every round is
// a duplicate with the same seq and adds no sample.
TEST(ArpingE2e, SecondStationIsADuplicate) {
  PeerRun p([](PeerOptions& po) { po.arp_dup_macs = {kDupMac}; });
  RunResult r = arping(p.link.host, {"-I", "veth0", "-c", "2", "-i", "0.2", "-w", "0.3", "--json-stream", "192.0.2.2"});
  EXPECT_EQ(r.status, 0) << r.describe();
  const auto events = json_lines(r.out);
  ASSERT_EQ(shape(events), (std::vector<std::string>{"sent:0", "arp_received:0", "arp_duplicate:0", "sent:1",
                                                     "arp_received:1", "arp_duplicate:1", "summary"}))
      << r.describe();
  EXPECT_EQ(events[1].at("from_mac"), kPeerMacText);
  EXPECT_EQ(events[1].at("from_ip"), "192.0.2.2");
  EXPECT_TRUE(events[1].at("rtt_us").is_number_unsigned());
  EXPECT_EQ(events[2], json::parse(R"({"type":"arp_duplicate","seq":0,"from_mac":"02:00:00:00:0D:01","from_ip":"192.0.2.2"})"));
  EXPECT_EQ(events.back().at("transmitted"), 2);
  EXPECT_EQ(events.back().at("received"), 2);
  EXPECT_EQ(events.back().at("loss_percent"), 0.0);

  // Text: the duplicate line follows the reply line of its round.
  r = arping(p.link.host, {"-I", "veth0", "-c", "1", "-w", "0.3", "192.0.2.2"});
  EXPECT_NE(r.out.find(std::string("ms\nDuplicate from 192.0.2.2 [") + kDupMacText + "]\nSent 1 probes"),
            std::string::npos)
      << r.describe();
}

// -q prints only duplicates: no header, no reply lines, no summary.
TEST(ArpingE2e, QuietPrintsOnlyDuplicates) {
  PeerRun p([](PeerOptions& po) { po.arp_dup_macs = {kDupMac}; });
  RunResult r = arping(p.link.host, {"-q", "-I", "veth0", "-c", "2", "-i", "0.2", "-w", "0.3", "192.0.2.2"});
  EXPECT_EQ(r.status, 0) << r.describe();
  const std::string dup = std::string("Duplicate from 192.0.2.2 [") + kDupMacText + "]\n";
  EXPECT_EQ(r.out, dup + dup) << r.describe();
}

// Quit on the first reply: no listening for the second station, no pause,
// no further request.
TEST(ArpingE2e, QuitOnReply) {
  PeerRun p([](PeerOptions& po) { po.arp_dup_macs = {kDupMac}; });
  RunResult r = arping(p.link.host, {"-f", "-I", "veth0", "-c", "5", "-i", "5", "-w", "5", "--json-stream", "192.0.2.2"});
  EXPECT_EQ(r.status, 0) << r.describe();
  const auto events = json_lines(r.out);
  EXPECT_EQ(shape(events), (std::vector<std::string>{"sent:0", "arp_received:0", "summary"})) << r.describe();
  EXPECT_EQ(events.back().at("transmitted"), 1);
  EXPECT_EQ(p.peer->stop().arp_requests, 1) << p.peer->log();
}

// Junk from the link (a cut reply, an unknown opcode, a reply for another
// address, a request for the target) comes before every real reply and is
// ignored; every real reply still counts.
TEST(ArpingE2e, JunkFramesAreIgnored) {
  PeerRun p([](PeerOptions& po) { po.arp_junk = "truncated,opcode,other-ip,request"; });
  RunResult r = arping(p.link.host, {"-I", "veth0", "-c", "3", "-i", "0.2", "-w", "0.3", "--json-stream", "192.0.2.2"});
  EXPECT_EQ(r.status, 0) << r.describe();
  const auto events = json_lines(r.out);
  EXPECT_EQ(shape(events), (std::vector<std::string>{"sent:0", "arp_received:0", "sent:1", "arp_received:1", "sent:2",
                                                     "arp_received:2", "summary"}))
      << r.describe() << p.peer->log();
  for (const auto& e : events) {
    if (e.at("type") == "arp_received") {
      EXPECT_EQ(e.at("from_mac"), kPeerMacText);
    }
  }
  EXPECT_EQ(events.back().at("received"), 3);
}

// Replies from the asked address that are not meant for this host: to
// another address, to another hardware address, with hardware length 8, or
// in a frame for another station (let in by promiscuous mode). Alone (the
// real reply names another sender) none counts; ahead of the real reply
// they make no duplicate of it.
TEST(ArpingE2e, RepliesMeantForOtherHostsDoNotCount) {
  const std::string all = "to-other-ip,to-other-mac,hlen,otherhost";
  for (const std::string junk : {"to-other-ip", "to-other-mac", "hlen", "otherhost", "all"}) {
    SCOPED_TRACE(junk);
    const bool with_real_reply = junk == "all";
    PeerRun p([&](PeerOptions& po) {
      po.arp_junk = with_real_reply ? all : junk;
      if (!with_real_reply) po.arp.from = "192.0.2.77";
    });
    p.link.host.sh("ip link set veth0 promisc on");
    RunResult r =
        arping(p.link.host, {"-I", "veth0", "-c", "2", "-i", "0.2", "-w", "0.3", "--json-stream", "192.0.2.2"});
    const auto events = json_lines(r.out);
    const std::vector<std::string> expected =
        with_real_reply ? std::vector<std::string>{"sent:0", "arp_received:0", "sent:1", "arp_received:1", "summary"}
                        : std::vector<std::string>{"sent:0", "timeout:0", "sent:1", "timeout:1", "summary"};
    EXPECT_EQ(r.status, with_real_reply ? 0 : 1) << r.describe();
    EXPECT_EQ(shape(events), expected) << r.describe() << p.peer->log();
    EXPECT_EQ(p.peer->stop().arp_requests, 2) << p.peer->log();
  }
}

// ARP carries no sequence number: a reply that misses its window is taken
// by the next one, and that round's own reply is then a duplicate.
TEST(ArpingE2e, LateReplyCountsInTheNextWindow) {
  PeerRun p([](PeerOptions& po) {
    po.arp.select = "0";
    po.arp.delay_ms = 600;
  });
  RunResult r = arping(p.link.host, {"-I", "veth0", "-c", "2", "-i", "0.6", "-w", "0.3", "--json-stream", "192.0.2.2"});
  EXPECT_EQ(r.status, 0) << r.describe();
  const auto events = json_lines(r.out);
  EXPECT_EQ(shape(events), (std::vector<std::string>{"sent:0", "timeout:0", "sent:1", "arp_received:1",
                                                     "arp_duplicate:1", "summary"}))
      << r.describe() << p.peer->log();
  EXPECT_EQ(events.back().at("transmitted"), 2);
  EXPECT_EQ(events.back().at("received"), 1);
}

struct SourceCase {
  const char* what;
  bool host_address; // 192.0.2.1/24 on the probing interface
  std::vector<std::string> options;
  std::string header_source;
  std::string asked_as; // the sender address the peer sees
};

// DAD asks as 0.0.0.0 and never needs an address on the interface; an
// explicit source wins over both.
TEST(ArpingE2e, SourceAddressOfTheRequests) {
  const SourceCase cases[] = {
      {"DAD, interface with an address", true, {"-D"}, "0.0.0.0", "0.0.0.0"},
      {"DAD, interface without an address", false, {"-D"}, "0.0.0.0", "0.0.0.0"},
      {"explicit source", true, {"-s", "198.51.100.7"}, "198.51.100.7", "198.51.100.7"},
      {"explicit source and DAD", false, {"-D", "-s", "198.51.100.7"}, "198.51.100.7", "198.51.100.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Netns host("arph"), far("arpf");
    add_veth({&host, "veth0", c.host_address ? "192.0.2.1/24" : "", "", ""}, {&far, "veth1", "", "", ""});
    PeerOptions po;
    po.ifname = "veth1";
    po.ip = "192.0.2.2";
    po.mac = kPeerMac;
    Peer peer(far, po);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-I", "veth0", "-c", "1", "-w", "0.5", "192.0.2.2"});
    RunResult r = arping(host, args);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(r.out.starts_with("ARPING 192.0.2.2 from " + c.header_source + " veth0\nUnicast reply from 192.0.2.2"))
        << r.describe();
    peer.stop();
    EXPECT_NE(peer.log().find("arp who-has 192.0.2.2 tell " + c.asked_as + " "), std::string::npos) << peer.log();
  }
}

struct ErrorCase {
  const char* what;
  std::vector<std::string> args;
  bool unprivileged;
  std::string err;
};

// Construction failures: "Error: ..." on stderr, nothing on stdout, status 1.
TEST(ArpingE2e, ConstructionErrors) {
  Netns host("arpe"), far("arpg");
  add_veth({&host, "veth0", "", "", ""}, {&far, "veth1", "", "", ""});
  const ErrorCase cases[] = {
      {"no IPv4 address to send from", {"-I", "veth0", "192.0.2.2"}, false,
       "Error: Configuration error: ioctl request 0x8915 failed for 'veth0': Cannot assign requested address (os "
       "error 99)\n"},
      {"missing interface", {"-I", "nosuch0", "192.0.2.2"}, false,
       "Error: Configuration error: ioctl request 0x8933 failed for 'nosuch0': No such device (os error 19)\n"},
      {"missing interface, unprivileged", {"-I", "nosuch0", "192.0.2.2"}, true,
       "Error: Configuration error: ioctl request 0x8933 failed for 'nosuch0': No such device (os error 19)\n"},
      {"unprivileged", {"-I", "veth0", "-D", "192.0.2.2"}, true,
       "Error: Permission denied: Cannot create packet socket. Need CAP_NET_RAW or root.\n"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.unprivileged = c.unprivileged;
    RunResult r = arping(host, c.args, o);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.describe();
    EXPECT_EQ(r.out, "") << c.what << "\n" << r.describe();
    EXPECT_EQ(r.err, c.err) << c.what << "\n" << r.describe();
  }
}

TEST(ArpingE2e, JsonModes) {
  PeerRun p;
  // --json: indented objects, no header.
  RunResult r = arping(p.link.host, {"--json", "-I", "veth0", "-c", "1", "-w", "0.3", "192.0.2.2"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(r.out.starts_with("{\n  \"type\": \"sent\",\n  \"seq\": 0,\n  \"size\": 28\n}\n")) << r.describe();
  auto events = trelvix::e2e::json_objects(r.out);
  ASSERT_EQ(shape(events), (std::vector<std::string>{"sent:0", "arp_received:0", "summary"})) << r.describe();
  EXPECT_EQ(events[1].at("from_mac"), kPeerMacText);
  EXPECT_EQ(events[2].at("destination"), "192.0.2.2");
  EXPECT_EQ(events[2].at("rtt_min_us"), events[1].at("rtt_us"));

  // Both flags: the stream wins, one compact object per line.
  r = arping(p.link.host, {"--json", "--json-stream", "-I", "veth0", "-c", "1", "-w", "0.3", "192.0.2.2"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(r.out.starts_with("{\"type\":\"sent\",\"seq\":0,\"size\":28}\n")) << r.describe();
  EXPECT_EQ(shape(json_lines(r.out)), (std::vector<std::string>{"sent:0", "arp_received:0", "summary"})) << r.describe();
}

// Without a count the run goes on until interrupted, then still closes with
// the summary.
TEST(ArpingE2e, InterruptEndsAnUnlimitedRunWithTheSummary) {
  PeerRun p;
  RunOptions o;
  o.sigint_on_stdout = "Unicast reply";
  RunResult r = arping(p.link.host, {"-I", "veth0", "-i", "0.2", "-w", "0.2", "192.0.2.2"}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "\n") << r.describe();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nSent (\\d+) probes \\(1 broadcast\\(s\\)\\)\nReceived (\\d+) response\\(s\\)\n$")))
      << r.describe();
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_EQ(m[1], m[2]) << r.describe();
}

} // namespace
