/*
 * Looks up interface properties through ioctl and exchanges ARP packets over a packet socket bound
 * to one interface. The lookups share ioctl_ifreq, which returns the kernel's raw request block,
 * and each picks its answer out at a fixed offset. new_arp uses the index lookup, binds, and only
 * then registers the socket with the executor; the stored index later addresses every outgoing
 * packet. Link-layer addresses for both bind and send come from link_address.
 */
#include "trelvix/transport/packet_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "fd.hpp"
#include "readiness.hpp"
#include "receive.hpp"

namespace trelvix::transport {

// The kernel reads and writes a whole ifreq through the byte array, so a smaller array would be
// overrun.
static_assert(sizeof(ifreq) == std::tuple_size_v<IfReq>);
static_assert(kSiocgifindex == SIOCGIFINDEX && kSiocgifhwaddr == SIOCGIFHWADDR && kSiocgifaddr == SIOCGIFADDR);
static_assert(kEtherTypeArp == ETH_P_ARP);

namespace {

constexpr std::size_t kNameBytes = IFNAMSIZ; // 16, the NUL included

// Copied out bytewise because the byte array need not be aligned for an integer. The value is in
// host order, and four bytes from the offset must lie inside the block.
std::int32_t load_host32(const IfReq& r, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, r.data() + at, sizeof v);
  return v;
}

// Without a hardware address the result suits bind, with one it names the receiver of a packet.
// The protocol field is in network order, so 0x0806 is stored as the bytes 08 06.
sockaddr_ll link_address(int ifindex, const core::MacAddr* mac) {
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(kEtherTypeArp);
  sll.sll_ifindex = ifindex;
  if (mac != nullptr) {
    sll.sll_halen = core::MacAddr::kSize;
    std::ranges::copy(mac->bytes(), sll.sll_addr);
  }
  return sll;
}

} // namespace

std::expected<IfReq, core::Error> ioctl_ifreq(std::string_view interface, unsigned long request) {
  // Serves only as a handle for the ioctl; no traffic passes through it.
  UniqueFd query(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!query) return std::unexpected(last_os_error());

  IfReq req{};
  // The kernel cuts a name at 15 bytes; refusing it here keeps a longer name
  // from silently matching another interface.
  if (interface.size() >= kNameBytes) {
    return std::unexpected(core::Error::config(fmt::format("Interface name too long: {}", interface)));
  }
  // The block starts zeroed and the name has at most 15 bytes, so byte 15 stays zero and ends the
  // string.
  std::ranges::copy(interface, req.begin());

  if (::ioctl(query.get(), request, req.data()) < 0) {
    const int err = errno;
    return std::unexpected(core::Error::config(
        fmt::format("ioctl request {:#x} failed for '{}': {}", request, interface, core::os_error_text(err))));
  }
  return req;
}

std::expected<int, core::Error> get_interface_index(std::string_view interface) {
  auto req = ioctl_ifreq(interface, kSiocgifindex);
  if (!req) return std::unexpected(std::move(req.error()));
  // The answer follows the 16-byte name directly.
  return load_host32(*req, 16);
}

std::expected<core::MacAddr, core::Error> get_interface_mac(std::string_view interface) {
  auto req = ioctl_ifreq(interface, kSiocgifhwaddr);
  if (!req) return std::unexpected(std::move(req.error()));
  core::MacAddr::Bytes mac{};
  // A sockaddr starts at 16; its two-byte family puts the hardware address at 18.
  std::copy_n(req->begin() + 18, mac.size(), mac.begin());
  return core::MacAddr(mac);
}

// Gives the one address the kernel reports for the name; an interface without an IPv4 address
// yields an error. To test for a particular address among several, use interface_has_ipv4.
std::expected<asio::ip::address_v4, core::Error> get_interface_ipv4(std::string_view interface) {
  auto req = ioctl_ifreq(interface, kSiocgifaddr);
  if (!req) return std::unexpected(std::move(req.error()));
  asio::ip::address_v4::bytes_type addr{};
  // A sockaddr_in starts at 16, and two bytes each of family and port put the address at 20. Its
  // bytes are in network order, as bytes_type expects.
  std::copy_n(req->begin() + 20, addr.size(), addr.begin());
  return asio::ip::address_v4(addr);
}

