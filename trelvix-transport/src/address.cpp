/*
 * Translates between the transport's SocketAddr, which holds its port in host byte order, and the
 * socket API's sockaddr, which wants network order. Outgoing addresses pass through to_sockaddr,
 * whose returned length belongs with the filled storage in the system call. The reverse path
 * checks the length before it trusts the family. The name lookup builds its sockaddr the same way,
 * then blocks in the resolver.
 */
#include "trelvix/transport/address.hpp"

#include <cstring>

#include <netdb.h>
#include <netinet/in.h>

namespace trelvix::transport {

socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (addr.ip.is_v4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(addr.port);
    sin.sin_addr.s_addr = htonl(addr.ip.to_v4().to_uint());
    std::memcpy(&out, &sin, sizeof sin);
    return sizeof sin;
  }
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(addr.port);
  const auto v6 = addr.ip.to_v6();
  const auto bytes = v6.to_bytes();
  std::memcpy(sin6.sin6_addr.s6_addr, bytes.data(), bytes.size());
  // A link-local address is ambiguous without its scope, which names the interface.
  sin6.sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
  std::memcpy(&out, &sin6, sizeof sin6);
  return sizeof sin6;
}

std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len) {
  // Copied out, never cast in place: the bytes may sit unaligned in control
  // data.
  sa_family_t family = AF_UNSPEC;
  if (sa == nullptr || len < static_cast<socklen_t>(sizeof family)) return std::nullopt;
  std::memcpy(&family, sa, sizeof family);
  if (family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin{};
    std::memcpy(&sin, sa, sizeof sin);
    return SocketAddr{core::IpAddr(asio::ip::address_v4(ntohl(sin.sin_addr.s_addr))), ntohs(sin.sin_port)};
  }
  if (family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, sa, sizeof sin6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), sin6.sin6_addr.s6_addr, bytes.size());
    return SocketAddr{core::IpAddr(asio::ip::address_v6(bytes, sin6.sin6_scope_id)), ntohs(sin6.sin6_port)};
  }
  // Other families and truncated structures both end here.
  return std::nullopt;
}

std::optional<std::string> lookup_host_name(const core::IpAddr& ip, int flags) {
  sockaddr_storage ss{};
  const socklen_t len = to_sockaddr({ip, 0}, ss);
  char host[NI_MAXHOST];
  // `flags` decides whether an address without a name fails or comes back as numeric text.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, flags) != 0)
    return std::nullopt;
  return std::string(host);
}

} // namespace trelvix::transport
