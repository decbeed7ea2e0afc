#include "trelvix/transport/raw_socket.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "control.hpp"
#include "fd.hpp"
#include "readiness.hpp"
#include "receive.hpp"

namespace trelvix::transport {

namespace {

std::expected<UniqueFd, core::Error> open_socket(const core::IpFamily& family, bool allow_datagram) {
  constexpr int flags = SOCK_NONBLOCK | SOCK_CLOEXEC;
  if (allow_datagram) {
    int fd = ::socket(family.domain, SOCK_DGRAM | flags, family.socket_protocol);
    if (fd >= 0) return UniqueFd(fd);
  }
  int fd = ::socket(family.domain, SOCK_RAW | flags, family.socket_protocol);
  if (fd >= 0) return UniqueFd(fd);
  const int err = errno;
  if (err == EPERM || err == EACCES) return std::unexpected(core::Error::raw_socket_permission());
  return std::unexpected(core::Error::socket_creation(core::os_error_text(err)));
}

// One non-blocking recvmsg with its control data, and whether it was a
// transmit stamp; the errno on failure (EAGAIN when nothing waits).
std::expected<std::pair<RecvResult, bool>, int> read_message(int fd, std::span<std::uint8_t> buffer, int flags) {
  auto got = receive_message(fd, buffer, flags);
  if (!got) return std::unexpected(got.error());
  RecvResult r;
  r.len = got->len;
  r.from = got->from;
  r.ttl = got->control.ttl;
  r.stamp = got->control.stamp;
  r.icmp_error = got->control.icmp_error;
  return std::pair{std::move(r), got->control.transmit_stamp};
}

} // namespace

std::expected<RawSocketTransport, core::Error> RawSocketTransport::new_icmp_raw(const asio::any_io_executor& ex) {
  return create(ex, core::kIpv4, false);
}

std::expected<RawSocketTransport, core::Error> RawSocketTransport::create(const asio::any_io_executor& ex,
                                                                          const core::IpFamily& family,
                                                                          bool allow_datagram) {
  auto fd = open_socket(family, allow_datagram);
  if (!fd) return std::unexpected(fd.error());

  int type = 0;
  socklen_t type_len = sizeof type;
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_TYPE, &type, &type_len) < 0) return std::unexpected(last_os_error());
  const bool datagram = type == SOCK_DGRAM;

  auto ttl_option = set_int_option(fd->get(), family.option_level, family.receive_hop_limit, 1);
  if (!ttl_option) return std::unexpected(ttl_option.error());
  // The datagram kind hears of ICMP errors about its requests only here.
  if (datagram) {
    auto recverr = set_int_option(fd->get(), family.option_level, family.receive_errors, 1);
    if (!recverr) return std::unexpected(recverr.error());
  }

  // Kernel stamps when the kernel gives them; the probes fall back to the
  // user-space clock otherwise.
  const bool stamps = enable_timestamps(fd->get());

  auto socket = register_socket(ex, std::move(*fd));
  if (!socket) return std::unexpected(std::move(socket.error()));
  RawSocketTransport transport(std::move(*socket), datagram, family);
  transport.stamps_->enabled = stamps;
  return transport;
}

int RawSocketTransport::native_handle() const { return socket_->native_handle(); }

std::expected<void, core::Error> RawSocketTransport::set_ttl(std::uint8_t ttl) {
  if (ttl == 0) return std::unexpected(core::Error::ttl_out_of_range());
  return set_int_option(native_handle(), family_->option_level, family_->hop_limit_option, ttl);
}

