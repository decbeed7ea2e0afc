/*
 * Opens a raw ICMPv4 socket that hands out only destination-unreachable and time-exceeded
 * messages, each with its sender and receive stamp. All socket options are set on the bare
 * descriptor before register_socket passes it to the executor, so a failed step ends in an error
 * and no half-configured object. After that, recv pairs a non-blocking read with receive_on, which
 * is given the deadline and the stop flag.
 */
#include "trelvix/transport/icmp_error_socket.hpp"

#include <cerrno>

#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "trelvix/core/protocol/icmp.hpp"
#include "control.hpp"
#include "fd.hpp"
#include "readiness.hpp"
#include "receive.hpp"

namespace trelvix::transport {

std::expected<IcmpErrorSocket, core::Error> IcmpErrorSocket::open(const asio::any_io_executor& ex) {
  UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd) {
    // Copied at once, since later calls may overwrite errno.
    const int err = errno;
    if (err == EPERM || err == EACCES) return std::unexpected(core::Error::icmp_error_socket_permission());
    return std::unexpected(core::Error::socket_creation(core::os_error_text(err)));
  }
  // Only errors can answer a probe; the kernel drops the rest (echo replies
  // of other programs, redirects) before they cost a wake-up. A set bit
  // blocks that type.
  icmp_filter filter{};
  // With the standard types 3 and 11 the two bits make 0x808, and the inverted mask is 0xFFFFF7F7.
  filter.data = ~((1U << core::icmpv4::kDestinationUnreachable) | (1U << core::icmpv4::kTimeExceeded));
  if (::setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter) < 0)
    return std::unexpected(last_os_error());
  // Without receive stamps an answer is timed by the user-space clock.
  (void)enable_timestamps(fd.get());

  auto socket = register_socket(ex, std::move(fd));
  if (!socket) return std::unexpected(std::move(socket.error()));
  return IcmpErrorSocket(std::move(*socket));
}

int IcmpErrorSocket::native_handle() const { return socket_->native_handle(); }

std::size_t IcmpErrorSocket::discard_pending() { return discard_queued(native_handle()); }

asio::awaitable<RecvOutcome<RecvResult>> IcmpErrorSocket::recv(std::span<std::uint8_t> buffer, Deadline& deadline,
                                                               core::RunningFlag* stop) {
  // The read has three results: a message, an empty optional when nothing is queued, or an error.
  // The buffer is only viewed, so it must outlive the awaited receive.
  auto read = [fd = native_handle(), buffer]() -> std::expected<std::optional<RecvResult>, core::Error> {
    auto got = receive_message(fd, buffer, 0);
    if (!got) {
      if (got.error() == EAGAIN) return std::optional<RecvResult>();
      return std::unexpected(core::Error::io(got.error()));
    }
    RecvResult r;
    r.len = got->len;
    r.from = got->from;
    r.stamp = got->control.stamp;
    return std::optional<RecvResult>(std::move(r));
  };
  return receive_on<RecvResult>(socket_, read, deadline, stop);
}

} // namespace trelvix::transport
