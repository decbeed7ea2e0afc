// trelvix_lab_peer: a scripted far end for network tests.
//
// It owns an IPv4 address and/or IPv6 addresses on a veth end that has none
// configured (and IPv6 off), so the kernel on its side never answers; it
// reads every frame of the link on an AF_PACKET socket and answers by itself:
//   - ARP requests for its IPv4 address, from its MAC (and further MACs);
//   - neighbour solicitations for its IPv6 addresses (and its hops'), with a
//     solicited advertisement carrying its link-layer address;
//   - every IPv4 or IPv6 datagram sent to its MAC, whatever the destination
//     address, runs through an emulated path of routers (--hop / --hop6): a
//     datagram with TTL (hop limit) k <= hops expires at hop k (time
//     exceeded, from hop k's address); a hop may have no route onward
//     (--hop-unreach) or refuse big datagrams (--hop-mtu). Past the last hop
//     ICMP echo (v4 and v6) and timestamp requests get their replies and UDP
//     gets destination unreachable, all from the datagram's destination;
//   - every answer goes through its kind's misbehaviour knobs (Knobs); the
//     echo and udp knobs serve both families, and an ordinal counts the
//     requests of its kind in both.
// Answers are queued with their due time, so delays keep their order. It
// sends only on its own link and exits after --lifetime seconds or on
// SIGTERM/SIGINT, printing its counters.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <functional>
#include <queue>

#include "options.hpp"
#include "wire.hpp"

namespace trelvix::lab::peer {
namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// An unrelated datagram's ports and address, for the errors and floods that
// must not match anything the prober sent.
constexpr uint32_t kUnrelatedDst = 0xCB0071FE;                                          // 203.0.113.254
constexpr Ip6 kUnrelatedDst6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0xfe};  // 2001:db8:ff:ffff::fe
constexpr Ip6 kAllNodes = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// An ICMPv6 error may not exceed the minimum MTU: 40 bytes of IPv6 header
// and 8 of ICMPv6 leave 1232 for the quote.
constexpr size_t kQuote6 = kIpv6MinMtu - kIpv6HeaderLen - 8;

struct Pending {
  Clock::time_point due;
  uint64_t order;
  Bytes frame;
  bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

struct Counters {
  long arp = 0, echo = 0, ts = 0, udp = 0, other = 0, sent = 0, ndp = 0, echo6 = 0, udp6 = 0;
};

// How one answer goes out: the frame around an ICMP message whose checksum
// is still to be filled in, sent from the true source or from the knob's
// address (use_from); and the messages a prober must ignore (error-first,
// flood), unfinished too.
struct Reply {
  std::function<Bytes(bool use_from, uint8_t ttl, bool ip_options, Bytes icmp, bool corrupt)> frame;
  std::function<Bytes(int i)> unrelated;
  std::string src_text, from_text;
  bool has_from = false;
};

// Where a datagram's trip through the emulated routers ends.
struct Verdict {
  enum What { kSilent, kTimeExceeded, kUnreachable, kTooBig, kArrived } what = kArrived;
  int hop = 0;  // 1-based; hops + 1 = the destination
  uint8_t code = 0;
  uint32_t mtu = 0;
};

// Who asked last, target of the background flood.
struct Requester {
  Mac mac{};
  bool v6 = false;
  uint32_t ip = 0;
  Ip6 ip6{};
  Ip6 our6{};  // the address it talked to, source of flooded ICMPv6
};

// The emulated path is written once (handle_ip and the templates it uses)
// over what differs between the families, one line a difference: header
// fields, protocol and type numbers, what a router quotes, the checksum
// (ICMPv6's covers a pseudo-header), each family's settings and counters.
struct Message {
  uint8_t type, code;
};

template <bool V6>
struct Family {
  using Addr = std::conditional_t<V6, Ip6, uint32_t>;
  using View = std::conditional_t<V6, Ipv6View, Ipv4View>;
  static constexpr bool kV6 = V6;
  static constexpr uint16_t kEther = V6 ? kEtherIpv6 : kEtherIpv4;
  static constexpr uint8_t kIcmp = V6 ? kProtoIcmp6 : kProtoIcmp;
  static constexpr uint8_t kEchoRequest = V6 ? 128 : 8, kEchoReply = V6 ? 129 : 0;
  static constexpr uint8_t kUnreachable = V6 ? 1 : 3;  // destination unreachable, of any code
  static constexpr Message kPortUnreachable = V6 ? Message{1, 4} : Message{3, 3};
  static constexpr Message kTimeExceeded = V6 ? Message{3, 0} : Message{11, 0};
  // Packet too big carries the MTU in its whole word, fragmentation needed
  // in the low 16 bits: the same for the MTUs the options take (< 65536).
  static constexpr Message kTooBig = V6 ? Message{2, 0} : Message{3, 4};
  static constexpr bool kTimestamps = !V6;  // ICMPv6 has no timestamp message
  // Where the unrelated datagrams of error-first and floods went.
  static constexpr Addr kUnrelated = [] {
    if constexpr (V6) return kUnrelatedDst6;
    else return kUnrelatedDst;
  }();
  // Names in the log.
  static constexpr const char* kEcho = V6 ? "echo6" : "echo";
  static constexpr const char* kUdp = V6 ? "udp6" : "udp";
  static constexpr const char* kHopLimit = V6 ? "hlim" : "ttl";
  static constexpr const char* kNextHeader = V6 ? "ipv6 next header" : "ipv4 proto";

