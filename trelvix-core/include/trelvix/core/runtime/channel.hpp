// The bounded event channel between one probe task and the event loop.
//
// Both run on the runtime's one thread, so the channel is a plain ring of
// fixed capacity with no locking. An event is built in its slot and read
// there by reference: nothing is moved on the way, and nothing is allocated
// after the ring itself (whose pages are touched only as they fill). Besides
// events it carries notices for standard error, and it ends with an explicit
// marker that holds how the run ended, which must reach the driver after
// the last event. Closing the channel is left to the consumer, to tell a
// still-running producer that nobody listens.
//
// A side that must wait (the consumer on an empty ring, a producer on a
// full one) waits on a timer that the other side cancels: a wake-up costs
// only when somebody waits. A probe may produce from several coroutines at
// once (a run of many's name look-ups): the producers that wait are
// counted, and a pop wakes them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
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

class EventChannel {
 public:
  EventChannel(const asio::any_io_executor& ex, std::size_t capacity)
      : slots_(new Slot[capacity == 0 ? 1 : capacity]),
        capacity_(capacity == 0 ? 1 : capacity),
        item_ready_(ex),
        room_ready_(ex) {}
  ~EventChannel() {
    while (size_ > 0) pop();
  }
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Ends both sides' waits; what is queued can still be read.
  void close() {
    open_ = false;
    item_ready_.cancel();
    room_ready_.cancel();
  }

  // Producer: builds an item in the next slot from `args` (a ChannelItem's
  // constructor arguments). False, touching nothing, when the ring is full
  // or closed.
  template <class... Args> bool try_emplace(Args&&... args) {
    if (!open_ || size_ == capacity_) return false;
    ::new (slot((head_ + size_) % capacity_)) ChannelItem(std::forward<Args>(args)...);
    ++size_;
    if (consumer_waiting_) item_ready_.cancel();
    return true;
  }
  // Producer: until there is room (true) or the channel is closed (false).
  asio::awaitable<bool> wait_for_room() {
    while (open_ && size_ == capacity_) {
      // Setting the expiry would cancel the other producers' waits: only
      // the first to wait sets it.
      if (producers_waiting_++ == 0) room_ready_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await room_ready_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      --producers_waiting_;
    }
    co_return open_;
  }

  // Consumer: the oldest item, read in place until pop(); null when empty.
  ChannelItem* front() { return size_ == 0 ? nullptr : slot(head_); }
  void pop() {
    std::destroy_at(slot(head_));
    head_ = (head_ + 1) % capacity_;
    --size_;
    if (producers_waiting_ > 0) room_ready_.cancel();
  }
  // Consumer: until an item waits (true) or the channel is closed and
  // empty (false).
  asio::awaitable<bool> wait_for_item() {
    while (size_ == 0 && open_) {
      consumer_waiting_ = true;
      co_await park(item_ready_);
      consumer_waiting_ = false;
    }
    co_return size_ > 0;
  }
  // Consumer: the oldest item taken out, or nothing once closed and empty.
  asio::awaitable<std::optional<ChannelItem>> receive() {
    std::optional<ChannelItem> out;
    if (co_await wait_for_item()) {
      out.emplace(std::move(*front()));
      pop();
    }
    co_return out;
  }

 private:
  struct Slot {
    alignas(ChannelItem) std::byte bytes[sizeof(ChannelItem)];
  };
  ChannelItem* slot(std::size_t i) { return std::launder(reinterpret_cast<ChannelItem*>(slots_[i].bytes)); }

  // Sleeps until the other side cancels `timer`.
  static asio::awaitable<void> park(asio::steady_timer& timer) {
    timer.expires_at(asio::steady_timer::time_point::max());
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool open_ = true;
  bool consumer_waiting_ = false;
  std::size_t producers_waiting_ = 0;
  asio::steady_timer item_ready_;
  asio::steady_timer room_ready_;
};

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

  // The same without a coroutine when there is room: the event is built in
  // the channel. False when it was not taken (it is then left as it was,
  // for send()).
  template <class Event> bool try_emit(Event& event) {
    return ch_ && ch_->try_emplace(std::in_place_index<1>, std::in_place_type<Event>, std::move(event));
  }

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
    while (!ch->try_emplace(std::move(item))) {
      if (!co_await ch->wait_for_room()) co_return false;
    }
    co_return true;
  }

  std::shared_ptr<EventChannel> ch_;
};

} // namespace trelvix::core
