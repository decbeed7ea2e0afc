// Plain-socket helpers for the lab's self-tests: they check the lab with
// nothing of the product and nothing of the peer's own codecs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "lab.hpp"
#include "process.hpp"

namespace trelvix::lab::selftest {

using detail::Fd;
using Clock = std::chrono::steady_clock;

inline uint32_t ip4(const char* text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text, &a) != 1) throw LabError(std::string("bad address ") + text);
  return ntohl(a.s_addr);
}

inline std::string ip4_text(uint32_t ip) {
  in_addr a{htonl(ip)};
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

inline sockaddr_in sockaddr_of(uint32_t ip, uint16_t port = 0) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

inline uint16_t sum16(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) s += static_cast<uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

inline uint16_t rd16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
inline uint32_t rd32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// A socket opened inside `ns`, non-blocking.
inline Fd socket_in(const Netns& ns, int domain, int type, int protocol) {
  ScopedNetns in(ns);
  Fd fd(::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  if (!fd) throw LabError("socket: " + std::string(std::strerror(errno)));
  return fd;
}

inline bool wait_readable(int fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 0) left = 0;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

// Everything `recv(fd, deadline)` (an optional message) delivers until
// `want` messages came and then `settle` passed quietly, or `limit` ran out.
template <class Recv>
auto collect(int fd, Recv recv, size_t want, std::chrono::milliseconds limit, std::chrono::milliseconds settle) {
  std::vector<typename std::invoke_result_t<Recv, int, Clock::time_point>::value_type> got;
  const auto hard = Clock::now() + limit;
  while (true) {
    auto deadline = got.size() >= want ? std::min(hard, Clock::now() + settle) : hard;
    auto m = recv(fd, deadline);
    if (!m) break;
    got.push_back(std::move(*m));
  }
  return got;
}

// The fields of an ICMP or ICMPv6 message (-1 where it is too short).
struct IcmpMessage {
  std::vector<uint8_t> msg;
  int type() const { return msg.empty() ? -1 : msg[0]; }
  int code() const { return msg.size() < 2 ? -1 : msg[1]; }
  int id() const { return msg.size() < 6 ? -1 : rd16(msg, 4); }
  int seq() const { return msg.size() < 8 ? -1 : rd16(msg, 6); }
};

// One ICMP message as a raw IPv4 socket delivers it.
struct Icmp : IcmpMessage {
  uint32_t src = 0;
  size_t ihl = 0;
  int ttl = 0;
  bool checksum_ok = false;
};

inline std::optional<Icmp> recv_icmp(int fd, Clock::time_point deadline) {
  std::vector<uint8_t> buf(65536);
  while (wait_readable(fd, deadline)) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 20) continue;
    Icmp m;
    m.ihl = size_t{buf[0] & 0x0Fu} * 4;
    m.ttl = buf[8];
    m.src = uint32_t{buf[12]} << 24 | uint32_t{buf[13]} << 16 | uint32_t{buf[14]} << 8 | buf[15];
    m.msg.assign(buf.begin() + static_cast<long>(m.ihl), buf.begin() + n);
    m.checksum_ok = sum16(m.msg.data(), m.msg.size()) == 0;
    return m;
  }
  return std::nullopt;
}

inline std::vector<Icmp> collect_icmp(int fd, size_t want, std::chrono::milliseconds limit,
                                      std::chrono::milliseconds settle = std::chrono::milliseconds(150)) {
  return collect(fd, recv_icmp, want, limit, settle);
}

// An echo request of either family (type 8 or 128), checksum not set.
inline std::vector<uint8_t> echo_message(uint8_t type, uint16_t id, uint16_t seq, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m = {type, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

inline std::vector<uint8_t> echo_request(uint16_t id, uint16_t seq, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m = echo_message(8, id, seq, payload);
  uint16_t c = sum16(m.data(), m.size());
  m[2] = static_cast<uint8_t>(c >> 8);
  m[3] = static_cast<uint8_t>(c);
  return m;
}

inline void send_to(int fd, const std::vector<uint8_t>& data, uint32_t dst, uint16_t port = 0) {
  auto sa = sockaddr_of(dst, port);
  if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    throw LabError("sendto " + ip4_text(dst) + ": " + std::strerror(errno));
}

// ---------------------------------------------------------------------------
// IPv6

inline sockaddr_in6 sockaddr6_of(const std::string& text, uint16_t port = 0, unsigned scope = 0) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_scope_id = scope;
  if (::inet_pton(AF_INET6, text.c_str(), &sa.sin6_addr) != 1) throw LabError("bad address " + text);
  return sa;
}

inline std::string ip6_text(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return buf;
}

// An interface's index inside a namespace (the scope of a link-local address).
inline unsigned ifindex_in(const Netns& ns, const char* ifname) {
  ScopedNetns in(ns);
  unsigned i = ::if_nametoindex(ifname);
  if (i == 0) throw LabError(std::string("no interface ") + ifname + " in " + ns.name());
  return i;
}

// A raw ICMPv6 socket in `ns` that reports the hop limit of what it gets.
inline Fd icmp6_socket(const Netns& ns) {
  Fd fd = socket_in(ns, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
  return fd;
}

// One ICMPv6 message as a raw socket delivers it (the kernel has checked its
// checksum: a raw ICMPv6 socket never gets a message with a wrong one).
struct Icmp6 : IcmpMessage {
  std::string src;
  int hop_limit = -1;
};

// The next message that is not neighbour discovery or multicast listener
// chatter (types 130-137, 143).
inline std::optional<Icmp6> recv_icmp6(int fd, Clock::time_point deadline) {
  std::vector<uint8_t> buf(65536);
  while (wait_readable(fd, deadline)) {
    sockaddr_in6 from{};
    char control[256];
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &mh, 0);
    if (n < 1 || (buf[0] >= 130 && buf[0] <= 137) || buf[0] == 143) continue;
    Icmp6 m;
    m.src = ip6_text(from.sin6_addr);
    m.msg.assign(buf.begin(), buf.begin() + n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) std::memcpy(&m.hop_limit, CMSG_DATA(c), sizeof(int));
    }
    return m;
  }
  return std::nullopt;
}