  // The received datagram. IPv6 routers never fragment: every datagram
  // counts as don't-fragment.
  static std::span<const uint8_t> upper(const View& ip) {
    if constexpr (V6) return ip.upper;
    else return ip.payload;
  }
  static size_t upper_offset(const View& ip) {
    if constexpr (V6) return ip.upper_offset;
    else return ip.header.size();
  }
  static uint8_t hop_limit(const View& ip) {
    if constexpr (V6) return ip.hop_limit;
    else return ip.ttl;
  }
  static size_t length(const View& ip) {
    if constexpr (V6) return ip.datagram.size();
    else return ip.total_length;
  }
  static bool dont_fragment(const View& ip) {
    if constexpr (V6) return true;
    else return ip.dont_fragment;
  }

  // What a router quotes of it in an error: IPv4 routers the header as it
  // arrived (identification intact) and 8 bytes of payload; IPv6 ones as
  // much as keeps the error within the minimum MTU (RFC 4443 2.4).
  static Bytes quote(const View& ip, uint8_t ttl) {
    if constexpr (V6) return quote_datagram6(ip, ttl, kQuote6);
    else return quote_datagram(ip, ttl, 8);
  }

  // Building datagrams; only IPv4 has header options and an identification.
  static Bytes datagram(const Addr& src, const Addr& dst, uint8_t ttl, uint8_t protocol,
                        std::span<const uint8_t> payload, bool options = false, uint16_t id = 0) {
    if constexpr (V6) return build_ipv6(src, dst, ttl, protocol, payload);
    else return build_ipv4({.src = src, .dst = dst, .ttl = ttl, .protocol = protocol, .options = options, .id = id},
                           payload);
  }
  static void finish(Bytes& icmp, const Addr& src, const Addr& dst, bool corrupt) {
    if constexpr (V6) finish_icmp6(icmp, src, dst, corrupt);
    else finish_icmp(icmp, corrupt);
  }
  static std::string text(const Addr& a) {
    if constexpr (V6) return ip6_text(a);
    else return ip_text(a);
  }

  // The family's settings and counters.
  static const std::optional<Addr>& from(const Knobs& k) {
    if constexpr (V6) return k.from6;
    else return k.from;
  }
  static const std::vector<Addr>& hops(const Config& c) {
    if constexpr (V6) return c.hops6;
    else return c.hops;
  }
  static const std::vector<std::pair<int, uint8_t>>& unreach(const Config& c) {
    return V6 ? c.hop6_unreach : c.hop_unreach;
  }
  static uint8_t dest_code(const Config& c) { return V6 ? c.dest6_code : c.dest_code; }
  static long& echoes(Counters& n) { return V6 ? n.echo6 : n.echo; }
  static long& datagrams(Counters& n) { return V6 ? n.udp6 : n.udp; }
  static Requester requester(const Mac& mac, const View& ip) {
    if constexpr (V6) return {mac, true, 0, ip.src, ip.dst};
    else return {mac, false, ip.src, {}, {}};
  }
};

using Ipv4 = Family<false>;
using Ipv6 = Family<true>;

template <class F>
using Addr = typename F::Addr;

class Peer {
public:
  Peer(Config cfg, int fd, int ifindex, Mac mac, sigset_t wait_mask)
      : cfg_(std::move(cfg)), fd_(fd), ifindex_(ifindex), mac_(mac), wait_mask_(wait_mask) {}

