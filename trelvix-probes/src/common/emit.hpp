// How a probe hands an event to the driver's channel.
#pragma once

#include <utility>

#include <asio/awaitable.hpp>

#include "trelvix/core/runtime/channel.hpp"

namespace trelvix::probes {

// Built in place while the channel has room; on a full channel the probe
// waits for room, so no event is ever dropped. The event is a named local
// on the way (g++ 12 frees an owning temporary inside co_await twice).
template <class Event> asio::awaitable<void> emit(core::EventSender& events, Event event) {
  if (events.try_emit(event)) co_return;
  core::ProbeEvent item(std::move(event));
  (void)co_await events.send(std::move(item));
}

} // namespace trelvix::probes
