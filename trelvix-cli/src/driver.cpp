#include "driver.hpp"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

namespace trelvix::cli {

void EventHook::apply(const core::ProbeEvent& event, Bookkeeping& book) const {
  switch (kind) {
  case Kind::ReplyCounting:
    if (event.index() == reply_index) {
      ++book.replies;
    } else if (const auto* s = std::get_if<core::event::Summary>(&event)) {
      book.complete = true;
      if (s->summary.received == 0) book.status = 1;
    }
    break;
  case Kind::Result:
    if (const auto* r = std::get_if<core::event::ClockdiffResult>(&event)) {
      book.complete = true;
      // A result resting on no sample measured nothing: not a success.
      if (r->samples == 0) book.status = 1;
    }
    break;
  case Kind::None:
    break;
  }
}

std::int32_t exit_status(ExitRule rule, const Bookkeeping& book) {
  switch (rule) {
  case ExitRule::Reply:
    // A summary's verdict stands; without one, any reply seen counts.
    if (book.complete) return book.status;
    return book.replies == 0 ? 1 : 0;
  case ExitRule::Result:
    return book.complete ? book.status : 1;
  case ExitRule::AlwaysZero:
    return 0;
  }
  return 1;
}

namespace {

struct StdioSink final : OutputSink {
  void line(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Line by line, so a reader of a pipe sees every event as it happens.
    std::fflush(stdout);
  }
  void interrupt_mark() override { (void)!::write(STDERR_FILENO, "\n", 1); }
};

// Re-arms itself for every interrupt until the signal set is cancelled, so an
// interrupt is never lost while the loop is busy printing.
void watch_interrupts(const std::shared_ptr<asio::signal_set>& signals, core::RunningHandle running,
                      OutputSink& sink) {
  signals->async_wait([signals, running, &sink](const asio::error_code& ec, int) {
    if (ec) return; // cancelled: the loop is over
    running->stop();
    sink.interrupt_mark();
    watch_interrupts(signals, running, sink);
  });
}

} // namespace

OutputSink& stdio_sink() {
  static StdioSink sink;
  return sink;
}

asio::awaitable<Bookkeeping> run_event_loop(output::OutputFormatter& formatter,
                                            std::shared_ptr<core::EventChannel> channel,
                                            core::RunningHandle running, EventHook hook, OutputSink& sink) {
  auto ex = co_await asio::this_coro::executor;
  auto signals = std::make_shared<asio::signal_set>(ex, SIGINT);
  watch_interrupts(signals, running, sink);

  Bookkeeping book;
  for (;;) {
    auto [ec, item] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !item) break; // the probe task has ended
    if (book.complete) continue; // the closing event was the last line; wait for the task
    hook.apply(*item, book);
    if (auto text = formatter.format_event(*item)) sink.line(*text);
  }
  channel->close();
  asio::error_code ignored;
  signals->cancel(ignored);
  co_return book;
}

} // namespace trelvix::cli