  int run();

private:
  void handle(std::span<const uint8_t> frame);
  void handle_arp(const Mac& from, std::span<const uint8_t> payload);
  void handle_ipv4(const Mac& from, std::span<const uint8_t> packet);
  void handle_ipv6(const Mac& from, bool multicast, std::span<const uint8_t> packet);
  template <class F>
  void handle_ip(const Mac& from, const typename F::View& ip);
  void handle_ns(const Mac& from, const Ipv6View& ip);
  Verdict walk(int hops, int ttl, size_t length, bool df, const std::vector<std::pair<int, uint8_t>>& unreach) const;
  void answer(const Knobs& k, uint64_t ordinal, const Reply& r, uint8_t ttl,
              const std::function<Bytes(const Knobs*)>& make_icmp);
  template <class F>
  Reply reply(const Knobs& k, const Mac& to, const Addr<F>& src, const Addr<F>& dst, const typename F::View* req);
  template <class F>
  Bytes unrelated(int i, const typename F::View* req, const Addr<F>& our);
  template <class F>
  Bytes ip_frame(const Mac& to, const Addr<F>& src, const Addr<F>& dst, uint8_t ttl, bool options, const Bytes& icmp);
  template <class F>
  void flood(const Mac& to, const Addr<F>& our, const Addr<F>& them);
  void schedule(int delay_ms, Bytes frame);
  void send_due();
  void flood_tick();
  void log(const char* dir, const std::string& what);
  double now_s() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  Config cfg_;
  int fd_;
  int ifindex_;
  Mac mac_;
  sigset_t wait_mask_;
  Counters n_;
  uint64_t echo_ordinal_ = 0;  // both families
  uint64_t udp_ordinal_ = 0;
  uint16_t ip_id_ = 1;
  uint64_t order_ = 0;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue_;
  Clock::time_point start_ = Clock::now();
  std::optional<Requester> last_requester_;
  int flood_seq_ = 0;
};

void Peer::log(const char* dir, const std::string& what) {
  std::fprintf(stderr, "%8.3f %s %s\n", now_s(), dir, what.c_str());
}

void Peer::schedule(int delay_ms, Bytes frame) {
  queue_.push({Clock::now() + std::chrono::milliseconds(delay_ms), order_++, std::move(frame)});
}

void Peer::send_due() {
  auto now = Clock::now();
  while (!queue_.empty() && queue_.top().due <= now) {
    const Bytes& f = queue_.top().frame;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = ifindex_;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, f.data(), 6);
    if (::sendto(fd_, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      log("!!", std::string("send failed: ") + std::strerror(errno));
    } else {
      ++n_.sent;
    }
    queue_.pop();
  }
}

// An ICMP or ICMPv6 message in an IP datagram of its family, in a frame
// from the peer. Only IPv4 datagrams carry an identification.
template <class F>
Bytes Peer::ip_frame(const Mac& to, const Addr<F>& src, const Addr<F>& dst, uint8_t ttl, bool options,
                     const Bytes& icmp) {
  const uint16_t id = F::kV6 ? 0 : ip_id_++;
  return ethernet(to, mac_, F::kEther, F::datagram(src, dst, ttl, F::kIcmp, icmp, options, id));
}

// Cycles through messages a prober must ignore: an echo reply nobody asked
// for, and port unreachable / time exceeded about a UDP datagram it never
// sent (the addresses of `req` when given, but another source port;
// otherwise from `our` to the family's unrelated destination). Checksum not
// set.
template <class F>
Bytes Peer::unrelated(int i, const typename F::View* req, const Addr<F>& our) {
  uint16_t sport = 9, dport = 9;
  if (req && req->protocol == kProtoUdp && F::upper(*req).size() >= 4) {
    sport = static_cast<uint16_t>(be16(F::upper(*req), 0) ^ 0x8000);
    dport = be16(F::upper(*req), 2);
  }
  Bytes udp;
  append16(udp, sport);
  append16(udp, dport);
  append16(udp, 8);
  append16(udp, 0);
  const Bytes quoted_udp = F::datagram(req ? req->src : our, req ? req->dst : F::kUnrelated, 64, kProtoUdp, udp);
  switch (i % 3) {
    case 0:
      return icmp_message(F::kEchoReply, 0, (0xBEEFu << 16) | static_cast<uint16_t>(i), Bytes(16, 0xA5));
    case 1:
      return icmp_message(F::kPortUnreachable.type, F::kPortUnreachable.code, 0, quoted_udp);
    default:
      return icmp_message(F::kTimeExceeded.type, F::kTimeExceeded.code, 0, quoted_udp);
  }
}

template <class F>
Reply Peer::reply(const Knobs& k, const Mac& to, const Addr<F>& src, const Addr<F>& dst,
                  const typename F::View* req) {
  Reply r;
  const Addr<F> from = F::from(k).value_or(src);
  r.has_from = F::from(k).has_value();
  r.src_text = F::text(src);
  r.from_text = F::text(from);
  r.frame = [this, to, src, from, dst](bool use_from, uint8_t ttl, bool options, Bytes icmp, bool corrupt) {
    const Addr<F>& s = use_from ? from : src;
    F::finish(icmp, s, dst, corrupt);
    return ip_frame<F>(to, s, dst, ttl, options, icmp);
  };
  r.unrelated = [this, req, src](int i) { return unrelated<F>(i, req, src); };
  return r;
}

void Peer::answer(const Knobs& k, uint64_t ordinal, const Reply& r, uint8_t ttl,
                  const std::function<Bytes(const Knobs*)>& make_icmp) {
  if (k.silent || k.drop.contains(ordinal)) {
    log("--", "silent for #" + std::to_string(ordinal));
    return;
  }
  const bool active = k.select.empty() || k.select.contains(ordinal);
  if (!active) {
    schedule(0, r.frame(false, ttl, false, make_icmp(nullptr), false));
    log("tx", "answer #" + std::to_string(ordinal) + " from " + r.src_text);
    return;
  }
  if (k.error_first) schedule(k.delay_ms, r.frame(true, ttl, false, r.unrelated(1), false));
  for (int i = 0; i < k.flood; ++i) schedule(k.delay_ms, r.frame(true, ttl, false, r.unrelated(i), false));
  Bytes main = r.frame(true, k.ttl.value_or(ttl), k.ip_options, make_icmp(&k), k.bad_checksum);
  for (int i = 0; i <= k.dup; ++i) schedule(k.delay_ms, main);
  const bool garbled = k.garbles();
  if (k.also_real && (garbled || r.has_from)) schedule(k.delay_ms, r.frame(false, ttl, false, make_icmp(nullptr), false));
  log("tx", "answer #" + std::to_string(ordinal) + " from " + r.from_text + (garbled ? " garbled" : "") +
                (k.ttl ? " ttl=" + std::to_string(*k.ttl) : "") + (k.dup ? " dup=" + std::to_string(k.dup) : "") +
                (k.delay_ms ? " delay=" + std::to_string(k.delay_ms) + "ms" : ""));
}

void Peer::handle(std::span<const uint8_t> frame) {
  if (frame.size() < kEthLen) {
    ++n_.other;
    return;
  }
  Mac dst, src;
  std::memcpy(dst.data(), frame.data(), 6);
  std::memcpy(src.data(), frame.data() + 6, 6);
  if (src == mac_) return;
  const uint16_t type = be16(frame, 12);
  auto payload = frame.subspan(kEthLen);
  const bool to_us =
      dst == mac_ || std::find(cfg_.arp_dup_macs.begin(), cfg_.arp_dup_macs.end(), dst) != cfg_.arp_dup_macs.end();
  const bool ipv6_multicast = dst[0] == 0x33 && dst[1] == 0x33;
  if (type == kEtherArp) {
    handle_arp(src, payload);
  } else if (type == kEtherIpv4 && to_us) {
    handle_ipv4(src, payload);
  } else if (type == kEtherIpv6 && (to_us || ipv6_multicast)) {
    handle_ipv6(src, ipv6_multicast, payload);
  } else {
    ++n_.other;
  }
}

void Peer::handle_arp(const Mac& from, std::span<const uint8_t> payload) {
  auto req = parse_arp(payload);
  if (!req || req->op != 1 || req->htype != 1 || req->ptype != kEtherIpv4 || req->hlen != 6 ||
      req->plen != 4 || cfg_.ip == 0 || req->target_ip != cfg_.ip) {
    ++n_.other;
    return;
  }
  const uint64_t ordinal = static_cast<uint64_t>(n_.arp++);
  log("rx", "arp who-has " + ip_text(req->target_ip) + " tell " + ip_text(req->sender_ip) + " (" +
                mac_text(from) + ") #" + std::to_string(ordinal));
  last_requester_ = Requester{from, false, req->sender_ip, {}, {}};
  const Knobs& k = cfg_.arp;
  if (k.silent || k.drop.contains(ordinal)) {
    log("--", "silent for #" + std::to_string(ordinal));
    return;
  }
  const bool active = k.select.empty() || k.select.contains(ordinal);
  const int delay = active ? k.delay_ms : 0;

  // `edit` changes the reply's fields, `to` its Ethernet destination.
  auto reply_from = [&](const Mac& mac, uint32_t sender_ip, uint16_t op, std::optional<size_t> cut,
                        const std::function<void(Arp&)>& edit = {}, std::optional<Mac> to = std::nullopt) {
    Arp a;
    a.op = op;
    a.sender_mac = mac;
    a.sender_ip = sender_ip;
    a.target_mac = req->sender_mac;
    a.target_ip = req->sender_ip;
    if (edit) edit(a);
    Bytes body = build_arp(a);
    if (cut) {
      body.resize(std::min(*cut, body.size()));
    } else {
      body.resize(46, 0);  // Ethernet minimum frame, as real stations pad
    }
    return ethernet(to.value_or(from), mac, kEtherArp, body);
  };
  const uint32_t other_ip = cfg_.ip ^ 1;
  const Mac other_mac{0x02, 0x00, 0x00, 0x00, 0x0e, 0x01};

  if (active) {
    for (const auto& j : cfg_.arp_junk) {
      if (j == "truncated") schedule(delay, reply_from(mac_, cfg_.ip, 2, 20));
      else if (j == "opcode") schedule(delay, reply_from(mac_, cfg_.ip, 7, std::nullopt));
      else if (j == "other-ip") schedule(delay, reply_from(mac_, other_ip, 2, std::nullopt));
      // Correct replies from the asked address, but meant for another host.
      else if (j == "to-other-ip")
        schedule(delay, reply_from(mac_, cfg_.ip, 2, std::nullopt, [&](Arp& a) { a.target_ip = other_ip; }));
      else if (j == "to-other-mac")
        schedule(delay, reply_from(mac_, cfg_.ip, 2, std::nullopt, [&](Arp& a) { a.target_mac = other_mac; }));
      else if (j == "otherhost") schedule(delay, reply_from(mac_, cfg_.ip, 2, std::nullopt, {}, other_mac));
      else if (j == "hlen") schedule(delay, reply_from(mac_, cfg_.ip, 2, std::nullopt, [](Arp& a) { a.hlen = 8; }));
      else if (j == "request") {
        Arp a;
        a.op = 1;
        a.sender_mac = mac_;
        a.sender_ip = other_ip;
        a.target_ip = cfg_.ip;
        Bytes body = build_arp(a);
        body.resize(46, 0);
        schedule(delay, ethernet(Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, mac_, kEtherArp, body));
      }
    }
    for (int i = 0; i < k.flood; ++i)
      schedule(delay, reply_from(mac_, cfg_.ip ^ static_cast<uint32_t>(2 + i % 200), 2, std::nullopt));
  }
  const uint32_t sender_ip = active && k.from ? *k.from : cfg_.ip;
  const std::optional<size_t> cut = active ? k.truncate : std::nullopt;
  Bytes main = reply_from(mac_, sender_ip, 2, cut);
  const int copies = active ? k.dup : 0;
  for (int i = 0; i <= copies; ++i) schedule(delay, main);
  if (active && k.also_real && (k.from || k.truncate)) schedule(delay, reply_from(mac_, cfg_.ip, 2, std::nullopt));
  for (const auto& dup_mac : cfg_.arp_dup_macs) schedule(delay, reply_from(dup_mac, cfg_.ip, 2, std::nullopt));
  log("tx", "arp reply " + ip_text(sender_ip) + " is-at " + mac_text(mac_) +
                (cfg_.arp_dup_macs.empty() ? "" : " +" + std::to_string(cfg_.arp_dup_macs.size()) + " dup mac") +
                (delay ? " delay=" + std::to_string(delay) + "ms" : ""));
}

uint32_t ms_since_midnight(long offset_ms) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  constexpr long long kDay = 86'400'000;
  long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000 + offset_ms;
  return static_cast<uint32_t>(((ms % kDay) + kDay) % kDay);
}

