// trelvix_lab_peer: a scripted far end for network tests.
//
// It owns one IPv4 address on a veth end that has no address configured, so
// the kernel on its side never answers; it reads every frame of the link on
// an AF_PACKET socket and answers by itself:
//   - ARP requests for its address, from its MAC (and from further MACs);
//   - every IPv4 datagram sent to its MAC, whatever the destination address,
//     runs through an emulated path of routers (--hop): a datagram with
//     TTL k <= hops expires at hop k (time exceeded, from hop k's address);
//     hop m may demand fragmentation (--hop-mtu). Past the last hop, ICMP
//     echo and timestamp requests get their replies and UDP gets destination
//     unreachable, all from the datagram's destination address;
//   - every answer goes through its kind's misbehaviour knobs (Knobs).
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
constexpr uint32_t kUnrelatedDst = 0xCB0071FE;  // 203.0.113.254

struct Pending {
  Clock::time_point due;
  uint64_t order;
  Bytes frame;
  bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

struct Counters {
  long arp = 0, echo = 0, ts = 0, udp = 0, other = 0, sent = 0;
};

class Peer {
public:
  Peer(Config cfg, int fd, int ifindex, Mac mac) : cfg_(std::move(cfg)), fd_(fd), ifindex_(ifindex), mac_(mac) {}

