// The bounded event channel between one probe task and the event loop.
//
// Both run on the runtime's one thread, so the channel is the plain
// (unsynchronised) kind. Besides events it carries notices for standard
// error, and it ends with an explicit marker that holds how the run ended:
// closing an Asio channel would drop what is still queued, and the outcome
// must reach the driver after the last event. Closing the channel is left
// to the consumer, to tell a still-running producer that nobody listens.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/types/events.hpp"

namespace trelvix::core {

// Why a run failed, and at which step: the driver reports a failure to
// resolve the target, or settings refused once the destination is known,
// in the command's own form.
struct Failure {
  enum class Stage : std::uint8_t { Run, Resolve, Settings };
  Error error;
  Stage stage = Stage::Run;
};

// How a probe's run ended; an exception escaping it becomes a failure.
using RunOutcome = std::expected<void, Failure>;

// A failed outcome. Coroutines return it through a named local: g++ 12
// destroys an owning temporary built inside a co_return expression twice.
inline RunOutcome failed(Error error, Failure::Stage stage = Failure::Stage::Run) {
  return std::unexpected(Failure{std::move(error), stage});
}

// A line for standard error that is not an event: "{command}: {text}".
struct Notice {
  std::string text;
};

// The last item of every stream.
struct StreamEnd {
  RunOutcome outcome;
};

using ChannelItem = std::variant<StreamEnd, ProbeEvent, Notice>;
using EventChannel = asio::experimental::channel<void(asio::error_code, ChannelItem)>;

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
  asio::awaitable<bool> send(ProbeEvent ev) { return push(ChannelItem(std::in_place_index<1>, std::move(ev))); }

  // The same without a coroutine when there is room: true when `item` was
  // taken (it is left as it was otherwise, for send_item).
  bool try_send_item(ChannelItem& item) { return ch_ && ch_->try_send(asio::error_code{}, std::move(item)); }
  asio::awaitable<bool> send_item(ChannelItem item) { return push(std::move(item)); }

  // A line for standard error, printed in order with the events.
  asio::awaitable<bool> note(std::string text) {
    return push(ChannelItem(std::in_place_index<2>, Notice{std::move(text)}));
  }

  // Marks the end of the stream; called once by whoever ran the probe.
  asio::awaitable<void> finish(RunOutcome outcome) {
    // A named local: g++ 12 destroys an owning temporary built inside a
    // co_await expression twice.
    ChannelItem item(std::in_place_index<0>, StreamEnd{std::move(outcome)});
    (void)co_await push(std::move(item));
    ch_.reset();
  }

 private:
  asio::awaitable<bool> push(ChannelItem item) {
    if (!ch_) co_return false;
    auto ch = ch_;
    // A fast path without a coroutine round trip when there is room.
    if (ch->try_send(asio::error_code{}, std::move(item))) co_return true;
    if (!ch->is_open()) co_return false;
    auto [ec] = co_await ch->async_send(asio::error_code{}, std::move(item),
                                        asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  std::shared_ptr<EventChannel> ch_;
};

} // namespace trelvix::core
