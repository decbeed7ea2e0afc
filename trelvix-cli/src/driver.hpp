// The run frame shared by the four commands and the event loop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "trelvix/core/error.hpp"
#include "exit_status.hpp"
#include "trelvix/output/formatter.hpp"
#include "trelvix/core/runtime/channel.hpp"
#include "trelvix/core/runtime/running_flag.hpp"

namespace trelvix::cli {

// Per-event hook: counts replies of one variant, waits for a result (and
// notes one resting on no sample), waits for the totals of a run of many
// (and notes an unanswered or unresolved target), or does nothing (the loop
// then ends when the stream does).
struct EventHook {
  enum class Kind : std::uint8_t { ReplyCounting, Result, Totals, None };
  Kind kind = Kind::None;
  std::size_t reply_index = 0; // ProbeEvent alternative counted as a reply

  template <class Reply> static EventHook reply_counting() {
    return {Kind::ReplyCounting, core::ProbeEvent(Reply{}).index()};
  }
  static EventHook result() { return {Kind::Result, 0}; }
  static EventHook totals() { return {Kind::Totals, 0}; }
  static EventHook none() { return {Kind::None, 0}; }

  void apply(const core::ProbeEvent& event, Bookkeeping& book) const;
};

// Where the loop writes; tests swap in their own sink. Every line goes out
// in one write, text and newline together, so a reader of a pipe never
// sees half a line, whatever else writes to the same descriptor.
struct OutputSink {
  virtual ~OutputSink() = default;
  // Text plus "\n" on standard output; the errno when the write failed.
  virtual std::expected<void, int> line(std::string_view text) = 0;
  // Text plus "\n" on standard error.
  virtual void error_line(std::string_view text) = 0;
  virtual void interrupt_mark() = 0; // "\n" on standard error
  // Writes the lines `line` held back, if any; the errno when that failed.
  // The loop calls it before anything else may write (it waits, a line
  // for standard error).
  virtual std::expected<void, int> flush() { return {}; }
};
OutputSink& stdio_sink();

// How a command words a failed run on standard error (without the final
// newline).
using FailureReporter = std::function<std::string(const core::Failure&)>;

// What differs between the commands in the frame.
struct CommandFrame {
  std::string_view name; // prefix of notices: "ping: sendto: ..."
  EventHook hook;
  ExitRule rule = ExitRule::Reply;
  UsageFailures usage = UsageFailures::None;
  FailureReporter report; // empty: the error's own report
};

// What the loop came to.
struct LoopResult {
  Bookkeeping book;
  core::RunOutcome outcome;      // how the probe's run ended
  std::optional<int> output_errno; // standard output failed: the run was cut short
};

// Prints the formatter's header, then drains the channel through the
// formatter until the probe's end marker: events are shown to `observer`
// (when there is one) and printed up to the closing one (per the hook),
// notices go to standard error. A reverse
// look-up the formatter wants runs on the blocking pool while the loop
// waits for it, so the probe goes on meanwhile (until the channel is full)
// and lines keep their order; a stop of `lookups` gives up the one in
// progress and the rest. A failed write to standard output (the header's
// included) stops the probe and returns at once.
asio::awaitable<LoopResult> run_event_loop(output::OutputFormatter& formatter,
                                           std::shared_ptr<core::EventChannel> channel, core::RunningHandle running,
                                           core::RunningHandle lookups, const CommandFrame& frame, OutputSink& sink,
                                           output::EventObserver* observer = nullptr);

// Catches SIGINT for as long as it lives: the first stops `running` (its
// wait ends at once and it closes its run) and writes the interrupt mark; a
// second one restores the default action and re-raises, so the process dies
// by the signal even while it is blocked writing output.
class InterruptWatch {
 public:
  InterruptWatch(const asio::any_io_executor& ex, std::vector<core::RunningHandle> stops, OutputSink& sink);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The status of a finished loop: an output failure or a failed run,
// reported on standard error, else the command's exit rule.
std::int32_t finish_run(const LoopResult& result, const CommandFrame& frame, OutputSink& sink);

// Steps 6 to 8 of every command: channel, probe task, event loop, exit
// status. `Probe` offers stop_handle() and a static
// run(Probe, EventSender) returning awaitable<RunOutcome>.
template <class Probe>
asio::awaitable<std::int32_t> run_probe(Probe probe, output::OutputFormatter& formatter, const CommandFrame& frame,
                                        OutputSink& sink = stdio_sink(), output::EventObserver* observer = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  auto channel = core::make_event_channel(ex);
  auto running = probe.stop_handle();
  auto lookups = core::make_running_flag();
  lookups->start();
  InterruptWatch interrupts(ex, {running, lookups}, sink);
  core::EventSender sender(channel);
  // The run's outcome travels in the end marker; an exception becomes one.
  asio::co_spawn(
      ex,
      [](Probe p, core::EventSender tx) -> asio::awaitable<void> {
        core::RunOutcome outcome;
        try {
          outcome = co_await Probe::run(std::move(p), tx);
        } catch (const std::exception& e) {
          outcome = std::unexpected(core::Failure{core::Error::other(e.what())});
        } catch (...) {
          outcome = std::unexpected(core::Failure{core::Error::probe_failed()});
        }
        co_await tx.finish(std::move(outcome));
      }(std::move(probe), sender),
      asio::detached);
  sender = core::EventSender{};
  auto result =
      co_await run_event_loop(formatter, std::move(channel), std::move(running), lookups, frame, sink, observer);
  co_return finish_run(result, frame, sink);
}

} // namespace trelvix::cli
