// trelvix tracepath end to end: the real binary in private namespaces, over
// IPv4 and IPv6 chains of kernel routers with a narrower link in the
// middle, and over a path the scripted peer emulates (silent hops,
// fragmentation needed / packet too big, unreachable hops, late answers,
// answers coming back over a longer way, unrelated ICMP errors before every
// answer).
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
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
using trelvix::e2e::lines_of;
using nlohmann::json;

// An answered hop line: the host text padded to 54 columns, then the time.
std::string hop_re(int ttl, const std::string& host, const std::string& tail = "") {
  std::string ttl_text = (ttl < 10 ? " " : "") + std::to_string(ttl);
  std::string escaped = std::regex_replace(host, std::regex(R"([.()])"), R"(\$&)");
  const auto pad = host.size() < 54 ? 54 - host.size() : 0;
  return ttl_text + ":  " + escaped + " {" + std::to_string(pad) + "}\\d+\\.\\d{3}ms" + tail;
}

// Each output line against a pattern, in order, nothing more.
void expect_lines(const RunResult& r, const std::vector<std::string>& patterns) {
  auto got = lines_of(r.out);
  ASSERT_EQ(got.size(), patterns.size()) << r.describe();
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(std::regex_match(got[i], std::regex(patterns[i])))
        << "line " << i << ": \"" << got[i] << "\" !~ " << patterns[i] << "\n" << r.describe();
}