void RawSocketTransport::set_receive_buffer(int bytes) {
  // Beyond the system's limit only with CAP_NET_ADMIN; without it the
  // kernel caps the plain option at that limit, which is still the best
  // there is.
  if (::setsockopt(native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
  (void)::setsockopt(native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void RawSocketTransport::take_error_queue(std::span<std::uint8_t> buffer, std::optional<RecvResult>* icmp_error) {
  // Without ICMP errors to look for, the read stops at the last stamp
  // owed: no read that is known to find nothing.
  while (icmp_error || stamps_->pending > 0) {
    auto queued = read_message(native_handle(), buffer, MSG_ERRQUEUE);
    if (!queued) return;
    auto& [message, transmit] = *queued;
    if (transmit) {
      if (stamps_->pending > 0) --stamps_->pending;
      stamps_->last_send = message.stamp;
    } else if (message.icmp_error && icmp_error) {
      *icmp_error = std::move(message);
      return;
    } else if (message.icmp_error && is_datagram_ && stamps_->held.size() < Stamps::kMostHeld) {
      // Read on the way to a stamp: kept for the next receive, which would
      // otherwise never see it (a run with many requests in flight).
      const auto kept = buffer.first(std::min(message.len, buffer.size()));
      stamps_->held.push_back({*message.icmp_error, message.from, std::vector<std::uint8_t>(kept.begin(), kept.end())});
    }
  }
}

std::expected<void, core::Error> RawSocketTransport::accept_only(std::initializer_list<std::uint8_t> types) {
  if (is_datagram_) return {}; // the kernel delivers only this socket's own traffic
  // Each family's kernel has its own filter: ICMPv6's any type, ICMP's a
  // mask of the first 32.
  if (family_->socket_protocol == IPPROTO_ICMPV6) {
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (auto t : types) ICMP6_FILTER_SETPASS(t, &filter);
    if (::setsockopt(native_handle(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) < 0)
      return std::unexpected(last_os_error());
    return {};
  }
  icmp_filter filter{};
  filter.data = ~0U; // a set bit blocks that type
  for (auto t : types) {
    if (t < 32) filter.data &= ~(1U << t);
  }
  if (::setsockopt(native_handle(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter) < 0)
    return std::unexpected(last_os_error());
  return {};
}

std::expected<std::optional<std::size_t>, core::Error> RawSocketTransport::try_send(std::span<const std::uint8_t> message,
                                                                                    SocketAddr destination) {
  // A stamp still queued belongs to an earlier datagram: read it away, so
  // that the next one found is this datagram's.
  if (stamps_->pending > 0) {
    std::array<std::uint8_t, 64> scratch{};
    take_error_queue(scratch, nullptr);
    stamps_->pending = 0;
  }
  stamps_->last_send.reset();
  sockaddr_storage to{};
  const socklen_t to_len = to_sockaddr(destination, to);
  auto sent = try_send_to(native_handle(), message, reinterpret_cast<const sockaddr*>(&to), to_len);
  if (sent && *sent && stamps_->enabled) ++stamps_->pending;
  return sent;
}

std::expected<std::optional<RecvResult>, core::Error> RawSocketTransport::try_recv(std::span<std::uint8_t> buffer) {
  auto got = read_message(native_handle(), buffer, 0);
  if (got) return std::optional<RecvResult>(std::move(got->first));
  // With IP_RECVERR a pending ICMP error also fails the plain read (the
  // socket's error, e.g. EHOSTUNREACH); its details wait in the error
  // queue, together with our transmit stamps.
  if (got.error() != EAGAIN && !is_datagram_) return std::unexpected(core::Error::io(got.error()));
  if (!stamps_->held.empty()) {
    const HeldError& held = stamps_->held.front();
    RecvResult out;
    out.len = std::min(held.bytes.size(), buffer.size());
    std::copy_n(held.bytes.begin(), out.len, buffer.begin());
    out.from = held.from;
    out.icmp_error = held.error;
    stamps_->held.pop_front();
    return std::optional<RecvResult>(std::move(out));
  }
  if (is_datagram_ || stamps_->pending > 0) {
    std::optional<RecvResult> error;
    take_error_queue(buffer, is_datagram_ ? &error : nullptr);
    if (error) return error;
  }
  return std::optional<RecvResult>();
}

std::optional<std::chrono::system_clock::time_point> RawSocketTransport::send_stamp() {
  if (!stamps_->last_send && stamps_->pending > 0) {
    std::array<std::uint8_t, 64> scratch{};
    take_error_queue(scratch, nullptr);
  }
  return stamps_->last_send;
}

asio::awaitable<std::expected<void, core::Error>> RawSocketTransport::wait_writable() {
  auto socket = socket_; // keeps the descriptor open across the wait
  co_return co_await transport::wait_writable(*socket);
}

asio::awaitable<std::expected<Wake, core::Error>> RawSocketTransport::wait_readable(Clock::time_point deadline,
                                                                                    core::RunningFlag* stop) {
  auto socket = socket_;
  co_return co_await transport::wait_readable(*socket, deadline, stop);
}

} // namespace trelvix::transport