inline std::vector<Icmp6> collect_icmp6(int fd, size_t want, std::chrono::milliseconds limit,
                                        std::chrono::milliseconds settle = std::chrono::milliseconds(150)) {
  return collect(fd, recv_icmp6, want, limit, settle);
}

// The kernel fills in an ICMPv6 checksum on a raw socket.
inline std::vector<uint8_t> echo6_request(uint16_t id, uint16_t seq, const std::vector<uint8_t>& payload) {
  return echo_message(128, id, seq, payload);
}

inline void send6_to(int fd, const std::vector<uint8_t>& data, const std::string& dst, uint16_t port = 0,
                     unsigned scope = 0) {
  auto sa = sockaddr6_of(dst, port, scope);
  if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    throw LabError("sendto " + dst + ": " + std::strerror(errno));
}

// ---------------------------------------------------------------------------
// UDP probes whose ICMP answers come back on the error queue, either family.

struct ErrAnswer {
  int errnum = 0;  // 0: nothing arrived
  std::string offender{};
  int type = -1, code = -1;
  uint32_t info = 0;
};

// A UDP socket connected to addr:port (IPv4 or IPv6 text), with the error
// queue on and path MTU discovery in probe mode (don't fragment, ignore the
// learnt MTU), as a tracer's.
inline Fd connected_udp(const Netns& ns, const std::string& addr, uint16_t port) {
  const bool v6 = addr.find(':') != std::string::npos;
  Fd udp = socket_in(ns, v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  int rc;
  if (v6) {
    int probe = IPV6_PMTUDISC_PROBE;
    ::setsockopt(udp.get(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    ::setsockopt(udp.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe);
    auto sa = sockaddr6_of(addr, port);
    rc = ::connect(udp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    int probe = IP_PMTUDISC_PROBE;
    ::setsockopt(udp.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    ::setsockopt(udp.get(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
    auto sa = sockaddr_of(ip4(addr.c_str()), port);
    rc = ::connect(udp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) throw LabError("connect " + addr + ": " + std::strerror(errno));
  return udp;
}

// The next error queued on a UDP socket of either family, or nothing by the deadline.
inline ErrAnswer recv_error(int fd, Clock::time_point deadline) {
  while (true) {
    uint8_t data[2048];
    char control[512];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
        const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
        if (!v4 && !v6) continue;
        sock_extended_err ee;
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        const auto* off = reinterpret_cast<const uint8_t*>(CMSG_DATA(c)) + sizeof ee;
        ErrAnswer a{static_cast<int>(ee.ee_errno), "", ee.ee_type, ee.ee_code, ee.ee_info};
        if (v4) {
          sockaddr_in sa;
          std::memcpy(&sa, off, sizeof sa);
          a.offender = ip4_text(ntohl(sa.sin_addr.s_addr));
        } else {
          sockaddr_in6 sa;
          std::memcpy(&sa, off, sizeof sa);
          a.offender = ip6_text(sa.sin6_addr);
        }
        return a;
      }
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, 0, 0};  // POLLERR: something on the error queue
    if (::poll(&p, 1, static_cast<int>(left)) > 0) {
      int err = 0;  // a pending error without a queued one: clear it
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
  }
}

// Sends `len` bytes with this TTL / hop limit and waits up to `wait` for
// the answer on the error queue.
inline ErrAnswer udp_probe(int fd, int ttl, size_t len, std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) {
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen);
  if (peer.ss_family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  }
  std::vector<uint8_t> payload(len, 0);
  if (::send(fd, payload.data(), payload.size(), 0) < 0) throw LabError("send: " + std::string(std::strerror(errno)));
  return recv_error(fd, Clock::now() + wait);
}

}  // namespace trelvix::lab::selftest