// The emulated routers, in order. At each hop, as a router checks: no route
// onward (unreachable, whatever the TTL), then the TTL, then the MTU.
Verdict Peer::walk(int hops, int ttl, size_t length, bool df,
                   const std::vector<std::pair<int, uint8_t>>& unreach) const {
  for (int h = 1; h <= hops; ++h) {
    const bool silent = std::find(cfg_.silent_hops.begin(), cfg_.silent_hops.end(), h) != cfg_.silent_hops.end();
    auto stop = [&](Verdict v) {
      v.hop = h;
      if (silent) v.what = Verdict::kSilent;
      return v;
    };
    for (auto [m, code] : unreach) {
      if (m == h) return stop({Verdict::kUnreachable, 0, code, 0});
    }
    if (ttl == h) return stop({Verdict::kTimeExceeded});
    for (const HopMtu& m : cfg_.hop_mtus) {
      if (m.hop == h && df && (m.mtu == 0 || length > m.mtu)) return stop({Verdict::kTooBig, 0, 0, m.reported});
    }
  }
  return {Verdict::kArrived, hops + 1};
}

// The knobs that reach into a quoted datagram: the identifier and sequence of
// a quoted echo request, the ports of a quoted UDP datagram.
void garble_quote(Bytes& q, size_t upper, bool icmp, const Knobs& k) {
  const size_t id_at = upper + (icmp ? 4 : 0), seq_at = upper + (icmp ? 6 : 2);
  if (k.id_xor && q.size() >= id_at + 2) put16(q, id_at, static_cast<uint16_t>(be16(q, id_at) ^ *k.id_xor));
  if (k.seq_offset && q.size() >= seq_at + 2) put16(q, seq_at, static_cast<uint16_t>(be16(q, seq_at) + k.seq_offset));
}