bool interface_has_ipv4(std::string_view interface, asio::ip::address_v4 address) {
  ifaddrs* list = nullptr;
  // A failed listing counts as the address not being there.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
    // An address with a label is listed under it ("eth0:1"); names never hold ':'.
    std::string_view name(a->ifa_name);
    // "eth0:1" is cut to "eth0"; with no colon, find returns npos and the whole name is kept.
    name = name.substr(0, name.find(':'));
    sockaddr_in sin{};
    std::memcpy(&sin, a->ifa_addr, sizeof sin);
    found = name == interface && ntohl(sin.sin_addr.s_addr) == address.to_uint();
  }
  ::freeifaddrs(list);
  return found;
}

std::expected<PacketSocket, core::Error> PacketSocket::new_arp(const asio::any_io_executor& ex,
                                                               std::string_view interface) {
  auto ifindex = get_interface_index(interface);
  if (!ifindex) return std::unexpected(std::move(ifindex.error()));

  // Protocol 0: nothing is queued before the bind below narrows the socket
  // to ARP on this one interface.
  UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    const int err = errno;
    if (err == EPERM || err == EACCES) return std::unexpected(core::Error::packet_socket_permission());
    return std::unexpected(
        core::Error::socket_creation(fmt::format("Failed to create packet socket: {}", core::os_error_text(err))));
  }

  // Binding selects by protocol and interface index, so no hardware address is needed.
  const sockaddr_ll local = link_address(*ifindex, nullptr);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    const int err = errno;
    return std::unexpected(core::Error::socket_creation(
        fmt::format("Failed to bind packet socket to interface: {}", core::os_error_text(err))));
  }

  auto socket = register_socket(ex, std::move(fd));
  if (!socket) return std::unexpected(std::move(socket.error()));
  return PacketSocket(std::move(*socket), *ifindex);
}

int PacketSocket::native_handle() const { return socket_->native_handle(); }

asio::awaitable<std::expected<std::size_t, core::Error>> PacketSocket::send_arp(std::span<const std::uint8_t> data,
                                                                                core::MacAddr destination) {
  const sockaddr_ll to = link_address(ifindex_, &destination);
  // The socket is of the SOCK_DGRAM kind: the kernel builds the link-layer header from this
  // address, and the data starts at the ARP header. The address is copied into the lambda because
  // the send runs after this function has returned.
  return send_on(socket_, [fd = native_handle(), data, to] {
    return try_send_to(fd, data, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  });
}

asio::awaitable<RecvOutcome<ArpFrame>> PacketSocket::recv_arp(std::span<std::uint8_t> buffer,
                                                              Deadline& deadline, core::RunningFlag* stop) {
  auto read_frame = [fd = native_handle(), buffer]() -> std::expected<std::optional<ArpFrame>, core::Error> {
    sockaddr_ll from{};
    socklen_t from_len = sizeof from;
    ssize_t n;
    do {
      n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Nothing queued is no error: the empty optional tells it apart from a failed read.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<ArpFrame>();
      return std::unexpected(last_os_error());
    }
    core::MacAddr::Bytes mac{};
    // sll_addr has room for 8 bytes, of which an Ethernet address fills the first 6.
    std::copy_n(from.sll_addr, mac.size(), mac.begin());
    // The length excludes the link-layer header, which the kernel has removed. The packet type
    // tells a broadcast from a frame addressed to this host.
    return ArpFrame{static_cast<std::size_t>(n), core::MacAddr(mac), from.sll_pkttype};
  };
  return receive_on<ArpFrame>(socket_, read_frame, deadline, stop);
}

} // namespace trelvix::transport
