#include "trelvix/transport/udp_probe_socket.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "fd.hpp"
#include "readiness.hpp"
#include "receive.hpp"

namespace trelvix::transport {

namespace {

// Enough for any backlog a wait can meet without letting a flood pin us.
constexpr std::size_t kDiscardCap = 1024;

core::Error open_error(int err) {
  if (err == EPERM || err == EACCES) return core::Error::udp_socket_permission();
  return core::Error::socket_creation(core::os_error_text(err));
}

// Stamped as the datagram is queued to the device, which every device does,
// whether or not its driver stamps in software. Where the errors come to
// this socket, the stamp alone and receive stamps of the errors; else the
// copy of the datagram with its stamp, whose identification names the probe.
bool request_stamps(int fd, const core::IpFamily& family) {
  int flags = SOF_TIMESTAMPING_TX_SCHED | SOF_TIMESTAMPING_SOFTWARE;
  if (family.udp_errors_queued) flags |= SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_RX_SOFTWARE;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
}

} // namespace

std::expected<UdpProbeSocket, core::Error> UdpProbeSocket::open(const asio::any_io_executor& ex,
                                                                const core::IpFamily& family) {
  UniqueFd fd(::socket(family.domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return std::unexpected(open_error(errno));
  if (auto r = set_int_option(fd.get(), family.option_level, family.mtu_discover_option, family.mtu_discover_probe);
      !r)
    return std::unexpected(r.error());
  if (family.udp_errors_queued) {
    for (int option : {family.receive_errors, family.receive_hop_limit}) {
      if (auto r = set_int_option(fd.get(), family.option_level, option, 1); !r) return std::unexpected(r.error());
    }
  }
  // Asked for here: a later drop of privileges does not take them away.
  const bool stamps = request_stamps(fd.get(), family);

  // All zero: the family's any address, port 0. The kernel reads only as
  // much of it as the family's address takes.
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family.domain);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0)
    return std::unexpected(last_os_error());
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) < 0)
    return std::unexpected(last_os_error());
  const auto bound = from_sockaddr(reinterpret_cast<const sockaddr*>(&local), local_len);
  const std::uint16_t port = bound ? bound->port : 0;

  auto socket = register_socket(ex, std::move(fd));
  if (!socket) return std::unexpected(std::move(socket.error()));
  return UdpProbeSocket(std::move(*socket), family, port, stamps);
}

int UdpProbeSocket::native_handle() const { return socket_->native_handle(); }

std::expected<void, core::Error> UdpProbeSocket::connect(const core::IpAddr& destination, std::uint16_t port) {
  if (core::family_of(destination) != *family_) return std::unexpected(core::Error::io(EAFNOSUPPORT));
  sockaddr_storage to{};
  const socklen_t to_len = to_sockaddr({destination, port}, to);
  if (::connect(native_handle(), reinterpret_cast<const sockaddr*>(&to), to_len) < 0)
    return std::unexpected(last_os_error());
  return {};
}

std::expected<void, core::Error> UdpProbeSocket::set_hop_limit(std::uint8_t hops) {
  return set_int_option(native_handle(), family_->option_level, family_->hop_limit_option, hops);
}

std::optional<std::uint32_t> UdpProbeSocket::route_mtu() const {
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const int rc = ::getsockopt(native_handle(), family_->option_level, family_->mtu_option, &mtu, &len);
  if (rc < 0 || mtu <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(mtu);
}

asio::awaitable<std::expected<std::size_t, core::Error>> UdpProbeSocket::send(std::span<const std::uint8_t> datagram) {
  // An ICMP error about an earlier probe leaves a pending error on the
  // connected socket that the next send would report instead of sending.
  int pending = 0;
  socklen_t pending_len = sizeof pending;
  (void)::getsockopt(native_handle(), SOL_SOCKET, SO_ERROR, &pending, &pending_len);
  return send_on(socket_, [fd = native_handle(), datagram] { return try_send_to(fd, datagram, nullptr, 0); });
}

std::expected<std::optional<ErrorQueueMessage>, core::Error> UdpProbeSocket::try_read_error(
    std::span<std::uint8_t> buffer) {
  auto got = receive_message(native_handle(), buffer, MSG_ERRQUEUE);
  if (!got) {
    if (got.error() == EAGAIN) return std::optional<ErrorQueueMessage>();
    return std::unexpected(core::Error::io(got.error()));
  }
  ControlData& data = got->control;
  return std::optional<ErrorQueueMessage>(std::in_place, ErrorQueueMessage{
                                                             .len = got->len,
                                                             .about = got->from,
                                                             .icmp_error = std::move(data.icmp_error),
                                                             .transmit_stamp = data.transmit_stamp,
                                                             .hop_limit = data.ttl,
                                                             .stamp = data.stamp,
                                                         });
}

std::size_t UdpProbeSocket::discard_data() { return discard_queued(native_handle(), kDiscardCap); }

std::size_t UdpProbeSocket::discard_pending() {
  std::size_t n = discard_data();
  std::array<std::uint8_t, 64> scratch{};
  for (std::size_t i = 0; i < kDiscardCap; ++i, ++n) {
    auto got = try_read_error(scratch);
    if (!got || !*got) break;
  }
  return n;
}

asio::awaitable<RecvOutcome<ErrorQueueMessage>> UdpProbeSocket::recv_error(std::span<std::uint8_t> buffer,
                                                                          Deadline& deadline, core::RunningFlag* stop) {
  return receive_on<ErrorQueueMessage>(
      socket_,
      [this, buffer]() -> std::expected<std::optional<ErrorQueueMessage>, core::Error> {
        for (;;) {
          auto got = try_read_error(buffer);
          // A datagram on the data queue also makes the socket readable:
          // read it away, or the wait would end at once again and again.
          if (!got || *got || discard_data() == 0) return got;
        }
      },
      deadline, stop);
}

} // namespace trelvix::transport
