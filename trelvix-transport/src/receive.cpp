#include "receive.hpp"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/uio.h>

namespace trelvix::transport {

SocketAddr to_socket_addr(const sockaddr_storage& ss, socklen_t len) {
  if (ss.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin{};
    std::memcpy(&sin, &ss, sizeof sin);
    return {core::IpAddr(asio::ip::address_v4(ntohl(sin.sin_addr.s_addr))), ntohs(sin.sin_port)};
  }
  if (ss.ss_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, &ss, sizeof sin6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), sin6.sin6_addr.s6_addr, bytes.size());
    return {core::IpAddr(asio::ip::address_v6(bytes, sin6.sin6_scope_id)), ntohs(sin6.sin6_port)};
  }
  return {core::IpAddr(asio::ip::address_v4::any()), 0};
}

socklen_t from_socket_addr(const SocketAddr& addr, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (addr.ip.is_v4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(addr.port);
    sin.sin_addr.s_addr = htonl(addr.ip.to_v4().to_uint());
    std::memcpy(&ss, &sin, sizeof sin);
    return sizeof sin;
  }
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(addr.port);
  const auto v6 = addr.ip.to_v6();
  const auto bytes = v6.to_bytes();
  std::memcpy(sin6.sin6_addr.s6_addr, bytes.data(), bytes.size());
  sin6.sin6_scope_id = v6.scope_id();
  std::memcpy(&ss, &sin6, sizeof sin6);
  return sizeof sin6;
}

std::size_t discard_queued(int fd, std::size_t cap) {
  std::size_t n = 0;
  char scratch[64];
  for (; n < cap; ++n) {
    if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT | MSG_TRUNC) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      break;
  }
  return n;
}

std::expected<ReceivedMessage, int> receive_message(int fd, std::span<std::uint8_t> buffer, int flags) {
  sockaddr_storage from{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[kControlSpace];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, flags | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno == EWOULDBLOCK ? EAGAIN : errno);
  return ReceivedMessage{static_cast<std::size_t>(n), to_socket_addr(from, msg.msg_namelen), parse_control(msg)};
}

} // namespace trelvix::transport
