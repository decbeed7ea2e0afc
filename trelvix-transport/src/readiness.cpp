#include "readiness.hpp"

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include <poll.h>

#include <asio/async_result.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace trelvix::transport {

std::expected<std::shared_ptr<Descriptor>, core::Error> register_socket(const asio::any_io_executor& ex, UniqueFd fd) {
  asio::error_code ec;
  auto socket = std::make_shared<Descriptor>(ex);
  socket->assign(fd.get(), ec);
  if (ec) return std::unexpected(core::Error::io(ec));
  (void)fd.release();
  return socket;
}

std::expected<std::optional<std::size_t>, core::Error> try_send_to(int fd, std::span<const std::uint8_t> data,
                                                                   const sockaddr* to, socklen_t to_len) {
  ssize_t n;
  do {
    n = ::sendto(fd, data.data(), data.size(), 0, to, to_len);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
  return std::unexpected(last_os_error());
}

asio::awaitable<std::expected<void, core::Error>> wait_writable(Descriptor& socket) {
  auto [ec] = co_await socket.async_wait(Descriptor::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(core::Error::io(ec));
  co_return std::expected<void, core::Error>();
}

namespace {

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0; // POLLERR and POLLHUP are reported whatever was asked
}

// One wait: the socket's readiness, the timer and the stop race; the first
// to decide cancels the others, and the handler runs once both asynchronous
// parts have finished (so the socket and timer are free for the next wait).
template <class Handler> struct WaitState {
  WaitState(Descriptor& s, asio::steady_timer& t, core::RunningFlag* st, Handler h)
      : socket(s), timer(t), stop(st), handler(std::move(h)) {}

  Descriptor& socket;
  asio::steady_timer& timer;
  core::RunningFlag* stop;
  Handler handler;
  std::mutex mutex;
  int pending = 2;
  std::optional<Wake> wake;
  std::optional<core::Error> error;

  // Under the mutex: the first decision stands.
  void decide(Wake w, const asio::error_code& ec = {}) {
    if (wake || error) return;
    if (ec) {
      error = core::Error::io(ec);
    } else {
      wake = w;
    }
    asio::error_code ignored;
    socket.cancel(ignored);
    timer.cancel();
  }

  // Called once per asynchronous part, outside the mutex; the last one
  // resumes the waiter.
  void part_done() {
    {
      std::lock_guard lock(mutex);
      if (--pending > 0) return;
    }
    if (stop) stop->slot().clear();
    std::expected<Wake, core::Error> result = error ? std::expected<Wake, core::Error>(std::unexpected(*error))
                                                    : std::expected<Wake, core::Error>(*wake);
    std::move(handler)(std::move(result));
  }
};

} // namespace

asio::awaitable<std::expected<Wake, core::Error>> wait_readable(Descriptor& socket, Clock::time_point deadline,
                                                                core::RunningFlag* stop) {
  if (stop && !stop->is_running()) co_return Wake::Stopped;
  if (Clock::now() >= deadline) co_return Wake::Deadline;
  // Lives in this frame, which outlasts both parts of the wait.
  asio::steady_timer timer(socket.get_executor());
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::expected<Wake, core::Error>)>(
      [&socket, &timer, deadline, stop](auto handler) {
        using State = WaitState<decltype(handler)>;
        auto state = std::make_shared<State>(socket, timer, stop, std::move(handler));
        std::lock_guard lock(state->mutex);
        socket.async_wait(Descriptor::wait_read, [state](const asio::error_code& ec) {
          {
            std::lock_guard l(state->mutex);
            // operation_aborted: another part decided and cancelled this one.
            if (ec != asio::error::operation_aborted) state->decide(Wake::Ready, ec);
          }
          state->part_done();
        });
        timer.expires_at(deadline);
        timer.async_wait([state](const asio::error_code& ec) {
          {
            std::lock_guard l(state->mutex);
            if (!ec) state->decide(Wake::Deadline);
          }
          state->part_done();
        });
        if (stop) {
          stop->slot().assign([state](asio::cancellation_type) {
            std::lock_guard l(state->mutex);
            state->decide(Wake::Stopped);
          });
        }
        // The re-check: whatever arrived before the wait was queued.
        if (readable_now(socket.native_handle())) state->decide(Wake::Ready);
      },
      asio::use_awaitable);
}

} // namespace trelvix::transport
