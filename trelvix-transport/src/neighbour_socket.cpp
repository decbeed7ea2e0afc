/*
 * Sends caller-built IPv6 datagrams on one interface and receives the neighbour advertisements
 * that arrive there. The interface name is resolved to an index once, in open; the socket is bound
 * to the name, while the index is kept to scope each destination in send. Received messages carry
 * the hop limit and arrival interface that the options set in open make the kernel report. A
 * separate helper lists the IPv6 addresses of an interface and needs no socket object.
 */
#include "trelvix/transport/neighbour_socket.hpp"

#include <cerrno>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "trelvix/transport/address.hpp"
#include "control.hpp"
#include "fd.hpp"
#include "readiness.hpp"
#include "receive.hpp"
#include "trelvix/core/protocol/icmpv6.hpp"
#include "trelvix/transport/packet_socket.hpp"

namespace trelvix::transport {

namespace {

// Not in every libc's headers; the kernel's value since Linux 4.5.
constexpr int kIpv6HdrIncl = 36;

} // namespace

std::expected<NeighbourSocket, core::Error> NeighbourSocket::open(const asio::any_io_executor& ex,
                                                                  std::string_view interface) {
  // Looked up before the raw socket is created, so an unknown interface is reported as such even
  // to a caller without the right to open one.
  auto ifindex = get_interface_index(interface);
  if (!ifindex) return std::unexpected(std::move(ifindex.error()));

  UniqueFd fd(::socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6));
  if (!fd) {
    const int err = errno;
    if (err == EPERM || err == EACCES) return std::unexpected(core::Error::neighbour_socket_permission());
    return std::unexpected(core::Error::socket_creation(
        fmt::format("Failed to create raw ICMPv6 socket: {}", core::os_error_text(err))));
  }
  // Bound to the interface: what arrives on another link never reaches us.
  const std::string name(interface);
  // The length leaves out the NUL. The index lookup has already refused names of 16 bytes or more,
  // so the kernel has nothing to cut.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) < 0) {
    const int err = errno;
    return std::unexpected(core::Error::socket_creation(
        fmt::format("Failed to bind raw ICMPv6 socket to interface: {}", core::os_error_text(err))));
  }
  // Left uninitialised because blocking all types writes the whole filter. The order matters:
  // blocking after the pass would shut out advertisements too.
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(core::icmpv6::kNeighbourAdvertisement, &filter);
  if (::setsockopt(fd.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) < 0)
    return std::unexpected(last_os_error());
  // The first option makes the caller supply the IPv6 header in each datagram it sends. The other
  // two attach the hop limit and the arrival interface to each message as control data, which recv
  // returns.
  for (const int option : {kIpv6HdrIncl, int{IPV6_RECVHOPLIMIT}, int{IPV6_RECVPKTINFO}}) {
    if (auto set = set_int_option(fd.get(), IPPROTO_IPV6, option, 1); !set) return std::unexpected(set.error());
  }

  auto socket = register_socket(ex, std::move(fd));
  if (!socket) return std::unexpected(std::move(socket.error()));
  return NeighbourSocket(std::move(*socket), *ifindex);
}

int NeighbourSocket::native_handle() const { return socket_->native_handle(); }

asio::awaitable<std::expected<std::size_t, core::Error>> NeighbourSocket::send(
    std::span<const std::uint8_t> datagram, const asio::ip::address_v6& destination) {
  // Scoped to the interface: a multicast group names no link of its own.
  const asio::ip::address_v6 scoped(destination.to_bytes(), static_cast<unsigned long>(ifindex_));
  sockaddr_storage to{};
  // Port 0, because a raw IPv6 socket takes this field for a protocol number; zero leaves the
  // socket's own.
  const socklen_t to_len = to_sockaddr({core::IpAddr(scoped), 0}, to);
  // The address is captured by value since this function returns before the send runs, and its
  // locals are gone by then. The datagram is only viewed and must stay alive until the send
  // completes.
  return send_on(socket_, [fd = native_handle(), datagram, to, to_len] {
    return try_send_to(fd, datagram, reinterpret_cast<const sockaddr*>(&to), to_len);
  });
}

asio::awaitable<RecvOutcome<NeighbourMessage>> NeighbourSocket::recv(std::span<std::uint8_t> buffer,
                                                                     Deadline& deadline, core::RunningFlag* stop) {
  auto read = [fd = native_handle(), buffer]() -> std::expected<std::optional<NeighbourMessage>, core::Error> {
    auto got = receive_message(fd, buffer, 0);
    if (!got) {
      if (got.error() == EAGAIN) return std::optional<NeighbourMessage>();
      return std::unexpected(core::Error::io(got.error()));
    }
    return NeighbourMessage{got->len, got->from, got->control.ttl, got->control.ifindex};
  };
  return receive_on<NeighbourMessage>(socket_, read, deadline, stop);
}

std::vector<asio::ip::address_v6> interface_ipv6_addresses(std::string_view interface) {
  std::vector<asio::ip::address_v6> out;
  ifaddrs* list = nullptr;
  // A failed listing gives an empty result, the same as an interface without IPv6 addresses.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An entry may have no address at all, so the null check has to come before the family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6 || a->ifa_name == nullptr) continue;
    if (std::string_view(a->ifa_name) != interface) continue;
    // An interface has one entry for each of its addresses, so the loop goes on after a match.
    if (auto addr = from_sockaddr(a->ifa_addr, sizeof(sockaddr_in6))) out.push_back(addr->ip.to_v6());
  }
  ::freeifaddrs(list);
  return out;
}

} // namespace trelvix::transport
