// Plain-socket helpers for the lab's self-tests: they check the lab with
// nothing of the product and nothing of the peer's own codecs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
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

// One ICMP message as a raw IPv4 socket delivers it.
struct Icmp {
  uint32_t src = 0;
  size_t ihl = 0;
  int ttl = 0;
  std::vector<uint8_t> msg;  // the ICMP message
  bool checksum_ok = false;
  int type() const { return msg.empty() ? -1 : msg[0]; }
  int code() const { return msg.size() < 2 ? -1 : msg[1]; }
  int id() const { return msg.size() < 6 ? -1 : rd16(msg, 4); }
  int seq() const { return msg.size() < 8 ? -1 : rd16(msg, 6); }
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

// Everything arriving until `want` messages came and then `settle` passed
// quietly, or `limit` ran out.
inline std::vector<Icmp> collect_icmp(int fd, size_t want, std::chrono::milliseconds limit,
                                      std::chrono::milliseconds settle = std::chrono::milliseconds(150)) {
  std::vector<Icmp> got;
  const auto hard = Clock::now() + limit;
  while (true) {
    auto deadline = got.size() >= want ? std::min(hard, Clock::now() + settle) : hard;
    auto m = recv_icmp(fd, deadline);
    if (!m) break;
    got.push_back(std::move(*m));
  }
  return got;
}

inline std::vector<uint8_t> echo_request(uint16_t id, uint16_t seq, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  m.insert(m.end(), payload.begin(), payload.end());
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

}  // namespace trelvix::lab::selftest
