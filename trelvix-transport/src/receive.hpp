// The one receive of every socket: a stop ends it first; then whatever is
// queued is taken without waiting (the fast path, a plain read); only when
// nothing is does it wait, against one deadline computed by the caller,
// and read again. A wake-up without data (another reader was first) keeps
// that deadline. Also here: one non-blocking recvmsg with its control data.
//
// The loop is correct whatever thread runs the reactor: the wait it falls
// back to (readiness.hpp) re-checks the descriptor once armed, so a message
// queued between a read that found nothing and the wait ends the wait at
// once instead of sleeping until the deadline.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "control.hpp"
#include "readiness.hpp"
#include "trelvix/transport/traits.hpp"

namespace trelvix::transport {

struct ReceivedMessage {
  std::size_t len = 0; // bytes written to the buffer
  SocketAddr from;     // the sender; for an error-queue message, the destination it is about
  ControlData control;
};

// One non-blocking recvmsg (`flags` adds e.g. MSG_ERRQUEUE); the errno on
// failure, EAGAIN when nothing waits.
std::expected<ReceivedMessage, int> receive_message(int fd, std::span<std::uint8_t> buffer, int flags);

// Datagrams read ahead: one recvmmsg takes what is queued (as many as fit
// in kBytes, at least one), and they are handed out one at a time. Where
// many datagrams wait (a run of many targets), that is one system call for
// many of them instead of one each; where one waits, it costs the same as a
// recvmsg. Every datagram keeps its own sender and control data, and is cut
// to the caller's buffer as a recvmsg into that buffer would cut it.
class ReadAhead {
 public:
  static constexpr std::size_t kBytes = 64 * 1024;
  static constexpr std::size_t kMost = 32;

  // The next datagram, copied into `buffer`: one read ahead, else one
  // recvmmsg (`flags` as for receive_message) first. The errno when that
  // fails (EAGAIN when nothing is queued).
  std::expected<ReceivedMessage, int> next(int fd, std::span<std::uint8_t> buffer, int flags);
  // Whether datagrams read ahead are waiting to be handed out.
  bool holds() const { return next_ < got_.size(); }

 private:
  // Room for `slot` bytes a datagram, set up once for every recvmmsg.
  void make_room(std::size_t slot);

  std::size_t slot_ = 0; // bytes per datagram: the caller's buffer
  std::vector<std::uint8_t> bytes_;
  std::vector<char> control_;
  std::vector<sockaddr_storage> from_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> messages_;
  std::vector<ReceivedMessage> got_;
  std::size_t next_ = 0;
};

// Reads and drops what is queued on the data queue, at most `cap`
// datagrams so a flood cannot hold the caller; a pending asynchronous
// error met on the way is consumed. Returns how many reads it took.
std::size_t discard_queued(int fd, std::size_t cap = 1024);

// The loop: `try_once()` (expected<optional<T>, Error>: a datagram, nothing
// queued, or a failure) and `wait(time, stop)` (awaitable<expected<Wake,
// Error>>, wait_readable's shape) until a datagram, a failure, the deadline
// (with the reads it still allows) or a stop.
template <class T, class TryOnce, class Wait>
asio::awaitable<RecvOutcome<T>> receive_loop(TryOnce try_once, Wait wait, Deadline& deadline,
                                             core::RunningFlag* stop) {
  for (;;) {
    if (stop && !stop->is_running()) co_return Expired{};
    if (!deadline.may_read()) co_return Expired{};
    std::expected<std::optional<T>, core::Error> got = try_once();
    if (!got) {
      RecvOutcome<T> failed(std::move(got.error()));
      co_return failed;
    }
    if (*got) {
      RecvOutcome<T> received(std::move(**got));
      co_return received;
    }
    std::expected<Wake, core::Error> wake = co_await wait(deadline.at(), stop);
    if (!wake) {
      RecvOutcome<T> failed(std::move(wake.error()));
      co_return failed;
    }
    if (*wake != Wake::Ready) co_return Expired{};
  }
}

// The same over a registered descriptor, which the receive keeps open
// until it ends.
template <class T, class TryOnce>
asio::awaitable<RecvOutcome<T>> receive_on(std::shared_ptr<Descriptor> socket, TryOnce try_once,
                                           Deadline& deadline, core::RunningFlag* stop) {
  auto wait = [socket = std::move(socket)](Clock::time_point d, core::RunningFlag* s) {
    return wait_readable(*socket, d, s);
  };
  return receive_loop<T>(std::move(try_once), std::move(wait), deadline, stop);
}

} // namespace trelvix::transport
