// Self-tests of the scripted peer, seen from the probe's side of a PeerLink
// through plain sockets and the kernel.
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <ctime>
#include <functional>
#include <thread>

#include "lab.hpp"
#include "selftest_util.hpp"

using namespace trelvix::lab;
using namespace trelvix::lab::selftest;
using namespace std::chrono_literals;

namespace {

const uint32_t kHost = ip4(PeerLink::kHostIp);
const uint32_t kPeer = ip4(PeerLink::kPeerIp);

std::string mac_of(const Netns& ns, const std::string& ifname) {
  // "... link/ether xx:xx:xx:xx:xx:xx brd ..."
  std::string line = ns.sh("ip -o link show " + ifname);
  auto pos = line.find("link/ether ");
  if (pos == std::string::npos) throw LabError("no MAC in: " + line);
  // "link/ether " is 11 characters long and a MAC in text form 17. An interface without an
  // Ethernet address has already thrown above.
  return line.substr(pos + 11, 17);
}

// ---------------------------------------------------------------------------
// ARP, with an AF_PACKET datagram socket on the probe's side.

struct ArpSeen {
  // Stays 0 if the frame is too short to hold an opcode; 2 is a reply.
  int op;
  std::string sender_mac;  // from the ARP body
  std::string sender_ip;
  // Kept apart from sender_mac because a frame can claim one address in its ARP body and leave
  // from another; the tests check both.
  std::string frame_src;   // Ethernet source
  size_t length;           // ARP payload as delivered
  // Lets EXPECT_EQ compare whole lists of answers, order included; the stream operator below makes
  // a mismatch readable.
  bool operator==(const ArpSeen&) const = default;
};

std::ostream& operator<<(std::ostream& o, const ArpSeen& a) {
  return o << "{op " << a.op << " " << a.sender_ip << " is-at " << a.sender_mac << " src " << a.frame_src
           << " len " << a.length << "}";
}

// Reads six bytes from m, so the caller must have checked the length first. The buffer holds the
// 17 characters and the terminator.
std::string mac_text(const uint8_t* m) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

class ArpProbe {
public:
  // With SOCK_DGRAM the kernel removes the Ethernet header, so received data starts at the ARP
  // body; the frame's source address and packet type come through sockaddr_ll instead.
  explicit ArpProbe(const Netns& ns) : fd_(socket_in(ns, AF_PACKET, SOCK_DGRAM, htons(ETH_P_ARP))) {
    // Interface names are looked up in the calling thread's namespace. Having created the socket
    // inside ns is not enough, so the thread enters it for the lookup.
    ScopedNetns in(ns);
    ifindex_ = static_cast<int>(::if_nametoindex(PeerLink::kHostIf));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ARP);
    // Binding to the one interface keeps ARP traffic from any other interface out of the results.
    sll.sll_ifindex = ifindex_;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) throw LabError("bind AF_PACKET");
    std::string mac = mac_of(ns, PeerLink::kHostIf);
    std::sscanf(mac.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac_[0], &mac_[1], &mac_[2], &mac_[3], &mac_[4],
                &mac_[5]);
  }

  void ask(uint32_t target) {
    // The fixed part of an Ethernet/IPv4 request: hardware type 1, protocol 0x0800, address
    // lengths 6 and 4, opcode 1. The sender's MAC and address follow at 8 and 14, the target's
    // address at 24; the target's MAC at 18 is what is being asked for and stays zero.
    uint8_t req[28] = {0, 1, 8, 0, 6, 4, 0, 1};
    std::memcpy(req + 8, mac_, 6);
    // Writes the address in network order: the shifts 24, 16, 8 and 0 turn 0xC0000201 into 192, 0,
    // 2, 1.
    for (int i = 0; i < 4; ++i) req[14 + i] = static_cast<uint8_t>(kHost >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) req[24 + i] = static_cast<uint8_t>(target >> (24 - 8 * i));
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = ifindex_;
    to.sll_halen = 6;
    // The request is broadcast, as the peer's MAC is not known yet; the kernel builds the Ethernet
    // header from this address.
    std::memset(to.sll_addr, 0xff, 6);
    if (::sendto(fd_.get(), req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != sizeof req)
      throw LabError("send ARP request");
  }

  // A received frame: its packet type and its ARP payload as delivered.
  struct Frame {
    // The kernel's view of the frame's destination: PACKET_HOST if it was sent to this station,
    // PACKET_OTHERHOST if to another one.
    uint8_t pkttype = 0;
    std::vector<uint8_t> arp;
    std::string frame_src;
  };

  std::vector<Frame> collect_frames(size_t want) {
    // Supplies selftest::collect with one frame per call, or nothing once the deadline has passed.
    const auto recv_frame = [](int fd, Clock::time_point deadline) -> std::optional<Frame> {
      uint8_t buf[256];
      while (wait_readable(fd, deadline)) {
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Skips failed reads and frames sent by this side, then keeps waiting against the same
        // deadline, so skipped frames do not extend the wait.
        if (n < 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
        return Frame{from.sll_pkttype, std::vector<uint8_t>(buf, buf + n), mac_text(from.sll_addr)};
      }
      return std::nullopt;
    };
    return selftest::collect(fd_.get(), recv_frame, want, 5s, 200ms);
  }

  std::vector<ArpSeen> collect(size_t want) {
    std::vector<ArpSeen> seen;
    for (const Frame& f : collect_frames(want)) {
      const uint8_t* b = f.arp.data();
      const size_t n = f.arp.size();
      ArpSeen a{};
      a.length = n;
      a.frame_src = f.frame_src;
      // Each field is read only if the frame reaches that far: the opcode needs 8 bytes, the
      // sender's MAC and address 18. A reply cut to 20 bytes therefore still shows its sender, and
      // a shorter one leaves the fields at 0 or empty instead of reading past the end.
      if (n >= 8) a.op = b[6] << 8 | b[7];
      if (n >= 18) {
        a.sender_mac = mac_text(b + 8);
        a.sender_ip = ip4_text(uint32_t{b[14]} << 24 | uint32_t{b[15]} << 16 | uint32_t{b[16]} << 8 | b[17]);
      }
      seen.push_back(a);
    }
    return seen;
  }

  std::string mac() const { return mac_text(mac_); }

private:
  Fd fd_;
  int ifindex_ = 0;
  uint8_t mac_[6] = {};
};

TEST(LabPeerArp, AnswersWithItsMacAndMisbehavesOnRequest) {
  PeerLink link;
  const std::string pm = mac_of(link.far, PeerLink::kPeerIf);
  const std::string dup = "02:00:00:00:0d:01";
  PeerOptions o = link.peer_options();
  o.arp_dup_macs = {dup};
  o.arp_junk = "truncated,opcode,other-ip";
  // Ordinals count from 0, so "1" is the second request. The selection governs the junk; the
  // duplicate station answers both requests.
  o.arp.select = "1";  // the first request gets the plain answer
  Peer peer(link.far, o);
  ArpProbe probe(link.host);

  probe.ask(kPeer);
  // A station pads its reply to the Ethernet minimum: 46 bytes of payload.
  std::vector<ArpSeen> first = probe.collect(2);
  EXPECT_EQ(first, (std::vector<ArpSeen>{{2, pm, "192.0.2.2", pm, 46}, {2, dup, "192.0.2.2", dup, 46}}))
      << peer.log();

  probe.ask(kPeer);
  // Three junk replies in the order listed in arp_junk, then the true one, then the duplicate
  // station's. The junk shows, in turn, a body cut to 20 bytes, opcode 7 and the address
  // 192.0.2.3.
  std::vector<ArpSeen> second = probe.collect(5);
  EXPECT_EQ(second, (std::vector<ArpSeen>{{2, pm, "192.0.2.2", pm, 20},
                                          {7, pm, "192.0.2.2", pm, 46},
                                          {2, pm, "192.0.2.3", pm, 46},
                                          {2, pm, "192.0.2.2", pm, 46},
                                          {2, dup, "192.0.2.2", dup, 46}}))
      << peer.log();

  probe.ask(ip4("192.0.2.77"));  // not the peer's address: no answer
  // Collecting with a count of 0 still returns whatever arrives in the meantime, so an empty
  // result means silence.
  EXPECT_TRUE(probe.collect(0).empty()) << peer.log();
  PeerStats s = peer.stop();
  EXPECT_EQ(s.arp_requests, 2);
}

// Replies from the asked address that are meant for other hosts: to
// another address, to another hardware address, with hardware length 8, in
// a frame for another station; the real reply follows.
TEST(LabPeerArp, JunkMeantForOtherHosts) {
  PeerLink link;
  PeerOptions o = link.peer_options();
  o.arp_junk = "to-other-ip,to-other-mac,hlen,otherhost";
  Peer peer(link.far, o);
  ArpProbe probe(link.host);
  probe.ask(kPeer);
  // Four junk replies and the real one. Whole frames are needed here, as ArpSeen keeps neither the
  // target fields nor the packet type.
  const auto frames = probe.collect_frames(5);
  ASSERT_EQ(frames.size(), 5u) << peer.log();
  struct Expect {
    uint8_t pkttype;
    uint8_t hlen;
    std::string target_mac;
    std::string target_ip;
  };
  const std::string other_mac = "02:00:00:00:0e:01";
  const Expect expected[] = {
      {PACKET_HOST, 6, probe.mac(), "192.0.2.3"},
      {PACKET_HOST, 6, other_mac, "192.0.2.1"},
      {PACKET_HOST, 8, probe.mac(), "192.0.2.1"},
      {PACKET_OTHERHOST, 6, probe.mac(), "192.0.2.1"},
      {PACKET_HOST, 6, probe.mac(), "192.0.2.1"},  // the real reply
  };
  for (size_t i = 0; i < 5; ++i) {
    const auto& b = frames[i].arp;
    // Everything below indexes up to byte 27, so a short frame has to end the test here. The
    // offsets are 4 for the hardware length, 6 opcode, 14 sender address, 18 target MAC and 24
    // target address. The "hlen" reply changes only the length byte: its other fields stay where
    // 6-byte addresses put them.
    ASSERT_GE(b.size(), 28u) << i;
    EXPECT_EQ(b[6] << 8 | b[7], 2) << i;
    EXPECT_EQ(ip4_text(uint32_t{b[14]} << 24 | uint32_t{b[15]} << 16 | uint32_t{b[16]} << 8 | b[17]), "192.0.2.2") << i;
    EXPECT_EQ(frames[i].pkttype, expected[i].pkttype) << i;
    EXPECT_EQ(b[4], expected[i].hlen) << i;
    EXPECT_EQ(mac_text(b.data() + 18), expected[i].target_mac) << i;
    EXPECT_EQ(ip4_text(uint32_t{b[24]} << 24 | uint32_t{b[25]} << 16 | uint32_t{b[26]} << 8 | b[27]),
              expected[i].target_ip)
        << i;
  }
  EXPECT_EQ(peer.stop().arp_requests, 1);
}

TEST(LabPeerArp, SilenceDropAndDelayByOrdinal) {
  PeerLink link;
  PeerOptions o = link.peer_options();
  // Request 0 is dropped, 1 and 3 are answered normally, and 2 is answered after 400 ms from
  // 192.0.2.99. Delay and sender apply only to the selected ordinal, while drop has its own list.
  o.arp.drop = "0";
  o.arp.select = "2";
  o.arp.delay_ms = 400;
  o.arp.from = "192.0.2.99";
  Peer peer(link.far, o);
  ArpProbe probe(link.host);
  probe.ask(kPeer);
  EXPECT_TRUE(probe.collect(0).empty()) << "request 0 is dropped\n" << peer.log();
  // Request 2's (delayed) answer comes after request 3's.
  probe.ask(kPeer);
  auto one = probe.collect(1);
  ASSERT_EQ(one.size(), 1u) << peer.log();
  EXPECT_EQ(one[0].sender_ip, "192.0.2.2");
  probe.ask(kPeer);
  probe.ask(kPeer);
  // Requests 2 and 3 went out back to back, so the order seen here shows that a delayed answer
  // does not hold up later ones.
  auto two = probe.collect(2);
  ASSERT_EQ(two.size(), 2u) << peer.log();
  EXPECT_EQ(two[0].sender_ip, "192.0.2.2");
  EXPECT_EQ(two[1].sender_ip, "192.0.2.99");
}

TEST(LabPeerArp, KernelResolvesThePeer) {
  PeerLink link;
  Peer peer(link.far, link.peer_options());
  Fd udp = socket_in(link.host, AF_INET, SOCK_DGRAM, 0);
  // Nothing is expected back from this port; the datagram only makes the kernel resolve the
  // address.
  send_to(udp.get(), {1}, kPeer, 9);
  const std::string want = mac_of(link.far, PeerLink::kPeerIf);
  std::string neigh;
  // Waits up to 100 times 20 ms, plus the time the commands take, and stops as soon as the MAC
  // shows up. The check after the loop decides the result, so running out of tries fails there.
  for (int i = 0; i < 100 && neigh.find(want) == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    neigh = link.host.sh("ip neigh show 192.0.2.2 dev veth0");
  }
  EXPECT_NE(neigh.find("lladdr " + want), std::string::npos) << neigh << peer.log();
}

// ---------------------------------------------------------------------------
// ICMP echo through the peer, with a raw socket on the probe's side.

struct EchoCase {
  const char* name;
  // Shared by the IPv4 and the IPv6 suites, which assign it to the same echo option of the peer.
  Misbehave knobs;
  // What arrives for requests 0, 1, 2 (sent back to back), in order:
  // "r<seq>" a true reply; other tokens as checked in the test.
  std::vector<std::string> expect;
};

class LabPeerEcho : public testing::TestWithParam<EchoCase> {};

// Describes one received message in the vocabulary of EchoCase::expect.
std::string token(const Icmp& m, uint16_t id, const std::vector<uint8_t>& payload) {
  // The length is compared first, so std::equal never reads beyond a truncated message. The
  // payload begins after the 8-byte echo header.
  const bool body_ok = m.msg.size() == 8 + payload.size() && std::equal(payload.begin(), payload.end(), m.msg.begin() + 8);
  // The short form "r<seq>" is given only if all else is as it should be. The sequence number is
  // left unjudged, so a shifted one shows as "r7" and not as a fault of another kind.
  if (m.type() == 0 && m.id() == id && m.checksum_ok && body_ok && m.src == kPeer && m.ihl == 20 && m.ttl == 64)
    return "r" + std::to_string(m.seq());
  // 0xBEEF is the identifier that the peer's unrelated flood replies carry; the errors after it
  // are recognised by type and code alone.
  if (m.type() == 0 && m.id() == 0xBEEF) return "foreign-echo";
  if (m.type() == 3 && m.code() == 3) return "unreach";
  if (m.type() == 11) return "ttl";
  // Any other message is spelled out, with a suffix for each property that deviates. A reply to
  // 0x1234 whose only defect is its checksum becomes "type0/id4660/seq0/badsum".
  std::string t = "type" + std::to_string(m.type()) + "/id" + std::to_string(m.id()) + "/seq" + std::to_string(m.seq());
  if (!m.checksum_ok) t += "/badsum";
  if (m.msg.size() != 8 + payload.size()) t += "/len" + std::to_string(m.msg.size());
  if (m.src != kPeer) t += "/from" + ip4_text(m.src);
  if (m.ihl != 20) t += "/ihl" + std::to_string(m.ihl);
  if (m.ttl != 64) t += "/ttl" + std::to_string(m.ttl);
  return t;
}

TEST_P(LabPeerEcho, Answers) {
  const EchoCase& c = GetParam();
  PeerLink link;
  PeerOptions o = link.peer_options();
  o.echo = c.knobs;
  Peer peer(link.far, o);
  Fd raw = socket_in(link.host, AF_INET, SOCK_RAW, IPPROTO_ICMP);
  const uint16_t id = 0x1234;
  // An odd length makes the checksum code pad the last byte, a case that an even payload would
  // never reach.
  const std::vector<uint8_t> payload = {'l', 'a', 'b', 0, 1, 2, 3};  // odd length on purpose
  for (uint16_t seq = 0; seq < 3; ++seq) send_to(raw.get(), echo_request(id, seq, payload), kPeer);

  std::vector<std::string> got;
  for (const Icmp& m : collect_icmp(raw.get(), c.expect.size(), 5s)) got.push_back(token(m, id, payload));
  EXPECT_EQ(got, c.expect) << peer.log();
  // All three count even in the silent and dropping cases, so the requests did arrive and their
  // missing answers are the peer's doing.
  EXPECT_EQ(peer.stop().echo_requests, 3);
}

// Two copies on top of the answer give three times r1 in DupSelected. In ForeignId 0x1234 ^ 0xFFFF
// is 0xEDCB, or 60875; in WrongSeq 2 + 5 is 7. Four bytes of IP options lengthen the header from
// 20 to 24. A flood of 4 runs through foreign echo, unreachable and time exceeded, then starts
// again with a foreign echo, all before the true reply.
INSTANTIATE_TEST_SUITE_P(
    Knobs, LabPeerEcho,
    testing::Values(
        EchoCase{"Plain", {}, {"r0", "r1", "r2"}},
        EchoCase{"Silent", {.silent = true}, {}},
        EchoCase{"DropOrdinals", {.drop = "0,2"}, {"r1"}},
        EchoCase{"DupSelected", {.select = "1", .dup = 2}, {"r0", "r1", "r1", "r1", "r2"}},
        EchoCase{"DelayReorders", {.select = "0", .delay_ms = 300}, {"r1", "r2", "r0"}},
        EchoCase{"BadChecksumThenReal",
                 {.select = "0", .bad_checksum = true, .also_real = true},
                 {"type0/id4660/seq0/badsum", "r0", "r1", "r2"}},
        EchoCase{"ForeignId", {.select = "1", .id_xor = 0xFFFF}, {"r0", "type0/id60875/seq1", "r2"}},
        EchoCase{"WrongSeq", {.select = "2", .seq_offset = 5}, {"r0", "r1", "r7"}},
        EchoCase{"WrongType", {.select = "0", .type = 16}, {"type16/id4660/seq0", "r1", "r2"}},
        EchoCase{"OtherSource", {.select = "0", .from = "203.0.113.7"}, {"type0/id4660/seq0/from203.0.113.7", "r1", "r2"}},
        // Raw sockets never see ICMP shorter than 8 bytes: the kernel drops it.
        EchoCase{"Truncated", {.select = "0", .truncate = 8}, {"type0/id4660/seq0/len8", "r1", "r2"}},
        EchoCase{"IpOptionsAndTtl", {.select = "0", .ip_options = true, .ttl = 3}, {"type0/id4660/seq0/ihl24/ttl3", "r1", "r2"}},
        EchoCase{"ErrorFirst", {.select = "0", .error_first = true}, {"unreach", "r0", "r1", "r2"}},
        EchoCase{"Flood", {.select = "1", .flood = 4}, {"r0", "foreign-echo", "unreach", "ttl", "foreign-echo", "r1", "r2"}}),
    [](const testing::TestParamInfo<EchoCase>& i) { return std::string(i.param.name); });

TEST(LabPeerEchoPath, FarDestinationsAnswerFromThemselvesAcrossHops) {
  PeerLink link;
  PeerOptions o = link.peer_options();
  o.hops = {"198.18.0.1", "198.18.0.2"};
  Peer peer(link.far, o);
  Fd raw = socket_in(link.host, AF_INET, SOCK_RAW, IPPROTO_ICMP);
  // This address belongs to neither end of the link. The reply must still come from it, since the
  // peer stands in for the whole path behind the two hops.
  send_to(raw.get(), echo_request(7, 1, {1, 2, 3, 4}), ip4("198.18.9.9"));
  auto got = collect_icmp(raw.get(), 1, 5s);
  ASSERT_EQ(got.size(), 1u) << peer.log();
  EXPECT_EQ(got[0].type(), 0);
  EXPECT_EQ(got[0].src, ip4("198.18.9.9"));
  EXPECT_EQ(got[0].ttl, 62);  // two hops back
  EXPECT_TRUE(got[0].checksum_ok);

  // TTL 2 expires at the second hop.
  int ttl = 2;
  // The first hop lowers the TTL to 1 and the second to 0, so the error must come from the second
  // address in hops.
  ASSERT_EQ(::setsockopt(raw.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0);
  send_to(raw.get(), echo_request(7, 2, {1, 2, 3, 4}), ip4("198.18.9.9"));
  got = collect_icmp(raw.get(), 1, 5s);
  ASSERT_EQ(got.size(), 1u) << peer.log();
  EXPECT_EQ(got[0].type(), 11);
  EXPECT_EQ(got[0].src, ip4("198.18.0.2"));
}

// ---------------------------------------------------------------------------
// IPv6: neighbour discovery and ICMPv6 echo, seen through the host's kernel
// (a raw ICMPv6 socket only gets messages whose checksum is right).

std::string ndp_state(const Netns& ns, const std::string& addr) {
  return ns.sh("ip -6 neigh show " + addr + " dev " + PeerLink::kHostIf);
}

// Polls the host's neighbour table until `addr` is resolved to `mac`.
bool resolved(const Netns& ns, const std::string& addr, const std::string& mac, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    // An entry still being resolved, or one that failed, has no lladdr, so it cannot match by
    // accident.
    if (ndp_state(ns, addr).find("lladdr " + mac) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(LabPeerNdp, KernelResolvesItsAddressesAndOnlyThose) {
  PeerLink link({.ipv6 = true});
  const std::string pm = mac_of(link.far, PeerLink::kPeerIf);
  PeerOptions o = link.peer_options();
  // Added to the addresses that peer_options() already provides, so the peer answers for the
  // global and for the link-local one.
  o.ip6.push_back("fe80::2");
  o.udp.silent = true;  // the datagram below only makes the host solicit
  // Opened before the block because the proxy part at the end uses the same socket after the first
  // peer has gone.
  Fd raw = icmp6_socket(link.host);
  const unsigned scope = ifindex_in(link.host, PeerLink::kHostIf);
  {
    Peer peer(link.far, o);
    // The global address, then the link-local one (echo answered from it).
    Fd udp = socket_in(link.host, AF_INET6, SOCK_DGRAM, 0);
    send6_to(udp.get(), {1}, PeerLink::kPeerIp6, 9);
    EXPECT_TRUE(resolved(link.host, PeerLink::kPeerIp6, pm, 5s)) << ndp_state(link.host, PeerLink::kPeerIp6) << peer.log();
    send6_to(raw.get(), echo6_request(9, 1, {}), "fe80::2", 0, scope);
    auto got = collect_icmp6(raw.get(), 1, 5s);
    ASSERT_EQ(got.size(), 1u) << peer.log();
    EXPECT_EQ(got[0].type(), 129);
    EXPECT_EQ(got[0].src, "fe80::2");
    EXPECT_NE(ndp_state(link.host, "fe80::2").find("lladdr " + pm), std::string::npos) << peer.log();

    // Another address on the link is nobody's: solicited, never advertised.
    send6_to(raw.get(), echo6_request(9, 2, {}), "2001:db8::77");
    // There is no event to wait for, so silence is taken as proof after 1.5 seconds.
    EXPECT_TRUE(collect_icmp6(raw.get(), 0, 1500ms).empty()) << peer.log();
    EXPECT_EQ(ndp_state(link.host, "2001:db8::77").find("lladdr"), std::string::npos);
    PeerStats s = peer.stop();
    // Only a lower bound, as the kernel repeats solicitations that get no answer. The echo count
    // is exact: the request to 2001:db8::77 never left the host, because its address was not
    // resolved.
    EXPECT_GE(s.ndp_solicitations, 2);
    EXPECT_EQ(s.echo6_requests, 1);
    EXPECT_EQ(s.arp_requests, 0);
  }
  // As a proxy it answers for any target, and the far end answers from it.
  o.ndp_proxy = true;
  // Started only after the first peer has ended with its block, so that just one program answers
  // on the link.
  Peer proxy(link.far, o);
  send6_to(raw.get(), echo6_request(9, 3, {}), "2001:db8::78");
  auto got = collect_icmp6(raw.get(), 1, 5s);
  ASSERT_EQ(got.size(), 1u) << proxy.log();
  EXPECT_EQ(got[0].src, "2001:db8::78");
  EXPECT_NE(ndp_state(link.host, "2001:db8::78").find("lladdr " + pm), std::string::npos);
}

// An unanswered solicitation is sent again, and the second one resolves.
TEST(LabPeerNdp, DroppedSolicitationIsRetried) {
  PeerLink link({.ipv6 = true});
  PeerOptions o = link.peer_options();
  // Ignoring the first solicitation leaves it to the kernel's own retry timer, so the limit below
  // is generous.
  o.ndp.drop = "0";
  Peer peer(link.far, o);
  Fd udp = socket_in(link.host, AF_INET6, SOCK_DGRAM, 0);
  send6_to(udp.get(), {1}, PeerLink::kPeerIp6, 9);
  EXPECT_TRUE(resolved(link.host, PeerLink::kPeerIp6, mac_of(link.far, PeerLink::kPeerIf), 10s)) << peer.log();
  EXPECT_GE(peer.stop().ndp_solicitations, 2) << peer.log();
}

// The next neighbour advertisement on `fd` (a raw ICMPv6 socket), whatever
// it holds.
std::optional<IcmpMessage> recv_advert(int fd, Clock::time_point deadline) {
  std::vector<uint8_t> buf(2048);
  while (wait_readable(fd, deadline)) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Type 136 is a neighbour advertisement. The raw socket delivers other ICMPv6 messages as
    // well; they are skipped without extending the deadline.
    if (n < 1 || buf[0] != 136) continue;
    return IcmpMessage{std::vector<uint8_t>(buf.begin(), buf.begin() + n)};
  }
  return std::nullopt;
}

// Junk advertisements go out before the true one, and a further station
// advertises the same address from its own hardware address.
TEST(LabPeerNdp, JunkAdvertisementsAndASecondStation) {
  PeerLink link({.ipv6 = true});
  PeerOptions o = link.peer_options();
  o.mac = "02:00:00:00:0a:0b";
  o.ndp_junk = "other-target,truncated-option,no-lladdr";
  o.ndp_dup_macs = {"02:00:00:00:0d:01"};
  o.udp.silent = true;
  Fd raw = icmp6_socket(link.host);
  Peer peer(link.far, o);
  Fd udp = socket_in(link.host, AF_INET6, SOCK_DGRAM, 0);
  send6_to(udp.get(), {1}, PeerLink::kPeerIp6, 9);
  const auto got = collect(raw.get(), recv_advert, 5, 5s, 300ms);
  // More than five are allowed, since the kernel may solicit again and receive a further round of
  // answers. Only the first five are compared.
  ASSERT_GE(got.size(), 5u) << peer.log();
  // Target's last byte, length, and the link-layer address option's MAC.
  const auto summary = [](const IcmpMessage& m) {
    // An advertisement has 24 bytes up to the end of the target address. The option's type and
    // length follow at 24 and 25 and its MAC at 26, which makes 32 in all; anything shorter holds
    // no complete MAC and shows "-".
    const std::string mac = m.msg.size() >= 32 ? mac_text(&m.msg[26]) : "-";
    return std::to_string(m.msg[23]) + "/" + std::to_string(m.msg.size()) + "/" + mac;
  };
  // In order: another target (ending in 3), the option cut at 28 bytes, no option at all, the true
  // answer, and the second station with its own MAC.
  const std::vector<std::string> expected = {"3/32/02:00:00:00:0a:0b", "2/28/-", "2/24/-", "2/32/02:00:00:00:0a:0b",
                                             "2/32/02:00:00:00:0d:01"};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(summary(got[i]), expected[i]) << i << "\n" << peer.log();
}

class LabPeerEcho6 : public testing::TestWithParam<EchoCase> {};

// The counterpart of token() for ICMPv6. It has no "badsum", because the kernel discards such
// messages before a raw socket sees them, and the type numbers differ: 3 means time exceeded here
// but unreachable in IPv4.
std::string token6(const Icmp6& m, uint16_t id, const std::vector<uint8_t>& payload) {
  const bool body_ok = m.msg.size() == 8 + payload.size() && std::equal(payload.begin(), payload.end(), m.msg.begin() + 8);
  if (m.type() == 129 && m.id() == id && body_ok && m.src == PeerLink::kPeerIp6 && m.hop_limit == 64)
    return "r" + std::to_string(m.seq());
  if (m.type() == 129 && m.id() == 0xBEEF) return "foreign-echo";
  if (m.type() == 1 && m.code() == 4) return "unreach";
  if (m.type() == 3) return "ttl";
  std::string t = "type" + std::to_string(m.type()) + "/id" + std::to_string(m.id()) + "/seq" + std::to_string(m.seq());
  if (m.msg.size() != 8 + payload.size()) t += "/len" + std::to_string(m.msg.size());
  if (m.src != PeerLink::kPeerIp6) t += "/from" + m.src;
  if (m.hop_limit != 64) t += "/hl" + std::to_string(m.hop_limit);
  return t;
}

TEST_P(LabPeerEcho6, Answers) {
  const EchoCase& c = GetParam();
  PeerLink link({.ipv6 = true});
  PeerOptions o = link.peer_options();
  o.echo = c.knobs;
  Peer peer(link.far, o);
  Fd raw = icmp6_socket(link.host);
  const uint16_t id = 0x1234;
  const std::vector<uint8_t> payload = {'l', 'a', 'b', 0, 1, 2, 3};
  for (uint16_t seq = 0; seq < 3; ++seq) send6_to(raw.get(), echo6_request(id, seq, payload), PeerLink::kPeerIp6);

  std::vector<std::string> got;
  for (const Icmp6& m : collect_icmp6(raw.get(), c.expect.size(), 5s)) got.push_back(token6(m, id, payload));
  EXPECT_EQ(got, c.expect) << peer.log();
  PeerStats s = peer.stop();
  EXPECT_EQ(s.echo6_requests, 3);
  // The two families are counted apart, so no IPv4 echo may show up in a run that uses IPv6 only.
  EXPECT_EQ(s.echo_requests, 0);
}

// In DupDelayed the delay holds back both copies, so r0 comes twice at the end. ForeignIdWrongSeq
// combines two changes: 0x1234 ^ 0xFFFF is 60875 and 1 + 5 is 6. A full reply has 15 bytes, 8 of
// header and 7 of payload, so cutting it to 10 leaves the header and two bytes.
INSTANTIATE_TEST_SUITE_P(
    Knobs, LabPeerEcho6,
    testing::Values(
        EchoCase{"Plain", {}, {"r0", "r1", "r2"}},
        EchoCase{"DropOrdinals", {.drop = "0,2"}, {"r1"}},
        EchoCase{"DupDelayed", {.select = "0", .delay_ms = 300, .dup = 1}, {"r1", "r2", "r0", "r0"}},
        // The kernel drops the corrupted copy; the true one follows.
        EchoCase{"BadChecksumThenReal", {.select = "1", .bad_checksum = true, .also_real = true}, {"r0", "r1", "r2"}},
        EchoCase{"ForeignIdWrongSeq", {.select = "1", .id_xor = 0xFFFF, .seq_offset = 5}, {"r0", "type129/id60875/seq6", "r2"}},
        EchoCase{"OtherSourceThenReal",
                 {.select = "0", .from6 = "2001:db8:ff::99", .also_real = true},
                 {"type129/id4660/seq0/from2001:db8:ff::99", "r0", "r1", "r2"}},
        EchoCase{"TruncatedOtherType", {.select = "2", .type = 200, .truncate = 10}, {"r0", "r1", "type200/id4660/seq2/len10"}},
        EchoCase{"HopLimit", {.select = "0", .ttl = 3}, {"type129/id4660/seq0/hl3", "r1", "r2"}},
        EchoCase{"ErrorFirst", {.select = "0", .error_first = true}, {"unreach", "r0", "r1", "r2"}},
        EchoCase{"Flood", {.select = "1", .flood = 4}, {"r0", "foreign-echo", "unreach", "ttl", "foreign-echo", "r1", "r2"}}),
    [](const testing::TestParamInfo<EchoCase>& i) { return std::string(i.param.name); });

TEST(LabPeerEcho6Path, FarDestinationsAnswerFromThemselvesAcrossHops) {
  PeerLink link({.ipv6 = true});
  PeerOptions o = link.peer_options();
  o.hops6 = {"2001:db8:ff::1", "2001:db8:ff::2"};
  Peer peer(link.far, o);
  Fd raw = icmp6_socket(link.host);
  send6_to(raw.get(), echo6_request(7, 1, {1, 2, 3, 4}), "2001:db8:ff:9::9");
  auto got = collect_icmp6(raw.get(), 1, 5s);
  ASSERT_EQ(got.size(), 1u) << peer.log();
  EXPECT_EQ(got[0].type(), 129);
  EXPECT_EQ(got[0].src, "2001:db8:ff:9::9");
  EXPECT_EQ(got[0].hop_limit, 62);  // two hops back

  // Hop limit 2 expires at the second hop, which quotes the whole request.
  int hops = 2;
  ASSERT_EQ(::setsockopt(raw.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops), 0);
  send6_to(raw.get(), echo6_request(7, 2, {1, 2, 3, 4}), "2001:db8:ff:9::9");
  got = collect_icmp6(raw.get(), 1, 5s);
  ASSERT_EQ(got.size(), 1u) << peer.log();
  EXPECT_EQ(got[0].type(), 3);
  EXPECT_EQ(got[0].src, "2001:db8:ff::2");
  // 8 bytes of ICMPv6 header, 40 of the quoted IPv6 header and 12 of the quoted echo: its own
  // 8-byte header and 4 bytes of payload.
  ASSERT_EQ(got[0].msg.size(), 8u + 40 + 12);
  EXPECT_EQ(got[0].msg[8 + 40], 128);  // the quoted echo request
  // The sequence number is at offset 6 of the quoted echo. The value 2 ties the error to the
  // second request and not to the first.
  EXPECT_EQ(rd16(got[0].msg, 8 + 40 + 6), 2);
}

// ---------------------------------------------------------------------------
// ICMP timestamps

uint32_t now_ms_since_midnight() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // ICMP timestamps count milliseconds since midnight UTC. The largest value is 86,399,999, so the
  // conversion to 32 bits loses nothing.
  return static_cast<uint32_t>((ts.tv_sec % 86400) * 1000 + ts.tv_nsec / 1'000'000);
}

// a - b folded into (-day/2, day/2].
long wrap_diff(uint32_t a, uint32_t b) {
  // Both values become signed before the subtraction, as an unsigned difference could not go below
  // zero. If a is 1000 just after midnight and b is 86,399,000 just before, d is -86,398,000 and
  // the fold makes it 2000, the two seconds that really passed.
  long d = static_cast<long>(a) - static_cast<long>(b);
  if (d > 43'200'000) d -= 86'400'000;
  if (d <= -43'200'000) d += 86'400'000;
  return d;
}

class LabPeerTimestamp : public testing::TestWithParam<std::pair<long, long>> {};

TEST_P(LabPeerTimestamp, StampsCarryOffsetAndTurnaround) {
  const auto [offset, turnaround] = GetParam();
  PeerLink link;
  PeerOptions o = link.peer_options();
  o.ts_offset_ms = offset;
  o.ts_turnaround_ms = turnaround;
  Peer peer(link.far, o);
  Fd raw = socket_in(link.host, AF_INET, SOCK_RAW, IPPROTO_ICMP);

  const uint32_t originate = now_ms_since_midnight();
  // A timestamp request has 20 bytes: type 13, the identifier in bytes 4 and 5, the sequence
  // number in 6 and 7, and the originate stamp from 8. The receive and transmit stamps after it
  // are left zero for the peer to fill in.
  std::vector<uint8_t> req(20, 0);
  req[0] = 13;
  req[5] = 0x42;
  req[7] = 9;
  for (int i = 0; i < 4; ++i) req[8 + i] = static_cast<uint8_t>(originate >> (24 - 8 * i));
  // Computed while the checksum field is still zero, as the sum covers that field too; only then
  // is it stored, high byte first.
  uint16_t c = sum16(req.data(), req.size());
  req[2] = static_cast<uint8_t>(c >> 8);
  req[3] = static_cast<uint8_t>(c);
  send_to(raw.get(), req, kPeer);

  auto got = collect_icmp(raw.get(), 1, 5s);
  ASSERT_EQ(got.size(), 1u) << peer.log();
  const Icmp& r = got[0];
  ASSERT_EQ(r.msg.size(), 20u);
  EXPECT_EQ(r.type(), 14);
  EXPECT_TRUE(r.checksum_ok);
  EXPECT_EQ(r.id(), 0x42);
  EXPECT_EQ(r.seq(), 9);
  EXPECT_EQ(rd32(r.msg, 8), originate);
  // The receive stamp is the peer's clock: ours plus the offset, give or take
  // the moments between the two clock readings (generous: a loaded machine).
  EXPECT_NEAR(wrap_diff(rd32(r.msg, 12), originate), offset, 1000) << peer.log();
  // Exact, unlike the check above: both stamps come from the peer, so no second clock reading
  // enters the difference.
  EXPECT_EQ(wrap_diff(rd32(r.msg, 16), rd32(r.msg, 12)), turnaround);
}

// The last offset lies close to half a day. With the tolerance of 1000 it reaches at most
// 43,001,000, still below the 43,200,000 at which wrap_diff would fold it to a negative number.
INSTANTIATE_TEST_SUITE_P(Clocks, LabPeerTimestamp,
                         testing::Values(std::pair{0L, 0L}, std::pair{5000L, 7L}, std::pair{-30000L, 250L},
                                         std::pair{43'000'000L, 3L}));

// ---------------------------------------------------------------------------
// The emulated path, seen by a UDP socket with IP_RECVERR / IPV6_RECVERR (as
// the kernel reports it) and a raw socket (the message as sent).

struct PathRow {
  int ttl;  // or hop limit
  // Bytes of UDP payload. The packet on the wire is 28 bytes longer with IPv4 and 48 with IPv6.
  size_t len;
  ErrAnswer want;  // errnum 0: nothing arrives
};

struct PathCase {
  const char* name;
  bool v6;
  // Called after the hop list has been set and before the peer starts, so it can refer to hops by
  // number, counting from 1.
  std::function<void(PeerOptions&)> setup;  // on top of three hops
  std::vector<PathRow> rows;
};

class LabPeerPath : public testing::TestWithParam<PathCase> {};

constexpr const char* kDest4 = "198.18.5.5";
constexpr const char* kDest6 = "2001:db8:ff:5::5";

TEST_P(LabPeerPath, Answers) {
  const PathCase& c = GetParam();
  PeerLink link({.ipv6 = c.v6});
  PeerOptions o = link.peer_options();
  if (c.v6) {
    o.hops6 = {"2001:db8:ff::1", "2001:db8:ff::2", "2001:db8:ff::3"};
  } else {
    o.hops = {"198.18.0.1", "198.18.0.2", "198.18.0.3"};
  }
  c.setup(o);
  Peer peer(link.far, o);
  // Connected, so that the kernel matches incoming ICMP errors to this socket by the datagram they
  // quote. The same socket serves all rows, one after another.
  Fd udp = connected_udp(link.host, c.v6 ? kDest6 : kDest4, 33434);
  for (const PathRow& r : c.rows) {
    SCOPED_TRACE("ttl " + std::to_string(r.ttl) + " len " + std::to_string(r.len));
    ErrAnswer a = udp_probe(udp.get(), r.ttl, r.len, 400ms);
    EXPECT_EQ(a.errnum, r.want.errnum) << peer.log();
    EXPECT_EQ(a.offender, r.want.offender);
    EXPECT_EQ(a.type, r.want.type);
    EXPECT_EQ(a.code, r.want.code);
    // The MTU for EMSGSIZE rows, 0 in the others.
    EXPECT_EQ(a.info, r.want.info);
  }
  PeerStats s = peer.stop();
  // Silent rows count as well: their datagram reached the peer, which chose not to answer. A lost
  // or repeated probe would show up here.
  EXPECT_EQ(c.v6 ? s.udp6_datagrams : s.udp_datagrams, static_cast<long>(c.rows.size())) << peer.log();
}

// The expected result when no error comes back. The remaining fields are compared too, so an empty
// answer must leave them at their defaults.
const ErrAnswer kNothing{};

// A hop checks the TTL before its MTU, so a datagram must be sent one hop further to meet the
// limit: at TTL 3 it expires at hop 3, at TTL 4 it is refused there. 1252 + 28 and 1232 + 48 both
// make 1280 and just fit. The optional third value of hop_mtus is the MTU that the error reports,
// by default the limit itself: {2, 1000, 0} reports 0, and {1, 0, 9000} refuses every size and
// reports 9000.
INSTANTIATE_TEST_SUITE_P(
    Hops, LabPeerPath,
    testing::Values(
        PathCase{"SilenceMtuAndTheDestination",
                 false,
                 [](PeerOptions& o) {
                   o.silent_hops = {2};
                   o.hop_mtus = {{3, 1280}};
                 },
                 {{1, 64, {EHOSTUNREACH, "198.18.0.1", 11, 0, 0}},
                  {2, 64, kNothing},  // silent hop
                  {3, 64, {EHOSTUNREACH, "198.18.0.3", 11, 0, 0}},
                  {3, 1400, {EHOSTUNREACH, "198.18.0.3", 11, 0, 0}},  // TTL is checked before the MTU
                  {4, 1400, {EMSGSIZE, "198.18.0.3", 3, 4, 1280}},
                  {4, 1252, {ECONNREFUSED, kDest4, 3, 3, 0}},  // 1280 bytes: fits
                  {9, 64, {ECONNREFUSED, kDest4, 3, 3, 0}}}},
        PathCase{"SilenceMtuAndTheDestination6",
                 true,
                 [](PeerOptions& o) {
                   o.silent_hops = {2};
                   o.hop_mtus = {{3, 1280}};
                 },
                 {{1, 64, {EHOSTUNREACH, "2001:db8:ff::1", 3, 0, 0}},
                  {2, 64, kNothing},
                  {3, 64, {EHOSTUNREACH, "2001:db8:ff::3", 3, 0, 0}},
                  {3, 1400, {EHOSTUNREACH, "2001:db8:ff::3", 3, 0, 0}},
                  {4, 1400, {EMSGSIZE, "2001:db8:ff::3", 2, 0, 1280}},
                  {4, 1232, {ECONNREFUSED, kDest6, 1, 4, 0}},  // 1280 bytes with the headers: fits
                  {9, 64, {ECONNREFUSED, kDest6, 1, 4, 0}}}},
        // Hop 2 has no route onward: unreachable instead of time exceeded or forwarding.
        PathCase{"HopUnreachable",
                 false,
                 [](PeerOptions& o) { o.hop_unreach = {{2, 13}}; },
                 {{1, 64, {EHOSTUNREACH, "198.18.0.1", 11, 0, 0}},
                  {2, 64, {EHOSTUNREACH, "198.18.0.2", 3, 13, 0}},
                  {9, 64, {EHOSTUNREACH, "198.18.0.2", 3, 13, 0}}}},
        PathCase{"HopUnreachable6",
                 true,
                 [](PeerOptions& o) { o.hop6_unreach = {{2, 1}}; },
                 {{1, 64, {EHOSTUNREACH, "2001:db8:ff::1", 3, 0, 0}},
                  {2, 64, {EACCES, "2001:db8:ff::2", 1, 1, 0}},
                  {9, 64, {EACCES, "2001:db8:ff::2", 1, 1, 0}}}},
        // An old router refuses big datagrams without saying the MTU.
        PathCase{"MtuZero",
                 false,
                 [](PeerOptions& o) { o.hop_mtus = {{2, 1000, 0}}; },
                 {{2, 1200, {EHOSTUNREACH, "198.18.0.2", 11, 0, 0}},
                  {5, 1200, {EMSGSIZE, "198.18.0.2", 3, 4, 0}},
                  {5, 900, {ECONNREFUSED, kDest4, 3, 3, 0}}}},
        PathCase{"MtuZero6",
                 true,
                 [](PeerOptions& o) { o.hop_mtus = {{2, 1280, 0}}; },
                 {{2, 1300, {EHOSTUNREACH, "2001:db8:ff::2", 3, 0, 0}},
                  {5, 1300, {EMSGSIZE, "2001:db8:ff::2", 2, 0, 0}},
                  {5, 1000, {ECONNREFUSED, kDest6, 1, 4, 0}}}},
        // A hop refusing every datagram, with an MTU larger than the probe.
        PathCase{"MtuForcedAndLarger",
                 false,
                 [](PeerOptions& o) { o.hop_mtus = {{1, 0, 9000}}; },
                 {{1, 64, {EHOSTUNREACH, "198.18.0.1", 11, 0, 0}},
                  {5, 64, {EMSGSIZE, "198.18.0.1", 3, 4, 9000}}}},
        PathCase{"MtuForcedAndLarger6",
                 true,
                 [](PeerOptions& o) { o.hop_mtus = {{1, 0, 9000}}; },
                 {{1, 64, {EHOSTUNREACH, "2001:db8:ff::1", 3, 0, 0}},
                  {5, 64, {EMSGSIZE, "2001:db8:ff::1", 2, 0, 9000}}}}),
    [](const testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

// A delayed answer from hop 1 arrives after the prober gave up on it and
// after hop 2 stayed silent, as a tracer meets it.
class LabPeerLateAnswer : public testing::TestWithParam<bool> {};

TEST_P(LabPeerLateAnswer, ArrivesAfterTheNextHopsSilence) {
  const bool v6 = GetParam();
  PeerLink link({.ipv6 = v6});
  PeerOptions o = link.peer_options();
  o.hops = {"198.18.0.1", "198.18.0.2"};
  o.hops6 = {"2001:db8:ff::1", "2001:db8:ff::2"};
  o.silent_hops = {2};
  // Only the first datagram's answer is held back. The two probes wait about 800 ms together, so
  // the answer, due after 1500 ms, falls within the wait of recv_error below.
  o.udp.select = "0";
  o.udp.delay_ms = 1500;
  Peer peer(link.far, o);
  Fd udp = connected_udp(link.host, v6 ? kDest6 : kDest4, 33434);
  EXPECT_EQ(udp_probe(udp.get(), 1, 64, 400ms).errnum, 0) << peer.log();
  EXPECT_EQ(udp_probe(udp.get(), 2, 64, 400ms).errnum, 0) << peer.log();
  ErrAnswer late = recv_error(udp.get(), Clock::now() + 5s);
  EXPECT_EQ(late.errnum, EHOSTUNREACH) << peer.log();
  EXPECT_EQ(late.offender, v6 ? "2001:db8:ff::1" : "198.18.0.1");
  // Nothing else may follow: hop 2 stays silent for good, and the late answer comes only once.
  EXPECT_EQ(recv_error(udp.get(), Clock::now() + 300ms).errnum, 0) << peer.log();
}

INSTANTIATE_TEST_SUITE_P(Families, LabPeerLateAnswer, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Ipv6" : "Ipv4"; });

// The kernel picked the port when the socket was connected. The tests need it to recognise their
// own datagram in the quote inside an error; sockaddr_storage has room for either family.
uint16_t local_port(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

TEST(LabPeerPathQuotes, Ipv4ErrorsQuoteTheHeaderAndEightBytesAndMisbehave) {
  PeerLink link;
  PeerOptions o = link.peer_options();
  o.hops = {"198.18.0.1"};
  o.dest_unreach_code = 1;
  // Only the second datagram is treated this way, so the first shows a normal error on the same
  // path.
  o.udp.select = "1";
  o.udp.error_first = true;
  // An error has no identifier of its own to garble; the change is applied to the quoted source
  // port instead.
  o.udp.id_xor = 0x0100;
  o.udp.ttl = 9;
  o.udp.also_real = true;
  Peer peer(link.far, o);
  Fd raw = socket_in(link.host, AF_INET, SOCK_RAW, IPPROTO_ICMP);
  Fd udp = connected_udp(link.host, kDest4, 33434);
  const uint16_t sport = local_port(udp.get());
  // The quote starts after 8 bytes of ICMP header, and the UDP header after another 20 of IPv4;
  // its first field is the source port.
  auto quoted_sport = [](const Icmp& m) { return rd16(m.msg, 8 + 20); };

  // Request 0, built by hand (identification 0x4242, don't fragment, TTL 1):
  // time exceeded quoting the header as it arrived and 8 bytes of payload.
  {
    Fd hand = socket_in(link.host, AF_INET, SOCK_RAW, IPPROTO_RAW);
    // Total length 32 is 20 bytes of IP header, 8 of UDP and 4 of payload. The header checksum
    // stays zero because the kernel fills it in on such a socket. The two addresses, added by the
    // loop, complete the 20 bytes.
    std::vector<uint8_t> d = {0x45, 0, 0, 32, 0x42, 0x42, 0x40, 0, 1, 17, 0, 0};
    for (uint32_t a : {kHost, ip4(kDest4)}) {
      for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(a >> (24 - 8 * i)));
    }
    // 0x9c40 is 40000 and 0x829a is 33434. The UDP length is 12, and a UDP checksum of 0 means
    // "none", which IPv4 allows.
    d.insert(d.end(), {0x9c, 0x40, 0x82, 0x9a, 0, 12, 0, 0, 'a', 'b', 'c', 'd'});  // 40000 -> 33434
    send_to(hand.get(), d, ip4(kDest4));
  }
  auto got = collect_icmp(raw.get(), 1, 5s);
  ASSERT_EQ(got.size(), 1u) << peer.log();
  EXPECT_EQ(got[0].type(), 11);
  EXPECT_TRUE(got[0].checksum_ok);
  ASSERT_EQ(got[0].msg.size(), 8u + 20 + 8);
  const std::vector<uint8_t> quoted_header(got[0].msg.begin() + 8, got[0].msg.begin() + 28);
  EXPECT_EQ(rd16(quoted_header, 4), 0x4242);  // identification
  EXPECT_EQ(rd16(quoted_header, 6), 0x4000);  // don't fragment
  EXPECT_EQ(quoted_header[8], 1);             // TTL as it arrived
  EXPECT_EQ(quoted_header[9], 17);
  // Summing a header together with its own checksum gives 0 if it is intact, so no field of the
  // quote was altered without the checksum following.
  EXPECT_EQ(sum16(quoted_header.data(), quoted_header.size()), 0);
  EXPECT_EQ(rd32(quoted_header, 16), ip4(kDest4));
  EXPECT_EQ(quoted_sport(got[0]), 40000);
  EXPECT_EQ(rd16(got[0].msg, 8 + 22), 33434);
  EXPECT_EQ(got[0].ttl, 64);

  // Request 1, at the destination: an unrelated error for another port,
  // the garbled answer (foreign port, TTL 9), then the true one with code 1.
  udp_probe(udp.get(), 5, 100, 400ms);
  // The socket's own error queue is not used here: the raw socket sees the same messages with
  // header and quote, in the order they were sent.
  got = collect_icmp(raw.get(), 3, 5s);
  ASSERT_EQ(got.size(), 3u) << peer.log();
  EXPECT_EQ(got[0].type(), 3);
  EXPECT_EQ(got[0].code(), 3);
  EXPECT_NE(quoted_sport(got[0]), sport);
  EXPECT_EQ(got[1].code(), 1);
  // Flipping one bit yields a port that is certainly not the probe's, yet can still be traced back
  // to it.
  EXPECT_EQ(quoted_sport(got[1]), sport ^ 0x0100);
  EXPECT_EQ(got[1].ttl, 9);
  EXPECT_EQ(got[2].code(), 1);
  EXPECT_EQ(quoted_sport(got[2]), sport);
  EXPECT_EQ(got[2].src, ip4(kDest4));
  EXPECT_EQ(got[2].ttl, 63);  // one hop back
}

TEST(LabPeerPathQuotes, Ipv6ErrorsQuoteAsMuchAsFitsAndMisbehave) {
  PeerLink link({.ipv6 = true});
  PeerOptions o = link.peer_options();
  o.hops6 = {"2001:db8:ff::1"};
  o.dest6_unreach_code = 3;
  o.udp.select = "1";
  o.udp.error_first = true;
  o.udp.ttl = 9;
  Peer peer(link.far, o);
  Fd raw = icmp6_socket(link.host);
  Fd udp = connected_udp(link.host, kDest6, 33434);
  // Taken once, as the port stays the same for both datagrams.
  const uint16_t sport = local_port(udp.get());
  auto quoted_sport = [](const Icmp6& m) { return rd16(m.msg, 8 + 40); };

  // Request 0, 1400 bytes with hop limit 1: the quote fills the error up to
  // the minimum MTU, 1280 - 40 - 8 = 1232 bytes.
  udp_probe(udp.get(), 1, 1400, 400ms);
  auto got = collect_icmp6(raw.get(), 1, 5s);
  ASSERT_EQ(got.size(), 1u) << peer.log();
  EXPECT_EQ(got[0].type(), 3);
  EXPECT_EQ(got[0].src, "2001:db8:ff::1");
  EXPECT_EQ(got[0].hop_limit, 64);
  ASSERT_EQ(got[0].msg.size(), 8u + 1232);
  EXPECT_EQ(got[0].msg[8] >> 4, 6);
  // 1400 bytes of payload and 8 of UDP header. The quoted header keeps this length although only
  // 1232 bytes follow, so a reader must not trust it as the size of the quote.
  EXPECT_EQ(rd16(got[0].msg, 8 + 4), 1408);  // quoted payload length, as sent
  EXPECT_EQ(got[0].msg[8 + 6], 17);
  EXPECT_EQ(got[0].msg[8 + 7], 1);  // hop limit as it arrived
  EXPECT_EQ(quoted_sport(got[0]), sport);
  EXPECT_EQ(rd16(got[0].msg, 8 + 42), 33434);

  // Request 1, at the destination: an unrelated error for another port, then
  // address unreachable (code 3) with hop limit 9, quoting all 148 bytes.
  udp_probe(udp.get(), 5, 100, 400ms);
  // With one hop on the path, a limit of 5 reaches the destination, so the selected answer is an
  // unreachable error and not time exceeded.
  got = collect_icmp6(raw.get(), 2, 5s);
  ASSERT_EQ(got.size(), 2u) << peer.log();
  EXPECT_EQ(got[0].type(), 1);
  EXPECT_EQ(got[0].code(), 4);
  EXPECT_NE(quoted_sport(got[0]), sport);
  EXPECT_EQ(got[1].type(), 1);
  EXPECT_EQ(got[1].code(), 3);
  EXPECT_EQ(got[1].src, kDest6);
  EXPECT_EQ(got[1].hop_limit, 9);
  // 156 bytes: below the minimum MTU nothing is cut off.
  EXPECT_EQ(got[1].msg.size(), 8u + 40 + 8 + 100);
  EXPECT_EQ(quoted_sport(got[1]), sport);
}

// ---------------------------------------------------------------------------
// The peer program itself

TEST(LabPeerProgram, ScriptFileLifetimeAndBadOptions) {
  PeerLink link;
  // A script holds one option per line without the leading dashes; the text includes a comment and
  // an empty line to show that both are skipped.
  std::string script = detail::temp_file("tvx-script-", "# one dup, one shifted sequence\necho-dup 1\n\necho-seq-offset 3\n");
  PeerOptions o = link.peer_options();
  o.extra = {"--script", script};
  {
    Peer peer(link.far, o);
    Fd raw = socket_in(link.host, AF_INET, SOCK_RAW, IPPROTO_ICMP);
    send_to(raw.get(), echo_request(1, 10, {}), kPeer);
    auto got = collect_icmp(raw.get(), 2, 5s);
    ASSERT_EQ(got.size(), 2u) << peer.log();
    // 10 + 3 is 13, and the duplicate brings the same message a second time, so both lines of the
    // script took effect.
    EXPECT_EQ(got[0].seq(), 13);
    EXPECT_EQ(got[1].seq(), 13);
  }
  ::unlink(script.c_str());

  // It ends by itself after its lifetime, reporting its counters.
  PeerOptions brief = link.peer_options();
  brief.lifetime_s = 1;
  // Started through run() and not as a Peer, so that the exit status and the complete output can
  // be examined.
  std::vector<std::string> argv = {peer_bin()};
  for (auto& a : brief.args()) argv.push_back(a);
  RunResult r = run(link.far, {.argv = argv, .time_limit = 20s});
  EXPECT_FALSE(r.timed_out) << r.describe();
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(r.out.starts_with("ready ")) << r.describe();
  EXPECT_NE(r.out.find("stats arp=0 echo=0"), std::string::npos) << r.describe();

  // Each is added to arguments that have just worked, so the refusal can only come from the
  // addition: a count that is no number, an unknown option, too few or too many fields, an address
  // of the wrong family, a multicast address and hop number 0. Status 2 without "ready" means that
  // the peer refused before it began to serve.
  for (auto bad : {std::vector<std::string>{"--echo-dup", "x"}, {"--no-such-option"}, {"--hop-mtu", "1"},
                   {"--hop-mtu", "1:1280:0:5"}, {"--hop6", "198.18.0.1"}, {"--ip6", "ff02::1"},
                   {"--hop-unreach", "0:1"}}) {
    std::vector<std::string> a = argv;
    a.insert(a.end(), bad.begin(), bad.end());
    RunResult b = run(link.far, {.argv = a, .time_limit = 20s});
    EXPECT_EQ(b.status, 2) << b.describe();
    EXPECT_EQ(b.out.find("ready"), std::string::npos) << b.describe();
  }
}

class LabPeerBackgroundFlood : public testing::TestWithParam<bool> {};

TEST_P(LabPeerBackgroundFlood, ReachesTheLastRequester) {
  const bool v6 = GetParam();
  PeerLink link({.ipv6 = v6});
  PeerOptions o = link.peer_options();
  o.flood_pps = 200;
  Peer peer(link.far, o);
  Fd raw = v6 ? icmp6_socket(link.host) : socket_in(link.host, AF_INET, SOCK_RAW, IPPROTO_ICMP);
  // The flood needs a target, and the peer takes the sender of the last request; without this one
  // echo nothing would arrive.
  if (v6) {
    send6_to(raw.get(), echo6_request(5, 0, {}), PeerLink::kPeerIp6);
  } else {
    send_to(raw.get(), echo_request(5, 0, {}), kPeer);
  }
  int unrelated = 0;
  const auto deadline = Clock::now() + 5s;
  // Counts everything except the answer to the test's own echo, identifier 5. At 200 packets a
  // second five take about 25 ms, so the deadline matters only if the flood never starts. The
  // receive calls share that deadline, which keeps a silent peer from holding the loop longer.
  while (unrelated < 5 && Clock::now() < deadline) {
    if (v6) {
      auto m = recv_icmp6(raw.get(), deadline);
      if (m && !(m->type() == 129 && m->id() == 5)) ++unrelated;
    } else {
      auto m = recv_icmp(raw.get(), deadline);
      if (m && !(m->type() == 0 && m->id() == 5)) ++unrelated;
    }
  }
  EXPECT_EQ(unrelated, 5) << peer.log();
}

INSTANTIATE_TEST_SUITE_P(Families, LabPeerBackgroundFlood, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Ipv6" : "Ipv4"; });

}  // namespace
