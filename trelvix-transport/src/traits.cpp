/*
 * Builds Transport's send and receive from its non-blocking attempts and its waits, which the
 * shared loops call in turn. The lambdas hold `this` and views of the caller's bytes, so both must
 * outlive the awaitable.
 */
#include "trelvix/transport/traits.hpp"

#include "readiness.hpp"
#include "receive.hpp"

namespace trelvix::transport {

asio::awaitable<std::expected<std::size_t, core::Error>> Transport::send(std::span<const std::uint8_t> message,
                                                                         SocketAddr destination) {
  return send_loop([this, message, destination] { return try_send(message, destination); },
                   [this] { return wait_writable(); });
}

asio::awaitable<RecvOutcome<RecvResult>> Transport::receive(std::span<std::uint8_t> buffer, Deadline& deadline,
                                                            core::RunningFlag* stop) {
  return receive_loop<RecvResult>(
      [this, buffer] { return try_recv(buffer); },
      [this](Clock::time_point d, core::RunningFlag* s) { return wait_readable(d, s); }, deadline, stop);
}

// Returns how many leading datagrams have a report, failed ones included; `reports` needs room for
// the whole batch. If index 1 fails and index 3 would block, the result is 3.
std::size_t Transport::try_send_batch(std::span<const Outgoing> batch, std::span<SendReport> reports) {
  std::size_t i = 0;
  for (; i < batch.size(); ++i) {
    auto sent = try_send(batch[i].bytes, batch[i].to);
    if (!sent) {
      reports[i] = {std::move(sent.error()), std::nullopt};
    } else if (!*sent) {
      break;
    } else {
      reports[i] = {std::nullopt, send_stamp()};
    }
  }
  return i;
}

} // namespace trelvix::transport
