// The run frame shared by the four commands and the event loop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "error.hpp"
#include "formatter.hpp"
#include "runtime/channel.hpp"
#include "runtime/running_flag.hpp"

namespace trelvix::cli {

struct Bookkeeping {
  std::uint64_t replies = 0;
  bool complete = false;
  std::int32_t status = 0;
};

// Per-event hook: counts replies of one variant, waits for a result (one
// resting on no sample sets status 1), or does nothing (the loop then ends
// when the stream does).
struct EventHook {
  enum class Kind : std::uint8_t { ReplyCounting, Result, None };
  Kind kind = Kind::None;
  std::size_t reply_index = 0; // ProbeEvent alternative counted as a reply

  template <class Reply> static EventHook reply_counting() {
    return {Kind::ReplyCounting, core::ProbeEvent(Reply{}).index()};
  }
  static EventHook result() { return {Kind::Result, 0}; }
  static EventHook none() { return {Kind::None, 0}; }

  void apply(const core::ProbeEvent& event, Bookkeeping& book) const;
};

enum class ExitRule : std::uint8_t { Reply, Result, AlwaysZero };

std::int32_t exit_status(ExitRule rule, const Bookkeeping& book);

// Where the loop writes; tests swap in their own sink.
struct OutputSink {
  virtual ~OutputSink() = default;
  virtual void line(std::string_view text) = 0; // text plus "\n" on standard output
  virtual void interrupt_mark() = 0;            // "\n" on standard error
};
OutputSink& stdio_sink();

// Drains the channel through the formatter until the closing event (per the
// hook) or the end of the stream, with SIGINT clearing the running flag.
// After the closing event it keeps taking (and discarding) items until the
// probe task's end marker, so it returns only once the task has finished.
asio::awaitable<Bookkeeping> run_event_loop(output::OutputFormatter& formatter,
                                            std::shared_ptr<core::EventChannel> channel,
                                            core::RunningHandle running, EventHook hook, OutputSink& sink);

// Steps 6 to 8 of every command: channel, running flag, probe task, event
// loop, exit status. `Probe` offers stop_handle() and a static
// run(Probe, EventSender) returning awaitable<expected<void, Error>>.
template <class Probe>
asio::awaitable<std::int32_t> run_probe(Probe probe, output::OutputFormatter& formatter, EventHook hook,
                                        ExitRule rule, OutputSink& sink = stdio_sink()) {
  auto ex = co_await asio::this_coro::executor;
  auto channel = core::make_event_channel(ex);
  auto running = probe.stop_handle();
  core::EventSender sender(channel);
  // The probe's result is discarded; the end marker follows whatever happened.
  asio::co_spawn(
      ex,
      [](Probe p, core::EventSender tx) -> asio::awaitable<void> {
        try {
          (void)co_await Probe::run(std::move(p), tx);
        } catch (...) {
        }
        co_await tx.finish();
      }(std::move(probe), sender),
      asio::detached);
  sender = core::EventSender{};
  auto book = co_await run_event_loop(formatter, std::move(channel), std::move(running), hook, sink);
  co_return exit_status(rule, book);
}

} // namespace trelvix::cli