// An echo reply (or, for IPv4, timestamp reply) body with the knobs applied.
void garble_reply(Bytes& m, const Knobs* k) {
  if (!k) return;
  if (k->type) m[0] = *k->type;
  if (k->id_xor) put16(m, 4, static_cast<uint16_t>(be16(m, 4) ^ *k->id_xor));
  if (k->seq_offset) put16(m, 6, static_cast<uint16_t>(be16(m, 6) + k->seq_offset));
  if (k->truncate) m.resize(std::min(*k->truncate, m.size()));
}

void Peer::handle_ipv4(const Mac& from, std::span<const uint8_t> packet) {
  auto ip = parse_ipv4(packet);
  if (!ip || !ip->first_fragment) {
    ++n_.other;
    log("rx", "ipv4 frame ignored (malformed or later fragment)");
    return;
  }
  handle_ip<Ipv4>(from, *ip);
}

void Peer::handle_ipv6(const Mac& from, bool multicast, std::span<const uint8_t> packet) {
  auto ip = parse_ipv6(packet);
  if (!ip) {
    ++n_.other;
    log("rx", "ipv6 frame ignored (malformed)");
    return;
  }
  const auto& p = ip->upper;
  if (ip->protocol == kProtoIcmp6 && p.size() >= 24 && p[0] == 135) return handle_ns(from, *ip);
  if (multicast || is_multicast(ip->dst) || !ip->first_fragment) {
    ++n_.other;  // MLD reports, later fragments and the like
    return;
  }
  handle_ip<Ipv6>(from, *ip);
}

