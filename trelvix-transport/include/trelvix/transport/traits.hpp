// The send/receive interface of the ICMP transport, and the shape every
// receive of every socket ends in.
//
// A transport supplies four small pieces: one send and one receive that
// never block (nothing when the socket would block), and the waits for room
// and for data. The send and receive the probes call are written once, on
// top of them: try first, wait only when the socket would block. A reply
// that is already queued (loopback, a fast link) is thus taken without a
// wait, and a fake network (the probes' tests) drives the same path as a
// socket: what it has queued is taken at once, what arrives later after a
// wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/runtime/running_flag.hpp"
#include "trelvix/core/types/events.hpp"
#include "trelvix/transport/address.hpp"

namespace trelvix::transport {

// An ICMP error the kernel queued about one of our own datagrams (the
// socket's error queue, IP_RECVERR): what was wrong and who said so. The
// buffer then holds what the kernel kept of the datagram it was about.
struct QueuedIcmpError {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint32_t info = 0; // next-hop MTU for "fragmentation needed"
  std::optional<core::IpAddr> offender;
};

struct RecvResult {
  std::size_t len = 0;
  SocketAddr from;
  std::optional<std::uint8_t> ttl;
  // Set when this came from the error queue instead of the data queue.
  std::optional<QueuedIcmpError> icmp_error;
  // The kernel's receive stamp (CLOCK_REALTIME), when it gave one.
  std::optional<std::chrono::system_clock::time_point> stamp;
};

// How a wait for data ended.
enum class Wake : std::uint8_t {
  Ready,    // something may be readable (data, or an error-queue message)
  Deadline, // the deadline came first
  Stopped,  // the running flag was stopped
};

// When one wait for an answer ends: computed once by the caller, handed by
// reference to every receive of that wait. Past it nothing waits any more,
// but what is queued is still read, up to kReadsPastDeadline datagrams over
// the whole wait: a reply queued at the last moment (or at once, with a
// wait of zero) still counts, while a flood of datagrams that are not the
// answer cannot hold the wait open.
class Deadline {
 public:
  static constexpr int kReadsPastDeadline = 16;

  explicit Deadline(std::chrono::steady_clock::time_point at) : at_(at) {}
  std::chrono::steady_clock::time_point at() const { return at_; }
  // Whether one more read may be tried now; counts those past the deadline.
  bool may_read() {
    if (std::chrono::steady_clock::now() < at_) return true;
    return late_reads_++ < kReadsPastDeadline;
  }

 private:
  std::chrono::steady_clock::time_point at_;
  int late_reads_ = 0;
};

// The deadline or a stop came before any datagram.
struct Expired {};

// One datagram of a batch of sends.
struct Outgoing {
  std::span<const std::uint8_t> bytes;
  SocketAddr to;
};

// How one datagram of a batch went: sent, with the kernel's transmit stamp
// (CLOCK_REALTIME) when it gave one, or why it was not.
struct SendReport {
  std::optional<core::Error> failure;
  std::optional<std::chrono::system_clock::time_point> stamp;
};

// How one receive ended: with a datagram, with nothing because its deadline
// or a stop came first, or with a failure of the socket.
template <class T> class RecvOutcome {
 public:
  RecvOutcome(T datagram) : value_(std::in_place_index<1>, std::move(datagram)) {} // NOLINT(google-explicit-constructor)
  RecvOutcome(core::Error failure) : value_(std::in_place_index<2>, std::move(failure)) {} // NOLINT
  RecvOutcome(Expired) {} // NOLINT
  RecvOutcome() = default; // expired

  // The datagram, or null when none came.
  T* datagram() { return std::get_if<1>(&value_); }
  const T* datagram() const { return std::get_if<1>(&value_); }
  // The socket's failure, or null.
  const core::Error* failure() const { return std::get_if<2>(&value_); }
  // The deadline or a stop came first.
  bool expired() const { return value_.index() == 0; }

 private:
  std::variant<std::monostate, T, core::Error> value_;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends the whole message in one datagram: at once when the socket takes
  // it, else once it has room.
  asio::awaitable<std::expected<std::size_t, core::Error>> send(std::span<const std::uint8_t> message,
                                                                SocketAddr destination);
  // One datagram (cut to the buffer). One already queued is taken at once
  // (past the deadline only as `Deadline` allows); otherwise the receive
  // waits for one until `deadline` or a stop of `stop`. A stop comes before
  // anything queued.
  asio::awaitable<RecvOutcome<RecvResult>> receive(std::span<std::uint8_t> buffer, Deadline& deadline,
                                                   core::RunningFlag* stop);

  // The kernel's transmit stamp (CLOCK_REALTIME) of the last datagram sent,
  // when it gave one.
  virtual std::optional<std::chrono::system_clock::time_point> send_stamp() { return std::nullopt; }

  // Sends every datagram of `batch`, in order, in as few system calls as
  // the socket allows, waiting for room when it is full. `sent(i, report)`
  // is called for each datagram as soon as its fate is known and before
  // the batch waits for anything, so a caller can note a request before
  // anything could make it read the answer. A failure is the datagram's
  // own: the others are still sent.
  template <class Sent> asio::awaitable<void> send_batch(std::span<const Outgoing> batch, Sent sent) {
    std::vector<SendReport> reports(batch.size());
    std::size_t done = 0;
    while (done < batch.size()) {
      const std::size_t n = try_send_batch(batch.subspan(done), std::span(reports).subspan(done));
      for (std::size_t i = done; i < done + n; ++i) sent(i, reports[i]);
      done += n;
      if (n > 0 || done == batch.size()) continue;
      std::expected<void, core::Error> room = co_await wait_writable();
      if (room) continue;
      for (; done < batch.size(); ++done) {
        reports[done].failure = room.error();
        sent(done, reports[done]);
      }
    }
  }

  // A datagram already queued (cut to the buffer), or nothing; never
  // waits. For a caller that reads what is there whenever it wakes.
  std::expected<std::optional<RecvResult>, core::Error> receive_queued(std::span<std::uint8_t> buffer) {
    return try_recv(buffer);
  }

  // Until something may be read (a datagram, an error-queue message), the
  // deadline, or a stop of `stop`; reads nothing. A Ready wake may find
  // nothing to read.
  asio::awaitable<std::expected<Wake, core::Error>> wait_for_data(std::chrono::steady_clock::time_point deadline,
                                                                  core::RunningFlag* stop) {
    return wait_readable(deadline, stop);
  }

 protected:
  // As many datagrams of the front of `batch` as go without blocking, each
  // reported in `reports`: how many were, 0 when the socket is full. Here
  // one at a time through try_send, each with its stamp as send_stamp
  // reads it; a socket that can send many at once does better.
  virtual std::size_t try_send_batch(std::span<const Outgoing> batch, std::span<SendReport> reports);

 private:
  // The pieces send() and receive() are made of. The tries never block:
  // nothing means the socket would. A wait may end Ready with nothing to
  // read; the receive then tries and waits again against the same deadline.
  virtual std::expected<std::optional<std::size_t>, core::Error> try_send(std::span<const std::uint8_t> message,
                                                                          SocketAddr destination) = 0;
  virtual std::expected<std::optional<RecvResult>, core::Error> try_recv(std::span<std::uint8_t> buffer) = 0;
  virtual asio::awaitable<std::expected<void, core::Error>> wait_writable() = 0;
  virtual asio::awaitable<std::expected<Wake, core::Error>> wait_readable(std::chrono::steady_clock::time_point deadline,
                                                                          core::RunningFlag* stop) = 0;
};

} // namespace trelvix::transport
