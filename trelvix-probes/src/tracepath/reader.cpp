#include "tracepath/reader.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/bytes.hpp"
#include "protocol/icmp.hpp"

namespace trelvix::probes::tracepath {

namespace {

constexpr std::size_t kMinIpHeader = 20;
constexpr std::size_t kQuotedUdpEnd = 28; // quoted IPv4 header + UDP header
constexpr std::uint8_t kProtoUdp = 17;
// Enough for any backlog a wait can meet without letting a flood pin us.
constexpr std::size_t kDiscardCap = 1024;

std::optional<core::IpAddr> ipv4_of(const sockaddr* sa, std::size_t len) {
  if (sa == nullptr || len < sizeof(sockaddr_in) || sa->sa_family != AF_INET) return std::nullopt;
  sockaddr_in sin{};
  std::memcpy(&sin, sa, sizeof sin);
  return core::IpAddr(asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)));
}

// Reports queued on the socket's error queue (IP_RECVERR) hold receive
// buffer space until read; dropping them keeps answers from being refused.
std::size_t drain_error_queue(int fd) {
  std::size_t n = 0;
  std::array<std::uint8_t, kIcmpReadSize> buf{};
  for (; n < kDiscardCap; ++n) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
  }
  return n;
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

asio::awaitable<std::expected<IcmpResponse, core::Error>> wait_for_answer(
    IcmpSocket& socket, std::chrono::steady_clock::time_point deadline, std::uint64_t expired_ms,
    core::RunningFlag* stop) {
  std::array<std::uint8_t, kIcmpReadSize> buf{};
  asio::steady_timer timer(socket.get_executor());
  // A stop ends the wait as the deadline would. Chosen out here: g++ 12
  // evaluates both arms of a conditional inside a co_await expression.
  const asio::cancellation_slot stop_slot = stop ? stop->slot() : asio::cancellation_slot();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (stop && !stop->is_running())) co_return std::unexpected(core::Error::timeout(expired_ms));
    const std::uint64_t remaining_ms = whole_ms(deadline - now);

    // A real receive, not a readiness wait: the reactor is edge-triggered and
    // a datagram landing between a would-block read and a new wait would be
    // missed until the next one arrived.
    asio::generic::raw_protocol::endpoint sender;
    timer.expires_at(deadline);
    auto [order, recv_ec, len, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            socket.async_receive_from(asio::buffer(buf), sender, asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(),
                        asio::bind_cancellation_slot(stop_slot, asio::use_awaitable));
    (void)order;
    (void)timer_ec;

    if (!recv_ec) {
      auto from = ipv4_of(sender.data(), sender.size());
      if (!from) continue;
      if (auto response = decode_icmp_datagram(std::span(buf.data(), len), *from)) co_return std::move(*response);
      continue; // not an answer: the deadline stays where it was
    }
    if (recv_ec == asio::error::operation_aborted) co_return std::unexpected(core::Error::timeout(remaining_ms));
    // With IP_RECVERR the kernel hands errors about other traffic to the
    // next read; they say nothing about our probe.
    if (drain_error_queue(socket.native_handle()) > 0) continue;
    co_return std::unexpected(core::Error::io(recv_ec));
  }
}

} // namespace

std::optional<IcmpResponse> decode_icmp_datagram(std::span<const std::uint8_t> datagram,
                                                 const core::IpAddr& sender) {
  if (datagram.size() < kQuotedUdpEnd) return std::nullopt;
  const std::size_t h = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
  if (h < kMinIpHeader || h + core::IcmpHeader::kSize > datagram.size()) return std::nullopt;
  auto header = core::IcmpHeader::from_bytes(datagram.subspan(h));
  if (!header) return std::nullopt;
  auto type = core::icmp_type_try_from(header->type());
  if (!type || !sender.is_v4()) return std::nullopt;

  IcmpResponse r{.quoted = {}, .mtu = std::nullopt, .source = sender, .port_unreachable = false,
                 .type = header->type(), .code = header->code(), .ttl = datagram[8]};
  switch (*type) {
  case core::IcmpType::DestinationUnreachable:
    if (header->code() == 4 && datagram.size() - h >= 12) {
      r.mtu = core::load_be16(datagram, h + 6);
    } else {
      r.port_unreachable = header->code() == 3;
    }
    break;
  case core::IcmpType::TimeExceeded:
    break;
  default:
    return std::nullopt;
  }
  const auto quoted = datagram.subspan(h + core::IcmpHeader::kSize);
  r.quoted.assign(quoted.begin(), quoted.end());
  return r;
}

bool is_our_response(const IcmpResponse& response, std::uint16_t local_port, const core::IpAddr& destination) {
  const auto& q = response.quoted;
  if (q.size() < kQuotedUdpEnd) return false;
  // Our probes never carry IP options, so the UDP header follows at 20.
  if (q[0] != 0x45 || q[9] != kProtoUdp) return false;
  if (core::load_be16(q, 20) != local_port) return false;
  return !destination.is_v4() || core::load_be32(q, 16) == destination.to_v4().to_uint();
}

bool ends_path(const IcmpResponse& response) {
  return response.type == kIcmpDestUnreach && response.code != kCodePortUnreachable &&
         response.code != kCodeFragNeeded;
}

std::uint16_t quoted_ip_id(const IcmpResponse& response) { return core::load_be16(response.quoted, 4); }

std::expected<std::optional<IcmpResponse>, core::Error> read_and_parse_icmp(int fd) {
  std::array<std::uint8_t, kIcmpReadSize> buf{};
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  const ssize_t n =
      ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<IcmpResponse>{};
    return std::unexpected(core::Error::io(errno));
  }
  auto sender = ipv4_of(reinterpret_cast<const sockaddr*>(&from), from_len);
  if (!sender) return std::optional<IcmpResponse>{};
  return decode_icmp_datagram(std::span(buf.data(), static_cast<std::size_t>(n)), *sender);
}

std::size_t discard_pending(int fd) {
  std::size_t n = 0;
  std::array<std::uint8_t, 64> buf{};
  for (; n < kDiscardCap; ++n) {
    if (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      break;
    // Any other failure is a pending asynchronous error, now consumed.
  }
  return n + drain_error_queue(fd);
}

asio::awaitable<std::expected<IcmpResponse, core::Error>> recv_icmp_response_until(
    IcmpSocket& socket, std::chrono::steady_clock::time_point deadline, core::RunningFlag* stop) {
  co_return co_await wait_for_answer(socket, deadline, 0, stop);
}

asio::awaitable<std::expected<IcmpResponse, core::Error>> recv_icmp_response(IcmpSocket& socket,
                                                                             core::Duration timeout) {
  const auto deadline = core::saturating_deadline(std::chrono::steady_clock::now(), timeout);
  co_return co_await wait_for_answer(
      socket, deadline, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()),
      nullptr);
}

} // namespace trelvix::probes::tracepath