// A datagram of either family sent to the peer's MAC: its kind (echo,
// timestamp over IPv4, UDP) and ordinal, its trip through the emulated
// routers, and the answer of the hop or destination it reaches, through
// its kind's knobs.
template <class F>
void Peer::handle_ip(const Mac& from, const typename F::View& ip) {
  const std::span<const uint8_t> p = F::upper(ip);
  const Knobs* k = nullptr;
  uint64_t ordinal = 0;
  std::string what;
  const auto id_seq = [&] { return " id=" + std::to_string(be16(p, 4)) + " seq=" + std::to_string(be16(p, 6)); };
  if (ip.protocol == F::kIcmp && p.size() >= 8 && p[0] == F::kEchoRequest) {
    k = &cfg_.echo;
    ++F::echoes(n_);
    ordinal = echo_ordinal_++;
    what = F::kEcho + id_seq();
  } else if (F::kTimestamps && ip.protocol == F::kIcmp && p.size() >= 20 && p[0] == 13) {
    k = &cfg_.ts;
    ordinal = static_cast<uint64_t>(n_.ts++);
    what = "timestamp" + id_seq();
  } else if (ip.protocol == kProtoUdp && p.size() >= 8) {
    k = &cfg_.udp;
    ++F::datagrams(n_);
    ordinal = udp_ordinal_++;
    what = std::string(F::kUdp) + " " + std::to_string(be16(p, 0)) + "->" + std::to_string(be16(p, 2));
  } else {
    ++n_.other;
    log("rx", std::string(F::kNextHeader) + " " + std::to_string(ip.protocol) + " ignored");
    return;
  }
  // Stamp on arrival, as a host does.
  const uint32_t receive_stamp = ms_since_midnight(cfg_.ts_offset_ms);
  log("rx", what + " " + F::text(ip.src) + "->" + F::text(ip.dst) + " " + F::kHopLimit + "=" +
                std::to_string(F::hop_limit(ip)) + " len=" + std::to_string(F::length(ip)) + " #" +
                std::to_string(ordinal));
  last_requester_ = F::requester(from, ip);

  const auto& path = F::hops(cfg_);
  const int hops = static_cast<int>(path.size());
  const int ttl = std::max<int>(F::hop_limit(ip), 1);
  const Verdict v = walk(hops, ttl, F::length(ip), F::dont_fragment(ip), F::unreach(cfg_));
  if (v.what == Verdict::kSilent) {
    log("--", "hop " + std::to_string(v.hop) + " silent");
    return;
  }
  const Addr<F> src = v.hop <= hops ? path[static_cast<size_t>(v.hop - 1)] : ip.dst;
  const auto back_ttl = static_cast<uint8_t>(64 - (v.hop - 1));
  const auto arrived_ttl = static_cast<uint8_t>(ttl - (v.hop - 1));
  const Reply r = reply<F>(*k, from, src, ip.src, &ip);

  // Errors quote the datagram as a router of the family does.
  auto error_about = [&](uint8_t type, uint8_t code, uint32_t rest) {
    return [=, &ip](const Knobs* kn) {
      Bytes q = F::quote(ip, arrived_ttl);
      if (kn) garble_quote(q, F::upper_offset(ip), ip.protocol == F::kIcmp, *kn);
      Bytes m = icmp_message(kn && kn->type ? *kn->type : type, code, rest, q);
      if (kn && kn->truncate) m.resize(std::min(*kn->truncate, m.size()));
      return m;
    };
  };
  switch (v.what) {
    case Verdict::kTimeExceeded:
      return answer(*k, ordinal, r, back_ttl, error_about(F::kTimeExceeded.type, F::kTimeExceeded.code, 0));
    case Verdict::kUnreachable:
      return answer(*k, ordinal, r, back_ttl, error_about(F::kUnreachable, v.code, 0));
    case Verdict::kTooBig:
      return answer(*k, ordinal, r, back_ttl, error_about(F::kTooBig.type, F::kTooBig.code, v.mtu));
    default:
      break;
  }

  // The destination.
  if (k == &cfg_.udp) return answer(*k, ordinal, r, back_ttl, error_about(F::kUnreachable, F::dest_code(cfg_), 0));
  const bool echo = k == &cfg_.echo;
  Bytes request(p.begin(), p.end());
  const uint32_t transmit_stamp = static_cast<uint32_t>(
      ((static_cast<long long>(receive_stamp) + cfg_.ts_turnaround_ms) % 86'400'000 + 86'400'000) % 86'400'000);
  answer(*k, ordinal, r, back_ttl, [=](const Knobs* kn) {
    Bytes m = request;
    if (echo) {
      m[0] = F::kEchoReply;
    } else {
      m.resize(20);
      m[0] = 14;
      put32(m, 12, receive_stamp);
      put32(m, 16, transmit_stamp);
    }
    m[1] = 0;
    garble_reply(m, kn);
    return m;
  });
}