// Every IPv4 UDP datagram that arrives on an interface of a namespace while
// the capture lives, as it was on the wire (no reassembly).
class UdpCapture {
 public:
  UdpCapture(const Netns& ns, const char* ifname) {
    ScopedNetns in(ns);
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd_ < 0) throw LabError("packet socket");
    const int big = 8 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname));
    if (sll.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&sll), sizeof sll) < 0)
      throw LabError(std::string("bind packet socket to ") + ifname);
  }
  ~UdpCapture() { ::close(fd_); }
  UdpCapture(const UdpCapture&) = delete;
  UdpCapture& operator=(const UdpCapture&) = delete;

  std::vector<std::vector<std::uint8_t>> datagrams() {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> buf(70000);
    for (;;) {
      sockaddr_ll from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) break;
      if (from.sll_pkttype != PACKET_OUTGOING && n >= 28 && buf[9] == 17)
        out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// The probes a capture saw: none longer than `limit`, every payload byte
// zero; returns how many there were.
std::size_t check_probes(UdpCapture& capture, std::size_t limit) {
  std::size_t n = 0;
  for (const auto& d : capture.datagrams()) {
    const std::size_t total = static_cast<std::size_t>(d[2] << 8 | d[3]);
    EXPECT_LE(total, limit);
    EXPECT_EQ(total, d.size());
    EXPECT_TRUE(std::all_of(d.begin() + 28, d.end(), [](std::uint8_t b) { return b == 0; }))
        << "non-zero payload in a datagram of " << d.size() << " bytes";
    ++n;
  }
  return n;
}

// trelvix tracepath with these arguments, in `ns`.
RunResult tracepath(const Netns& ns, std::vector<std::string> args, RunOptions o = {}) {
  o.argv = {trelvix_bin(), "tracepath"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return run(ns, o);
}

std::string resume(const std::string& pmtu, int hops, int back) {
  return "     Resume: pmtu " + pmtu + " hops " + std::to_string(hops) + " back " + std::to_string(back) + " ";
}

// A RouterChain whose middle link (r1-r2) is narrower: 1400.
RouterChain narrow_chain(bool v6) { return RouterChain({.ipv6 = v6, .mtus = {1500, 1400, 1500}}); }

// --- both families --------------------------------------------------------------

// An unreachable hop's code and the mark its line ends with.
struct Mark {
  int code;
  const char* mark;
};

// What a trace meets over one family: the routers of a RouterChain, and the
// path the peer emulates behind a PeerLink.
struct Family {
  const char* name;
  bool v6;
  bool needs_raw_socket;               // IPv4 answers are read on a raw ICMP socket
  std::array<const char*, 2> routers;  // r1 and r2, as a trace from the host meets them
  std::array<const char*, 4> hops;     // the peer's emulated hops
  const char* far;                     // a destination behind them
  const char* length;                  // -l on the peer's path (an IPv6 link takes 1280 at least)
  int unreachable;                     // the type of destination unreachable
  std::vector<Mark> marks;             // its codes, with their marks
  int prohibited;                      // its code for administratively prohibited

  PeerLink link() const { return PeerLink(PeerLinkOptions{.ipv6 = v6}); }
  // The link's peer options with the first `n` emulated hops.
  PeerOptions path(const PeerLink& link, std::size_t n) const {
    PeerOptions po = link.peer_options();
    (v6 ? po.hops6 : po.hops).assign(hops.begin(), hops.begin() + static_cast<std::ptrdiff_t>(n));
    return po;
  }
  // Hop `hop` has no route onward and says so with `code`.
  void unreachable_at(PeerOptions& po, int hop, int code) const {
    (v6 ? po.hop6_unreach : po.hop_unreach) = {{hop, code}};
  }
  long probes(const PeerStats& s) const { return v6 ? s.udp6_datagrams : s.udp_datagrams; }
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

const Family kFamilies[] = {
    {.name = "Ipv4", .v6 = false, .needs_raw_socket = true,
     .routers = {"198.51.100.2", "198.51.100.6"},
     .hops = {"198.18.1.1", "198.18.1.2", "198.18.1.3", "198.18.1.4"}, .far = "198.18.9.9", .length = "1000",
     .unreachable = 3, .marks = {{1, " !H"}, {13, " !X"}}, .prohibited = 13},
    // Unreachable codes: 0 no route, 1 administratively prohibited, 2 beyond
    // the scope of the source, 3 address unreachable, 5 source address failed
    // policy, 6 reject route.
    {.name = "Ipv6", .v6 = true, .needs_raw_socket = false,
     .routers = {"2001:db8:1::2", "2001:db8:2::2"},
     .hops = {"2001:db8:ff::1", "2001:db8:ff::2", "2001:db8:ff::3", "2001:db8:ff::4"}, .far = "2001:db8:ff:5::5",
     .length = "1300",
     .unreachable = 1, .marks = {{0, " !N"}, {1, " !X"}, {2, " !S"}, {3, " !H"}, {5, " !X"}, {6, " !X"}},
     .prohibited = 1},
};

class TracepathFamilyE2e : public testing::TestWithParam<Family> {};

// Every hop of a real routed path, the destination, and the narrower link:
// the first probe is refused locally (1500), the second dies at r1 with
// fragmentation needed / packet too big (1400) and its TTL is asked again;
// the destination's port unreachable ends the trace. IPv6 needs no raw
// socket: there the same run goes unprivileged too.
TEST_P(TracepathFamilyE2e, KernelRouterChainWithNarrowLink) {
  const Family& f = GetParam();
  for (const bool unprivileged : {false, true}) {
    if (unprivileged && f.needs_raw_socket) continue;
    SCOPED_TRACE(unprivileged ? "unprivileged" : "root");
    RouterChain c = narrow_chain(f.v6);
    RunResult r = tracepath(c.host, {"-n", c.dest_ip}, {.unprivileged = unprivileged});
    ASSERT_TRUE(ended_with(r, 0));
    EXPECT_EQ(r.err, "") << r.describe();
    expect_lines(r, {
                        resume("1500", 1, 1),
                        hop_re(1, f.routers[0], " pmtu 1500"),
                        resume("1400", 2, 2),
                        hop_re(2, f.routers[1], " pmtu 1400"),
                        hop_re(3, c.dest_ip, " reached pmtu 1400"),
                        resume("1400", 3, 3),
                    });
  }
}

// Hop 2 has no route onward: the trace ends there with the code's mark, and
// no probe goes further. In JSON the hop names the message as it came; the
// others carry nulls.
TEST_P(TracepathFamilyE2e, UnreachableHopEndsTheTrace) {
  const Family& f = GetParam();
  for (const Mark& m : f.marks) {
    SCOPED_TRACE(m.code);
    PeerLink link = f.link();
    PeerOptions po = f.path(link, 3);
    f.unreachable_at(po, 2, m.code);
    Peer peer(link.far, po);
    RunResult r = tracepath(link.host, {"-n", "-l", f.length, f.far});
    ASSERT_TRUE(ended_with(r, 0));
    expect_lines(r, {hop_re(1, f.hops[0]), hop_re(2, f.hops[1], m.mark), resume(f.length, 2, 2)});
    EXPECT_EQ(f.probes(peer.stop()), 2) << peer.log();
  }

  PeerLink link = f.link();
  PeerOptions po = f.path(link, 2);
  f.unreachable_at(po, 2, f.prohibited);
  Peer peer(link.far, po);
  RunResult r = tracepath(link.host, {"-n", "-l", f.length, "--json", f.far});
  ASSERT_TRUE(ended_with(r, 0));
  auto events = trelvix::e2e::json_objects(r.out);
  ASSERT_EQ(events.size(), 4u) << r.describe();
  EXPECT_EQ(events[0].at("addresses"), json::array({f.far}));
  EXPECT_EQ(events[1].at("icmp_type"), nullptr);
  EXPECT_EQ(events[1].at("icmp_code"), nullptr);
  EXPECT_EQ(events[2].at("addr"), f.hops[1]);
  EXPECT_EQ(events[2].at("reached"), false);
  EXPECT_EQ(events[2].at("icmp_type"), f.unreachable);
  EXPECT_EQ(events[2].at("icmp_code"), f.prohibited);
  EXPECT_EQ(events[3], (json{{"type", "pmtu_discovered"}, {"pmtu", std::stoi(f.length)}, {"hops", 2}, {"back", 2}}));
}

// Hop 1 answers after its deadline, while hop 2 (silent) is being asked: the
// late answer is about the first probe and must not be taken for hop 2.
// Over IPv6 the counter in the payload tells the probes apart.
TEST_P(TracepathFamilyE2e, LateAnswerIsNotCreditedToTheNextHop) {
  const Family& f = GetParam();
  PeerLink link = f.link();
  PeerOptions po = f.path(link, 3);
  po.silent_hops = {2};
  po.udp.select = "0";
  po.udp.delay_ms = 1500;
  Peer peer(link.far, po);
  RunResult r = tracepath(link.host, {"-n", "-l", f.length, f.far});
  ASSERT_TRUE(ended_with(r, 0));
  expect_lines(r, {" 1:  no reply", " 2:  no reply", hop_re(3, f.hops[2]), hop_re(4, f.far, " reached"),
                   resume(f.length, 4, 4)});
  EXPECT_NE(peer.log().find("delay=1500ms"), std::string::npos) << peer.log();
}

// The peer emulates five hops behind the link: hop 2 silent, hop 3 forwards
// onto a 1400-byte link (fragmentation needed / packet too big for the probe
// of TTL 4, which is asked again smaller), and an unrelated error (port
// unreachable about a datagram of another port) precedes every answer.
TEST_P(TracepathFamilyE2e, EmulatedPathInJson) {
  const Family& f = GetParam();
  PeerLink link = f.link();
  PeerOptions po = f.path(link, 4);
  po.silent_hops = {2};
  po.hop_mtus = {{3, 1400}};
  po.udp.error_first = true;
  Peer peer(link.far, po);
  RunResult r = tracepath(link.host, {"-n", "--json", f.far});
  ASSERT_TRUE(ended_with(r, 0));
  std::vector<std::string> got;
  for (const auto& e : trelvix::e2e::json_objects(r.out)) {
    std::ostringstream os;
    os << e.at("type").get<std::string>();
    if (e.at("type") == "tracepath_hop") {
      os << " " << e.at("ttl") << " " << e.at("addr") << " " << e.at("pmtu") << " " << e.at("reached");
      EXPECT_EQ(e.at("rtt_us").is_null(), e.at("addr").is_null()) << e;
      EXPECT_TRUE(e.at("hostname").is_null()) << e;
      EXPECT_TRUE(e.at("asymm").is_null()) << e;
      EXPECT_TRUE(e.at("icmp_type").is_null() && e.at("icmp_code").is_null()) << e;
    } else if (e.at("type") == "pmtu_discovered") {
      os << " " << e.at("pmtu") << " " << e.at("hops") << " " << e.at("back");
    } else if (e.at("type") == "dns_resolved") {
      os << " " << e.at("hostname") << " " << e.at("addresses");
    }
    got.push_back(os.str());
  }
  const auto quoted = [](const char* text) { return json(text).dump(); };
  EXPECT_EQ(got, (std::vector<std::string>{
                     "dns_resolved " + quoted(f.far) + " [" + quoted(f.far) + "]",
                     "pmtu_discovered 1500 1 1",
                     "tracepath_hop 1 " + quoted(f.hops[0]) + " 1500 false",
                     "tracepath_hop 2 null 1500 false",
                     "tracepath_hop 3 " + quoted(f.hops[2]) + " 1500 false",
                     "pmtu_discovered 1400 4 4",
                     "tracepath_hop 4 " + quoted(f.hops[3]) + " 1400 false",
                     "tracepath_hop 5 " + quoted(f.far) + " 1400 true",
                     "pmtu_discovered 1400 5 5",
                 }))
      << r.describe() << peer.log();
  // One probe per TTL plus the one resend after the MTU step; the locally
  // refused first send never reaches the wire.
  EXPECT_EQ(f.probes(peer.stop()), 6) << peer.log();
}

INSTANTIATE_TEST_SUITE_P(Families, TracepathFamilyE2e, testing::ValuesIn(kFamilies),
                         [](const testing::TestParamInfo<Family>& i) { return std::string(i.param.name); });

// --- IPv4 -------------------------------------------------------------------------

// No probe outgrows -l or its buffer, and every payload byte on the wire is
// zero: over the narrower link (refused by r1, asked again smaller), and
// with a route MTU larger than the device's, where the route's MTU read back
// after the local refusal must not grow the probe; the size then steps down
// the plateaus until the device takes it.
TEST(TracepathE2e, ProbesStayWithinTheirLimit) {
  struct Case {
    const char* name;
    const char* length;
    bool narrow_device;
    std::vector<std::string> lines;
    std::size_t probes; // on the wire: the locally refused ones never are
  };
  const Case cases[] = {
      {"narrow middle link", "1450", false,
       {hop_re(1, "198.51.100.2"), resume("1400", 2, 2), hop_re(2, "198.51.100.6", " pmtu 1400"),
        hop_re(3, "198.51.100.10", " reached pmtu 1400"), resume("1400", 3, 3)},
       4},
      {"route MTU above the device's", "1200", true,
       {resume("1006", 1, 1), resume("508", 1, 1), hop_re(1, "198.51.100.2", " pmtu 508"),
        hop_re(2, "198.51.100.6", " pmtu 508"), hop_re(3, "198.51.100.10", " reached pmtu 508"), resume("508", 3, 3)},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterChain chain = narrow_chain(false);
    if (c.narrow_device) {
      set_mtu(chain.host, "h0", 1000);
      set_mtu(chain.r1, "r1a", 1000);
      chain.host.sh("ip route replace 198.51.100.0/24 via 198.51.100.2 mtu 1400");
    }
    // r1's end of the host's link sees every probe that left.
    UdpCapture capture(chain.r1, "r1a");
    RunResult r = tracepath(chain.host, {"-n", "-l", c.length, chain.dest_ip});
    ASSERT_TRUE(ended_with(r, 0));
    expect_lines(r, c.lines);
    EXPECT_EQ(check_probes(capture, std::stoul(c.length)), c.probes) << r.describe();
  }
}

// Hop 2 forwards onto a link narrower than the probe but its
// fragmentation-needed names no usable MTU: 0 as routers older than RFC 1191
// send, or more than the probe. The size steps down RFC 1191's plateaus, TTL
// 3 asked again each time, until a probe fits.
TEST(TracepathE2e, UselessNextHopMtuStepsDownThePlateaus) {
  struct Case {
    HopMtu mtu;
    const char* length;
    std::vector<const char*> steps;
  };
  const Case cases[] = {
      {{2, 1400, 0}, "1500", {"1492", "1006"}},
      {{2, 1000, 1600}, "1200", {"1006", "508"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(*c.mtu.reported));
    PeerLink link;
    PeerOptions po = link.peer_options();
    po.hops = {"198.18.1.1", "198.18.1.2", "198.18.1.3"};
    po.hop_mtus = {c.mtu};
    Peer peer(link.far, po);
    RunResult r = tracepath(link.host, {"-n", "-l", c.length, "198.18.9.9"});
    ASSERT_TRUE(ended_with(r, 0));
    const std::string last = c.steps.back();
    expect_lines(r, {hop_re(1, "198.18.1.1"), hop_re(2, "198.18.1.2"), resume(c.steps[0], 3, 3), resume(last, 3, 3),
                     hop_re(3, "198.18.1.3", " pmtu " + last), hop_re(4, "198.18.9.9", " reached pmtu " + last),
                     resume(last, 4, 4)});
    // One probe per TTL and the two smaller ones for TTL 3.
    EXPECT_EQ(peer.stop().udp_datagrams, 6) << peer.log();
  }
}

// Hop 2's time exceeded comes with a wrong checksum, which the kernel does
// not check for the raw reader: no hop is made of it. Followed by the true
// answer, hop 2 is there. (A raw ICMPv6 socket never gets such a message.)
TEST(TracepathE2e, AnswerWithBadChecksumIsNoHop) {
  for (bool also_real : {false, true}) {
    SCOPED_TRACE(also_real ? "then the true answer" : "alone");
    PeerLink link;
    PeerOptions po = link.peer_options();
    po.hops = {"198.18.1.1", "198.18.1.2", "198.18.1.3"};
    po.udp.select = "1";
    po.udp.bad_checksum = true;
    po.udp.also_real = also_real;
    Peer peer(link.far, po);
    RunResult r = tracepath(link.host, {"-n", "-l", "1000", "198.18.9.9"});
    ASSERT_TRUE(ended_with(r, 0)) << peer.log();
    expect_lines(r, {hop_re(1, "198.18.1.1"), also_real ? hop_re(2, "198.18.1.2") : " 2:  no reply",
                     hop_re(3, "198.18.1.3"), hop_re(4, "198.18.9.9", " reached"), resume("1000", 4, 4)});
    EXPECT_NE(peer.log().find("garbled"), std::string::npos) << peer.log();
  }
}

// tracepath -n -l 1000 <flags> 198.18.9.9 on the link, which must end with
// status 0.
RunResult short_trace(const PeerLink& link, std::vector<std::string> flags) {
  flags.insert(flags.begin(), {"-n", "-l", "1000"});
  flags.push_back("198.18.9.9");
  RunResult r = tracepath(link.host, flags);
  EXPECT_TRUE(ended_with(r, 0));
  return r;
}

// Answers come back over more hops than the probes went out (the peer sends
// them with TTL 60: five hops back from an initial 64), except hop 1's. -b
// shows the difference per hop (in text only when there is one) and the
// destination's way back in the closing line; without -b nothing changes.
TEST(TracepathE2e, BothDirections) {
  auto trace = [](std::vector<std::string> flags) {
    PeerLink link;
    PeerOptions po = link.peer_options();
    po.hops = {"198.18.1.1", "198.18.1.2"};
    po.udp.select = "1-9";
    po.udp.ttl = 60;
    Peer peer(link.far, po);
    return short_trace(link, flags);
  };
  expect_lines(trace({"-b"}), {hop_re(1, "198.18.1.1"), hop_re(2, "198.18.1.2", " asymm 3"),
                               hop_re(3, "198.18.9.9", " reached asymm 2"), resume("1000", 3, 5)});
  expect_lines(trace({}), {hop_re(1, "198.18.1.1"), hop_re(2, "198.18.1.2"), hop_re(3, "198.18.9.9", " reached"),
                           resume("1000", 3, 3)});

  RunResult r = trace({"-b", "--json"});
  auto events = trelvix::e2e::json_objects(r.out);
  std::vector<json> asymm;
  for (const auto& e : events)
    if (e.at("type") == "tracepath_hop") asymm.push_back(e.at("asymm"));
  EXPECT_EQ(asymm, (std::vector<json>{0, 3, 2})) << r.describe();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), json::parse(R"({"type":"pmtu_discovered","pmtu":1000,"hops":3,"back":5})"));
}

// -4 and -6 pick the family of a name that has both; the hop names come
// from the same hosts file, IPv6 ones as long as the column allows.
TEST(TracepathE2e, FamilyOfANameWithBoth) {
  PeerLink link({.ipv6 = true});
  PeerOptions po = link.peer_options();
  po.hops = {"198.18.1.1"};
  po.hops6 = {"2001:db8:ff::1"};
  Peer peer(link.far, po);
  const std::string hosts = "198.18.9.9 both.example\n2001:db8:ff:9::9 both.example\n"
                            "2001:db8:ff::1 a-rather-long-name-for-hop-one.example\n";
  struct Case {
    const char* flag;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"-4",
       {hop_re(1, "198.18.1.1 (198.18.1.1)"), hop_re(2, "both.example (198.18.9.9)", " reached"),
        resume("1000", 2, 2)}},
      {"-6",
       {hop_re(1, "a-rather-long-name-for-hop-one.example (2001:db8:ff::1)"),
        hop_re(2, "both.example (2001:db8:ff:9::9)", " reached"), resume("1000", 2, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    RunResult r = tracepath(link.host, {c.flag, "-l", "1000", "both.example"}, {.hosts = hosts});
    ASSERT_TRUE(ended_with(r, 0));
    expect_lines(r, c.want);
  }
  const PeerStats stats = peer.stop();
  EXPECT_EQ(stats.udp_datagrams, 2) << peer.log();
  EXPECT_EQ(stats.udp6_datagrams, 2) << peer.log();
}

// Output modes of one small path: the text columns, the indented and the
// line-per-object JSON, and --json-stream winning over --json.
TEST(TracepathE2e, OutputModes) {
  PeerLink link;
  PeerOptions po = link.peer_options();
  po.hops = {"198.18.1.1"};
  Peer peer(link.far, po);

  // Nothing learned: the closing MTU is the size sent.
  expect_lines(short_trace(link, {}), {hop_re(1, "198.18.1.1"), hop_re(2, "198.18.9.9", " reached"),
                                       resume("1000", 2, 2)});

  const std::vector<std::string> types{"dns_resolved", "tracepath_hop", "tracepath_hop", "pmtu_discovered"};
  for (const auto& flags : {std::vector<std::string>{"--json-stream"}, {"--json", "--json-stream"}}) {
    RunResult r = short_trace(link, flags);
    auto events = trelvix::e2e::json_lines(r.out);
    ASSERT_EQ(events.size(), types.size()) << r.describe();
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].at("type"), types[i]) << r.describe();
  }

  RunResult pretty = short_trace(link, {"--json"});
  auto events = trelvix::e2e::json_objects(pretty.out);
  ASSERT_EQ(events.size(), types.size()) << pretty.describe();
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].at("type"), types[i]);
  EXPECT_EQ(events[3], json::parse(R"({"type":"pmtu_discovered","pmtu":1000,"hops":2,"back":2})"));
  EXPECT_NE(pretty.out.find("{\n  \"type\": \"dns_resolved\",\n  \"hostname\": \"198.18.9.9\",\n"), std::string::npos)
      << pretty.describe();
}

// Names come from the run's own hosts file; -n leaves them out, and without
// it a hop with no name shows its address twice (numeric lookup result).
TEST(TracepathE2e, ReverseNamesAndNumeric) {
  PeerLink link;
  PeerOptions po = link.peer_options();
  po.hops = {"198.18.1.1", "198.18.1.2"};
  Peer peer(link.far, po);
  const std::string hosts = "198.18.1.1 hop-one.example\n198.18.9.9 far.example\n";
  struct Case {
    bool numeric;
    std::vector<std::string> want;
  };
  for (const auto& c : {Case{false,
                             {hop_re(1, "hop-one.example (198.18.1.1)"), hop_re(2, "198.18.1.2 (198.18.1.2)"),
                              hop_re(3, "far.example (198.18.9.9)", " reached"), resume("1000", 3, 3)}},
                        Case{true,
                             {hop_re(1, "198.18.1.1"), hop_re(2, "198.18.1.2"), hop_re(3, "198.18.9.9", " reached"),
                              resume("1000", 3, 3)}}}) {
    std::vector<std::string> args{"-l", "1000"};
    if (c.numeric) args.push_back("-n");
    args.push_back("far.example");
    RunResult r = tracepath(link.host, args, {.hosts = hosts});
    ASSERT_TRUE(ended_with(r, 0));
    expect_lines(r, c.want);
  }
}

// An interrupt during hop 2 (a silent hop, so it lasts the full second):
// that hop still completes, the closing event names TTL 2, status 0.
TEST(TracepathE2e, InterruptDuringAHop) {
  PeerLink link;
  PeerOptions po = link.peer_options();
  po.hops = {"198.18.1.1", "198.18.1.2", "198.18.1.3"};
  po.silent_hops = {2, 3};
  Peer peer(link.far, po);
  RunResult r = tracepath(link.host, {"-n", "-l", "1000", "198.18.9.9"}, {.sigint_on_stdout = " 1:  "});
  ASSERT_TRUE(ended_with(r, 0));
  EXPECT_EQ(r.err, "\n") << r.describe();
  expect_lines(r, {hop_re(1, "198.18.1.1"), " 2:  no reply", resume("1000", 2, 2)});
  EXPECT_EQ(peer.stop().udp_datagrams, 2) << peer.log();
}

// Runs that end before or without probing: no hops, an IPv6 literal under
// -4, an unknown name, no privilege for the raw socket (IPv4 only).
TEST(TracepathE2e, NoProbes) {
  PeerLink link;
  Peer peer(link.far, link.peer_options());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_prefix;
    bool unprivileged = false;
  };
  const Case cases[] = {
      {{"-m", "0", "198.18.9.9"}, 0, resume("65535", 1, 1) + "\n", ""},
      {{"-4", "2001:db8::1"}, 1, "", "Error: DNS resolution failed for 2001:db8::1: No IPv4 address found\n"},
      {{"nowhere.example"}, 1, "", "Error: "},
      // No route: the connect fails before any output.
      {{"203.0.113.9"}, 1, "", "Error: I/O error: Network is unreachable (os error 101)\n"},
      {{"198.18.9.9"}, 1, "", "Error: Permission denied: Cannot create raw ICMP socket. Need CAP_NET_RAW or root.\n",
       true},
  };
  for (const auto& c : cases) {
    RunResult r = tracepath(link.host, c.args, {.unprivileged = c.unprivileged, .hosts = "198.18.9.9 far.example\n"});
    ASSERT_TRUE(ended_with(r, c.status));
    EXPECT_EQ(r.out, c.out) << r.describe();
    EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << r.describe();
    if (c.err_prefix.empty()) {
      EXPECT_EQ(r.err, "") << r.describe();
    }
  }
  EXPECT_EQ(peer.stop().udp_datagrams, 0) << peer.log();
}

} // namespace
