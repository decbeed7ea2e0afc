#include "readiness.hpp"

#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>

#include "fd.hpp"

namespace trelvix::transport {

asio::awaitable<std::expected<std::size_t, core::Error>> send_datagram(Descriptor& socket,
                                                                       std::span<const std::uint8_t> data,
                                                                       const sockaddr* to, socklen_t to_len) {
  for (;;) {
    ssize_t n;
    do {
      n = ::sendto(socket.native_handle(), data.data(), data.size(), 0, to, to_len);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(last_os_error());
    auto [ec] = co_await socket.async_wait(Descriptor::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(core::Error::io(ec));
  }
}

asio::awaitable<std::expected<bool, core::Error>> wait_until(Descriptor& socket, Descriptor::wait_type what,
                                                             asio::steady_timer& timer,
                                                             std::chrono::steady_clock::time_point deadline) {
  timer.expires_at(deadline);
  // Whichever ends first cancels the other; both have finished on return.
  auto [order, wait_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(socket.async_wait(what, asio::experimental::deferred),
                                                       timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (wait_ec) co_return std::unexpected(core::Error::io(wait_ec));
    co_return true;
  }
  // A timer cancelled from outside did not reach the deadline.
  co_return static_cast<bool>(timer_ec);
}

} // namespace trelvix::transport