// Neighbour solicitation (RFC 4861 4.3, checks of 7.1.1): a solicited
// advertisement (router, solicited, override) with the target link-layer
// address option, from the target address, hop limit 255. A solicitation
// from the unspecified address (duplicate address detection) is answered to
// all nodes, without the solicited flag, and only for the peer's own
// addresses.
void Peer::handle_ns(const Mac& from, const Ipv6View& ip) {
  const auto& m = ip.upper;
  Ip6 target;
  std::memcpy(target.data(), &m[8], 16);
  const bool dad = is_unspecified(ip.src);
  auto in = [&](const std::vector<Ip6>& list) { return std::find(list.begin(), list.end(), target) != list.end(); };
  const bool valid = ip.hop_limit == 255 && m[1] == 0 && icmp6_checksum(ip.src, ip.dst, m) == 0 && !is_multicast(target);
  const bool ours = in(cfg_.ip6) || in(cfg_.hops6) || (cfg_.ndp_proxy && !dad && target != ip.src);
  if (!valid || !ours) {
    ++n_.other;
    if (!valid) log("rx", "invalid neighbour solicitation ignored");
    return;
  }
  const uint64_t ordinal = static_cast<uint64_t>(n_.ndp++);
  // The source link-layer address option, when the solicitation carries one.
  std::string slla = "none";
  for (size_t at = 24; at + 8 <= m.size() && m[at + 1] != 0; at += size_t{m[at + 1]} * 8) {
    if (m[at] == 1 && m[at + 1] == 1) {
      Mac mac;
      std::memcpy(mac.data(), &m[at + 2], 6);
      slla = mac_text(mac);
      break;
    }
  }
  log("rx", "ndp who-has " + ip6_text(target) + " tell " + ip6_text(ip.src) + " (" + mac_text(from) + ") to " +
                ip6_text(ip.dst) + " slla " + slla + " #" + std::to_string(ordinal));
  const Knobs& k = cfg_.ndp;
  if (k.silent || k.drop.contains(ordinal)) {
    log("--", "silent for #" + std::to_string(ordinal));
    return;
  }
  const bool active = k.select.empty() || k.select.contains(ordinal);
  const Ip6 dst = dad ? kAllNodes : ip.src;
  const Mac to = dad ? multicast_mac(kAllNodes) : from;
  const Ip6 src = active && k.from6 ? *k.from6 : target;
  const uint8_t flags = dad ? 0xA0 : 0xE0;
  const uint8_t hop_limit = active && k.ttl ? *k.ttl : 255;
  // An advertisement from the station at `mac` for `about`, with the target
  // link-layer address option unless `lladdr` is off, cut to `cut` bytes.
  auto advert = [&](const Mac& mac, const Ip6& about, bool lladdr, std::optional<size_t> cut) {
    Bytes na = icmp_message(136, 0, uint32_t{flags} << 24, about);
    if (lladdr) {
      na.insert(na.end(), {2, 1});  // target link-layer address, 8 bytes
      na.insert(na.end(), mac.begin(), mac.end());
    }
    if (cut) na.resize(std::min(*cut, na.size()));
    finish_icmp6(na, src, dst, active && k.bad_checksum);
    return ethernet(to, mac, kEtherIpv6, build_ipv6(src, dst, hop_limit, kProtoIcmp6, na));
  };
  const int delay = active ? k.delay_ms : 0;
  if (active) {
    for (const auto& j : cfg_.ndp_junk) {
      Ip6 other = target;
      other[15] ^= 1;
      if (j == "other-target") schedule(delay, advert(mac_, other, true, std::nullopt));
      else if (j == "truncated-option") schedule(delay, advert(mac_, target, true, 28));
      else if (j == "no-lladdr") schedule(delay, advert(mac_, target, false, std::nullopt));
    }
  }
  const Bytes frame = advert(mac_, target, true, std::nullopt);
  for (int i = 0; i <= (active ? k.dup : 0); ++i) schedule(delay, frame);
  for (const auto& dup_mac : cfg_.ndp_dup_macs) schedule(delay, advert(dup_mac, target, true, std::nullopt));
  log("tx", "ndp " + ip6_text(target) + " is-at " + mac_text(mac_) + " to " + ip6_text(dst) +
                (cfg_.ndp_dup_macs.empty() ? "" : " +" + std::to_string(cfg_.ndp_dup_macs.size()) + " dup mac") +
                (delay ? " delay=" + std::to_string(delay) + "ms" : ""));
}

void Peer::flood_tick() {
  if (!last_requester_) return;
  const Requester& q = *last_requester_;
  if (q.v6) {
    flood<Ipv6>(q.mac, q.our6, q.ip6);
  } else {
    flood<Ipv4>(q.mac, cfg_.ip, q.ip);
  }
}

