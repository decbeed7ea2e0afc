// IP addresses with a port, and the kernel's socket-address forms of them
// (sockaddr_in, sockaddr_in6): the one conversion between the two, for the
// sockets, the resolver's answers and the reverse look-ups alike.
//
// An IPv6 address keeps its scope id both ways, so a link-local address
// stays bound to its interface. Other families (AF_PACKET, AF_UNSPEC) and
// forms shorter than their family's structure convert to nothing.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "trelvix/core/types/events.hpp"

namespace trelvix::transport {

struct SocketAddr {
  core::IpAddr ip;
  std::uint16_t port = 0;
};

// `addr` in the kernel's form, written over `out`; returns its length.
socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& out);

// The address and port of the `len` bytes at `sa`, or nothing when they are
// not a whole sockaddr_in or sockaddr_in6.
std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

// getnameinfo(3) of `ip` with `flags` (NI_NAMEREQD, ...): the host name, or
// nothing when the look-up fails. Blocks for as long as the resolver takes.
std::optional<std::string> lookup_host_name(const core::IpAddr& ip, int flags);

} // namespace trelvix::transport
