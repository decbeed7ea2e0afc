// Runs a probe on a caller's io_context and keeps every event it emits, the
// way the driver's frame does (end marker after run() returns).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "trelvix/core/runtime/channel.hpp"

namespace trelvix::probes::test_support {

struct RunEvents {
  std::optional<core::RunOutcome> result; // set once run() returned
  std::vector<core::ProbeEvent> events;
  std::vector<std::string> notices;

  template <class E> std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : events)
      if (const auto* p = std::get_if<E>(&e)) out.push_back(*p);
    return out;
  }
};

// Spawns the probe's run and a collector; `out` is filled while the caller
// runs `io`.
template <class Probe> void spawn_run(asio::io_context& io, Probe probe, RunEvents& out) {
  auto channel = core::make_event_channel(io.get_executor());
  asio::co_spawn(
      io,
      [](Probe p, core::EventSender tx, RunEvents* o) -> asio::awaitable<void> {
        o->result = co_await Probe::run(std::move(p), tx);
        co_await tx.finish(*o->result);
      }(std::move(probe), core::EventSender(channel), &out),
      asio::detached);
  asio::co_spawn(
      io,
      [](std::shared_ptr<core::EventChannel> ch, RunEvents* o) -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await ch->receive();
          if (!item || std::holds_alternative<core::StreamEnd>(*item)) co_return;
          if (auto* notice = std::get_if<core::Notice>(&*item)) {
            o->notices.push_back(std::move(notice->text));
          } else {
            o->events.push_back(std::get<core::ProbeEvent>(std::move(*item)));
          }
        }
      }(channel, &out),
      asio::detached);
}

} // namespace trelvix::probes::test_support
