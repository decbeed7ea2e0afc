#include "trelvix/transport/raw_socket.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "control.hpp"
#include "fd.hpp"
#include "readiness.hpp"
#include "trelvix/core/types/duration.hpp"
#include "trelvix/core/types/metrics.hpp"

namespace trelvix::transport {

namespace {

std::expected<UniqueFd, core::Error> open_socket(int family, int protocol, bool allow_datagram) {
  constexpr int flags = SOCK_NONBLOCK | SOCK_CLOEXEC;
  if (allow_datagram) {
    int fd = ::socket(family, SOCK_DGRAM | flags, protocol);
    if (fd >= 0) return UniqueFd(fd);
  }
  int fd = ::socket(family, SOCK_RAW | flags, protocol);
  if (fd >= 0) return UniqueFd(fd);
  const int err = errno;
  if (err == EPERM || err == EACCES) return std::unexpected(core::Error::permission_denied(kRawSocketPermissionText));
  return std::unexpected(core::Error::socket_creation(core::os_error_text(err)));
}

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

// One non-blocking recvmsg with its control data; the errno on failure
// (EAGAIN when nothing waits).
std::expected<std::pair<RecvResult, bool>, int> read_message(int fd, std::span<std::uint8_t> buffer, int flags) {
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
  const ControlData control_data = parse_control(msg);
  RecvResult r;
  r.len = static_cast<std::size_t>(n);
  r.from = to_socket_addr(from, msg.msg_namelen);
  r.ttl = control_data.ttl;
  r.stamp = control_data.stamp;
  r.icmp_error = control_data.icmp_error;
  return std::pair{std::move(r), control_data.transmit_stamp};
}

} // namespace

std::expected<RawSocketTransport, core::Error> RawSocketTransport::new_icmp(const asio::any_io_executor& ex) {
  return create(ex, AF_INET, IPPROTO_ICMP, false);
}

std::expected<RawSocketTransport, core::Error> RawSocketTransport::new_icmp_raw(const asio::any_io_executor& ex) {
  return create(ex, AF_INET, IPPROTO_ICMP, false, false);
}

std::expected<RawSocketTransport, core::Error> RawSocketTransport::create(const asio::any_io_executor& ex,
                                                                          int family, int protocol, bool ipv6,
                                                                          bool allow_datagram) {
  auto fd = open_socket(family, protocol, allow_datagram);
  if (!fd) return std::unexpected(fd.error());

  int type = 0;
  socklen_t type_len = sizeof type;
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_TYPE, &type, &type_len) < 0) return std::unexpected(last_os_error());
  const bool datagram = type == SOCK_DGRAM;

  auto ttl_option = ipv6 ? set_int_option(fd->get(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1)
                         : set_int_option(fd->get(), IPPROTO_IP, IP_RECVTTL, 1);
  if (!ttl_option) return std::unexpected(ttl_option.error());
  // The datagram kind hears of ICMP errors about its requests only here.
  if (datagram) {
    auto recverr = ipv6 ? set_int_option(fd->get(), IPPROTO_IPV6, IPV6_RECVERR, 1)
                        : set_int_option(fd->get(), IPPROTO_IP, IP_RECVERR, 1);
    if (!recverr) return std::unexpected(recverr.error());
  }

  // Kernel stamps when the kernel gives them; the probes fall back to the
  // user-space clock otherwise.
  const bool stamps = enable_timestamps(fd->get());

  // Registration with the reactor happens here; the descriptor object owns
  // the fd from now on and closes it with its last holder.
  asio::error_code ec;
  auto socket = std::make_shared<asio::posix::stream_descriptor>(ex);
  socket->assign(fd->get(), ec);
  if (ec) return std::unexpected(core::Error::io(ec));
  (void)fd->release();
  RawSocketTransport transport(std::move(socket), datagram, ipv6);
  transport.stamps_->enabled = stamps;
  return transport;
}

int RawSocketTransport::native_handle() const { return socket_->native_handle(); }

std::expected<void, core::Error> RawSocketTransport::set_ttl(std::uint8_t ttl) {
  if (ttl == 0) return std::unexpected(core::Error::config("TTL must be between 1 and 255"));
  return is_ipv6_ ? set_int_option(native_handle(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl)
                  : set_int_option(native_handle(), IPPROTO_IP, IP_TTL, ttl);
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
    }
  }
}

std::expected<void, core::Error> RawSocketTransport::accept_only(std::initializer_list<std::uint8_t> types) {
  if (is_datagram_) return {}; // the kernel delivers only this socket's own traffic
  if (is_ipv6_) {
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
  const socklen_t to_len = from_socket_addr(destination, to);
  ssize_t n;
  do {
    n = ::sendto(native_handle(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), to_len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return std::unexpected(last_os_error());
  }
  if (stamps_->enabled) ++stamps_->pending;
  return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

asio::awaitable<std::expected<std::size_t, core::Error>> RawSocketTransport::send(
    std::span<const std::uint8_t> message, SocketAddr destination) {
  auto socket = socket_; // keeps the descriptor open across the wait
  for (;;) {
    auto sent = try_send(message, destination);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (*sent) co_return **sent;
    auto [ec] = co_await socket->async_wait(Descriptor::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(core::Error::io(ec));
  }
}

std::expected<std::optional<RecvResult>, core::Error> RawSocketTransport::try_recv(std::span<std::uint8_t> buffer) {
  auto got = read_message(native_handle(), buffer, 0);
  if (got) return std::optional<RecvResult>(std::move(got->first));
  // With IP_RECVERR a pending ICMP error also fails the plain read (the
  // socket's error, e.g. EHOSTUNREACH); its details wait in the error
  // queue, together with our transmit stamps.
  if (got.error() != EAGAIN && !is_datagram_) return std::unexpected(core::Error::io(got.error()));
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

asio::awaitable<std::expected<RecvResult, core::Error>> RawSocketTransport::recv(std::span<std::uint8_t> buffer,
                                                                               std::chrono::nanoseconds timeout) {
  if (timeout.count() < 0) timeout = timeout.zero();
  co_return co_await receive(buffer, core::saturating_deadline(Clock::now(), timeout), nullptr,
                             core::whole_ms(timeout));
}

asio::awaitable<std::expected<RecvResult, core::Error>> RawSocketTransport::recv(std::span<std::uint8_t> buffer,
                                                                               Deadline deadline,
                                                                               core::RunningFlag* stop) {
  co_return co_await receive(buffer, deadline, stop,
                             static_cast<std::uint64_t>(std::max<std::int64_t>(
                                 0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count())));
}

asio::awaitable<std::expected<RecvResult, core::Error>> RawSocketTransport::receive(std::span<std::uint8_t> buffer,
                                                                                  Deadline deadline,
                                                                                  core::RunningFlag* stop,
                                                                                  std::uint64_t timeout_ms) {
  auto socket = socket_;
  std::optional<asio::steady_timer> timer; // made only when a wait is needed

  for (;;) {
    if (Clock::now() >= deadline || (stop && !stop->is_running()))
      co_return std::unexpected(core::Error::timeout(timeout_ms));

    auto got = try_recv(buffer);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got) co_return std::move(**got);

    if (!timer) timer.emplace(socket->get_executor());
    auto wake = co_await wait_readable(*socket, *timer, deadline, stop);
    if (!wake) co_return std::unexpected(std::move(wake.error()));
    if (*wake != Wake::Ready) co_return std::unexpected(core::Error::timeout(timeout_ms));
  }
}

} // namespace trelvix::transport