template <class F>
void Peer::flood(const Mac& to, const Addr<F>& our, const Addr<F>& them) {
  Bytes m = unrelated<F>(flood_seq_++, nullptr, our);
  F::finish(m, our, them, false);
  schedule(0, ip_frame<F>(to, our, them, 64, false, m));
}

int Peer::run() {
  const auto end = start_ + std::chrono::seconds(cfg_.lifetime_s);
  const auto flood_period =
      cfg_.flood_pps > 0 ? std::chrono::microseconds(1'000'000 / cfg_.flood_pps) : std::chrono::microseconds(0);
  auto next_flood = start_ + flood_period;
  std::printf("ready %s\n", mac_text(mac_).c_str());
  std::fflush(stdout);

  std::vector<uint8_t> buf(65536 + 64);
  while (!g_stop) {
    auto now = Clock::now();
    if (now >= end) {
      log("--", "lifetime over");
      break;
    }
    if (cfg_.flood_pps > 0 && now >= next_flood) {
      flood_tick();
      next_flood += flood_period;
      if (next_flood < now) next_flood = now + flood_period;
    }
    send_due();
    auto wake = end;
    if (!queue_.empty()) wake = std::min(wake, queue_.top().due);
    if (cfg_.flood_pps > 0) wake = std::min(wake, next_flood);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    // SIGTERM/SIGINT are blocked except inside ppoll: one arriving between
    // the check of g_stop and the wait cannot be lost.
    const long long wait_ms = std::max<long long>(ms, 0);
    const timespec timeout{static_cast<time_t>(wait_ms / 1000), static_cast<long>(wait_ms % 1000) * 1'000'000};
    int r = ::ppoll(&p, 1, &timeout, &wait_mask_);
    if (r < 0) {
      if (errno == EINTR) continue;
      log("!!", std::string("poll: ") + std::strerror(errno));
      break;
    }
    // Read everything waiting before sending, so bursts are seen in order.
    for (int burst = 0; r > 0 && burst < 256; ++burst) {
      sockaddr_ll sll{};
      socklen_t len = sizeof sll;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sll), &len);
      if (n < 0) break;
      if (sll.sll_pkttype == PACKET_OUTGOING) continue;
      handle(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    }
  }
  std::printf("stats arp=%ld echo=%ld ts=%ld udp=%ld other=%ld sent=%ld ndp=%ld echo6=%ld udp6=%ld\n", n_.arp,
              n_.echo, n_.ts, n_.udp, n_.other, n_.sent, n_.ndp, n_.echo6, n_.udp6);
  std::fflush(stdout);
  return 0;
}

int open_link(const std::string& ifname, int& ifindex, Mac& hw) {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    std::fprintf(stderr, "socket(AF_PACKET): %s\n", std::strerror(errno));
    return -1;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
    std::fprintf(stderr, "no interface %s: %s\n", ifname.c_str(), std::strerror(errno));
    return -1;
  }
  ifindex = ifr.ifr_ifindex;
  if (::ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) {
    std::fprintf(stderr, "SIOCGIFHWADDR %s: %s\n", ifname.c_str(), std::strerror(errno));
    return -1;
  }
  std::memcpy(hw.data(), ifr.ifr_hwaddr.sa_data, 6);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = ifindex;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) {
    std::fprintf(stderr, "bind to %s: %s\n", ifname.c_str(), std::strerror(errno));
    return -1;
  }
  // Frames for a MAC other than the interface's (--mac, --arp-dup-mac).
  packet_mreq mr{};
  mr.mr_ifindex = ifindex;
  mr.mr_type = PACKET_MR_PROMISC;
  if (::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) < 0) {
    std::fprintf(stderr, "promiscuous mode on %s: %s\n", ifname.c_str(), std::strerror(errno));
    return -1;
  }
  return fd;
}

}  // namespace
}  // namespace trelvix::lab::peer

int main(int argc, char** argv) {
  using namespace trelvix::lab::peer;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto [cfg, error] = parse_options(args);
  if (!cfg) {
    std::fprintf(stderr, "trelvix_lab_peer: %s\n", error.c_str());
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  sigset_t stop_signals, wait_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGINT);
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);

  int ifindex = 0;
  Mac hw{};
  int fd = open_link(cfg->ifname, ifindex, hw);
  if (fd < 0) return 1;
  Mac mac = cfg->mac.value_or(hw);
  std::string owned = cfg->ip ? ip_text(cfg->ip) : "";
  for (const Ip6& a : cfg->ip6) owned += (owned.empty() ? "" : " ") + ip6_text(a);
  std::fprintf(stderr, "peer %s is-at %s on %s, %zu hops, %zu hops6, lifetime %ds\n", owned.c_str(),
               mac_text(mac).c_str(), cfg->ifname.c_str(), cfg->hops.size(), cfg->hops6.size(), cfg->lifetime_s);
  Peer peer(std::move(*cfg), fd, ifindex, mac, wait_mask);
  return peer.run();
}
