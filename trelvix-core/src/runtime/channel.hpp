// The bounded event channel between one probe task and the event loop.
//
// Closing an Asio channel drops what is still queued, so the end of a run is
// an explicit marker (an empty item) sent after the probe's last event: the
// consumer drains every event before it sees the end. Closing the channel is
// left to the consumer, to tell a still-running producer that nobody listens.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "types/events.hpp"

namespace trelvix::core {

// An empty item marks the end of the stream; it also makes the payload
// default-constructible, as the channel requires.
using ChannelItem = std::optional<ProbeEvent>;
using EventChannel = asio::experimental::concurrent_channel<void(asio::error_code, ChannelItem)>;

inline constexpr std::size_t kEventChannelCapacity = 100;

inline std::shared_ptr<EventChannel> make_event_channel(const asio::any_io_executor& ex,
                                                        std::size_t capacity = kEventChannelCapacity) {
  return std::make_shared<EventChannel>(ex, capacity);
}

class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<EventChannel> ch) : ch_(std::move(ch)) {}

  // Hands one event to the consumer, waiting while the channel is full.
  // Returns false when the consumer is gone; callers ignore that and go on.
  asio::awaitable<bool> send(ProbeEvent ev) {
    if (!ch_) co_return false;
    // Built as a named local: g++ 12 destroys owning temporaries inside a
    // co_await expression twice.
    ChannelItem item{std::move(ev)};
    auto [ec] = co_await ch_->async_send(asio::error_code{}, std::move(item),
                                         asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Marks the end of the stream; called once by whoever ran the probe.
  asio::awaitable<void> finish() {
    if (!ch_) co_return;
    ChannelItem end;
    co_await ch_->async_send(asio::error_code{}, std::move(end),
                             asio::experimental::as_tuple(asio::use_awaitable));
    ch_.reset();
  }

 private:
  std::shared_ptr<EventChannel> ch_;
};

} // namespace trelvix::core