  int run();

private:
  void handle(std::span<const uint8_t> frame);
  void handle_arp(const Mac& from, std::span<const uint8_t> payload);
  void handle_ipv4(const Mac& from, std::span<const uint8_t> packet);
  void answer_ip(const Knobs& k, uint64_t ordinal, const Mac& to, const Ipv4View& req, uint32_t src,
                 uint8_t ttl, const std::function<Bytes(const Knobs*)>& make_icmp);
  Bytes unrelated_icmp(int i, const Ipv4View* req);
  Bytes ip_frame(const Mac& to, uint32_t src, uint32_t dst, uint8_t ttl, bool options, const Bytes& icmp);
  void schedule(int delay_ms, Bytes frame);
  void send_due();
  void flood_tick();
  void log(const char* dir, const std::string& what);
  double now_s() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  Config cfg_;
  int fd_;
  int ifindex_;
  Mac mac_;
  Counters n_;
  uint16_t ip_id_ = 1;
  uint64_t order_ = 0;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue_;
  Clock::time_point start_ = Clock::now();
  // Last requester, target of the background flood.
  std::optional<std::pair<Mac, uint32_t>> last_requester_;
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

Bytes Peer::ip_frame(const Mac& to, uint32_t src, uint32_t dst, uint8_t ttl, bool options, const Bytes& icmp) {
  IpOut o;
  o.src = src;
  o.dst = dst;
  o.ttl = ttl;
  o.options = options;
  o.id = ip_id_++;
  Bytes ip = build_ipv4(o, icmp);
  return ethernet(to, mac_, kEtherIpv4, ip);
}

// Cycles through messages a prober must ignore: an echo reply nobody asked
// for, and port unreachable / time exceeded about a datagram it never sent
// (same addresses as `req` when given, but other ports).
Bytes Peer::unrelated_icmp(int i, const Ipv4View* req) {
  Bytes quoted_udp;
  {
    IpOut o;
    o.src = req ? req->src : cfg_.ip;
    o.dst = req ? req->dst : kUnrelatedDst;
    o.protocol = kProtoUdp;
    uint16_t sport = 9, dport = 9;
    if (req && req->protocol == kProtoUdp && req->payload.size() >= 4) {
      sport = static_cast<uint16_t>(be16(req->payload, 0) ^ 0x8000);
      dport = be16(req->payload, 2);
    }
    Bytes udp;
    append16(udp, sport);
    append16(udp, dport);
    append16(udp, 8);
    append16(udp, 0);
    quoted_udp = build_ipv4(o, udp);
  }
  Bytes m;
  switch (i % 3) {
    case 0: {
      Bytes body(16, 0xA5);
      m = icmp_message(0, 0, (0xBEEFu << 16) | static_cast<uint16_t>(i), body);
      break;
    }
    case 1:
      m = icmp_message(3, 3, 0, quoted_udp);
      break;
    default:
      m = icmp_message(11, 0, 0, quoted_udp);
      break;
  }
  finish_icmp(m, false);
  return m;
}

void Peer::answer_ip(const Knobs& k, uint64_t ordinal, const Mac& to, const Ipv4View& req, uint32_t src,
                     uint8_t ttl, const std::function<Bytes(const Knobs*)>& make_icmp) {
  if (k.silent || k.drop.contains(ordinal)) {
    log("--", "silent for #" + std::to_string(ordinal));
    return;
  }
  const bool active = k.select.empty() || k.select.contains(ordinal);
  if (!active) {
    schedule(0, ip_frame(to, src, req.src, ttl, false, make_icmp(nullptr)));
    log("tx", "answer #" + std::to_string(ordinal) + " from " + ip_text(src));
    return;
  }
  const uint32_t from = k.from.value_or(src);
  for (int i = 0; i < (k.error_first ? 1 : 0); ++i)
    schedule(k.delay_ms, ip_frame(to, from, req.src, ttl, false, unrelated_icmp(1, &req)));
  for (int i = 0; i < k.flood; ++i)
    schedule(k.delay_ms, ip_frame(to, from, req.src, ttl, false, unrelated_icmp(i, &req)));
  Bytes main = ip_frame(to, from, req.src, k.ttl.value_or(ttl), k.ip_options, make_icmp(&k));
  for (int i = 0; i <= k.dup; ++i) schedule(k.delay_ms, main);
  if (k.also_real && (k.garbles() || k.from)) schedule(k.delay_ms, ip_frame(to, src, req.src, ttl, false, make_icmp(nullptr)));
  log("tx", "answer #" + std::to_string(ordinal) + " from " + ip_text(from) + (k.garbles() ? " garbled" : "") +
                (k.dup ? " dup=" + std::to_string(k.dup) : "") +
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
  if (type == kEtherArp) {
    handle_arp(src, payload);
  } else if (type == kEtherIpv4 && (dst == mac_ || std::find(cfg_.arp_dup_macs.begin(),
                                                              cfg_.arp_dup_macs.end(), dst) !=
                                                        cfg_.arp_dup_macs.end())) {
    handle_ipv4(src, payload);
  } else {
    ++n_.other;
  }
}

void Peer::handle_arp(const Mac& from, std::span<const uint8_t> payload) {
  auto req = parse_arp(payload);
  if (!req || req->op != 1 || req->htype != 1 || req->ptype != kEtherIpv4 || req->hlen != 6 ||
      req->plen != 4 || req->target_ip != cfg_.ip) {
    ++n_.other;
    return;
  }
  const uint64_t ordinal = static_cast<uint64_t>(n_.arp++);
  log("rx", "arp who-has " + ip_text(req->target_ip) + " tell " + ip_text(req->sender_ip) + " (" +
                mac_text(from) + ") #" + std::to_string(ordinal));
  last_requester_ = {from, req->sender_ip};
  const Knobs& k = cfg_.arp;
  if (k.silent || k.drop.contains(ordinal)) {
    log("--", "silent for #" + std::to_string(ordinal));
    return;
  }
  const bool active = k.select.empty() || k.select.contains(ordinal);
  const int delay = active ? k.delay_ms : 0;

  auto reply_from = [&](const Mac& mac, uint32_t sender_ip, uint16_t op, std::optional<size_t> cut) {
    Arp a;
    a.op = op;
    a.sender_mac = mac;
    a.sender_ip = sender_ip;
    a.target_mac = req->sender_mac;
    a.target_ip = req->sender_ip;
    Bytes body = build_arp(a);
    if (cut) {
      body.resize(std::min(*cut, body.size()));
    } else {
      body.resize(46, 0);  // Ethernet minimum frame, as real stations pad
    }
    return ethernet(from, mac, kEtherArp, body);
  };
  const uint32_t other_ip = cfg_.ip ^ 1;

  if (active) {
    for (const auto& j : cfg_.arp_junk) {
      if (j == "truncated") schedule(delay, reply_from(mac_, cfg_.ip, 2, 20));
      else if (j == "opcode") schedule(delay, reply_from(mac_, cfg_.ip, 7, std::nullopt));
      else if (j == "other-ip") schedule(delay, reply_from(mac_, other_ip, 2, std::nullopt));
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

void Peer::handle_ipv4(const Mac& from, std::span<const uint8_t> packet) {
  auto ip = parse_ipv4(packet);
  if (!ip || !ip->first_fragment) {
    ++n_.other;
    log("rx", "ipv4 frame ignored (malformed or later fragment)");
    return;
  }
  const Knobs* k = nullptr;
  uint64_t ordinal = 0;
  std::string what;
  const auto& p = ip->payload;
  if (ip->protocol == kProtoIcmp && !p.empty() && p[0] == 8 && p.size() >= 8) {
    k = &cfg_.echo;
    ordinal = static_cast<uint64_t>(n_.echo++);
    what = "echo id=" + std::to_string(be16(p, 4)) + " seq=" + std::to_string(be16(p, 6));
  } else if (ip->protocol == kProtoIcmp && !p.empty() && p[0] == 13 && p.size() >= 20) {
    k = &cfg_.ts;
    ordinal = static_cast<uint64_t>(n_.ts++);
    what = "timestamp id=" + std::to_string(be16(p, 4)) + " seq=" + std::to_string(be16(p, 6));
  } else if (ip->protocol == kProtoUdp && p.size() >= 8) {
    k = &cfg_.udp;
    ordinal = static_cast<uint64_t>(n_.udp++);
    what = "udp " + std::to_string(be16(p, 0)) + "->" + std::to_string(be16(p, 2));
  } else {
    ++n_.other;
    log("rx", "ipv4 proto " + std::to_string(ip->protocol) + " ignored");
    return;
  }
  // Stamp on arrival, as a host does.
  const uint32_t receive_stamp = ms_since_midnight(cfg_.ts_offset_ms);
  log("rx", what + " " + ip_text(ip->src) + "->" + ip_text(ip->dst) + " ttl=" + std::to_string(ip->ttl) +
                " len=" + std::to_string(ip->total_length) + " #" + std::to_string(ordinal));
  last_requester_ = {from, ip->src};

  // Quoted errors: IP header + 8 bytes, and the tweaks udp's knobs allow.
  auto error_about = [&](uint8_t type, uint8_t code, uint32_t rest, uint8_t quoted_ttl) {
    return [=, &ip](const Knobs* kn) {
      Bytes q = quote_datagram(*ip, quoted_ttl, 8);
      const size_t ihl = ip->header.size();
      if (kn && q.size() >= ihl + 4) {
        if (kn->id_xor) put16(q, ihl, static_cast<uint16_t>(be16(q, ihl) ^ *kn->id_xor));
        if (kn->seq_offset) put16(q, ihl + 2, static_cast<uint16_t>(be16(q, ihl + 2) + kn->seq_offset));
      }
      Bytes m = icmp_message(kn && kn->type ? *kn->type : type, code, rest, q);
      if (kn && kn->truncate) m.resize(std::min(*kn->truncate, m.size()));
      finish_icmp(m, kn && kn->bad_checksum);
      return m;
    };
  };

  // The emulated routers, in order: TTL first, then the MTU, as a router checks.
  const int hops = static_cast<int>(cfg_.hops.size());
  const int ttl = std::max<int>(ip->ttl, 1);
  for (int h = 1; h <= hops; ++h) {
    const uint32_t hop_ip = cfg_.hops[static_cast<size_t>(h - 1)];
    const bool silent = std::find(cfg_.silent_hops.begin(), cfg_.silent_hops.end(), h) != cfg_.silent_hops.end();
    const uint8_t back_ttl = static_cast<uint8_t>(64 - (h - 1));
    if (ttl == h) {
      if (silent) {
        log("--", "hop " + std::to_string(h) + " silent");
      } else {
        answer_ip(*k, ordinal, from, *ip, hop_ip, back_ttl, error_about(11, 0, 0, 1));
      }
      return;
    }
    for (auto [m, mtu] : cfg_.hop_mtus) {
      if (m == h && ip->dont_fragment && ip->total_length > mtu) {
        if (!silent) {
          answer_ip(*k, ordinal, from, *ip, hop_ip, back_ttl,
                    error_about(3, 4, static_cast<uint32_t>(mtu), static_cast<uint8_t>(ttl - (h - 1))));
        }
        return;
      }
    }
  }

  // The destination.
  const uint8_t back_ttl = static_cast<uint8_t>(64 - hops);
  const uint8_t arrived_ttl = static_cast<uint8_t>(ttl - hops);
  if (k == &cfg_.udp) {
    answer_ip(*k, ordinal, from, *ip, ip->dst, back_ttl, error_about(3, cfg_.dest_code, 0, arrived_ttl));
    return;
  }
  const bool echo = k == &cfg_.echo;
  Bytes request(p.begin(), p.end());
  const uint32_t transmit_stamp = static_cast<uint32_t>(
      ((static_cast<long long>(receive_stamp) + cfg_.ts_turnaround_ms) % 86'400'000 + 86'400'000) % 86'400'000);
  answer_ip(*k, ordinal, from, *ip, ip->dst, back_ttl, [=](const Knobs* kn) {
    Bytes m = request;
    if (echo) {
      m[0] = 0;
    } else {
      m.resize(20);
      m[0] = 14;
      put32(m, 12, receive_stamp);
      put32(m, 16, transmit_stamp);
    }
    m[1] = 0;
    if (kn) {
      if (kn->type) m[0] = *kn->type;
      if (kn->id_xor) put16(m, 4, static_cast<uint16_t>(be16(m, 4) ^ *kn->id_xor));
      if (kn->seq_offset) put16(m, 6, static_cast<uint16_t>(be16(m, 6) + kn->seq_offset));
      if (kn->truncate) m.resize(std::min(*kn->truncate, m.size()));
    }
    finish_icmp(m, kn && kn->bad_checksum);
    return m;
  });
}

void Peer::flood_tick() {
  if (!last_requester_) return;
  auto [mac, ip] = *last_requester_;
  schedule(0, ip_frame(mac, cfg_.ip, ip, 64, false, unrelated_icmp(flood_seq_++, nullptr)));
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
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 0)));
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
  std::printf("stats arp=%ld echo=%ld ts=%ld udp=%ld other=%ld sent=%ld\n", n_.arp, n_.echo, n_.ts, n_.udp,
              n_.other, n_.sent);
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
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);

  int ifindex = 0;
  Mac hw{};
  int fd = open_link(cfg->ifname, ifindex, hw);
  if (fd < 0) return 1;
  Mac mac = cfg->mac.value_or(hw);
  std::fprintf(stderr, "peer %s is-at %s on %s, %zu hops, lifetime %ds\n", ip_text(cfg->ip).c_str(),
               mac_text(mac).c_str(), cfg->ifname.c_str(), cfg->hops.size(), cfg->lifetime_s);
  Peer peer(std::move(*cfg), fd, ifindex, mac);
  return peer.run();
}
