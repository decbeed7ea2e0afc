#include "driver.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "trelvix/core/runtime/blocking.hpp"
#include "trelvix/core/write_all.hpp"

namespace trelvix::cli {

void EventHook::apply(const core::ProbeEvent& event, Bookkeeping& book) const {
  if (std::holds_alternative<core::event::DnsResolved>(event)) book.started = true;
  switch (kind) {
  case Kind::ReplyCounting:
    if (event.index() == reply_index) {
      ++book.replies;
    } else if (const auto* s = std::get_if<core::event::Summary>(&event)) {
      book.complete = true;
      book.empty = s->summary.received == 0;
    }
    break;
  case Kind::Result:
    if (const auto* r = std::get_if<core::event::ClockdiffResult>(&event)) {
      book.complete = true;
      // A result resting on no sample measured nothing: not a success.
      book.empty = r->samples == 0;
    }
    break;
  case Kind::Totals:
    if (const auto* t = std::get_if<core::event::RunTotals>(&event)) {
      book.complete = true;
      book.empty = t->unanswered != 0 || t->targets == 0;
      book.unresolved = t->unresolved != 0;
    }
    break;
  case Kind::None:
    break;
  }
}

namespace {

// Lines that come together (the events the loop finds queued: thousands of
// summaries, a stream of JSON at thousands of replies a second) go out
// together, up to PIPE_BUF bytes a write, which a pipe delivers whole:
// whole lines only, never half a line next to a log line, and one system
// call for many.
struct StdioSink final : OutputSink {
  std::expected<void, int> line(std::string_view text) override {
    if (!held.empty() && held.size() + text.size() + 1 > PIPE_BUF) {
      if (auto written = flush(); !written) return written;
    }
    held.append(text);
    held += '\n';
    if (held.size() >= PIPE_BUF) return flush();
    return {};
  }
  std::expected<void, int> flush() override {
    if (held.empty()) return {};
    auto written = core::write_all(STDOUT_FILENO, held);
    held.clear();
    return written;
  }
  void error_line(std::string_view text) override {
    (void)flush();
    std::string out(text);
    out += '\n';
    (void)core::write_all(STDERR_FILENO, out);
  }
  void interrupt_mark() override { (void)core::write_all(STDERR_FILENO, "\n"); }

  std::string held;
};

// SIGINT is caught by a plain handler rather than by the runtime's signal
// handling: the second interrupt must kill the process even while this
// thread is blocked (writing to a full pipe, say), when no runtime handler
// could run. The first one is handed to the event loop through a pipe.
std::atomic<int> g_interrupts{0};
int g_interrupt_pipe = -1;

extern "C" void on_interrupt(int) {
  if (g_interrupts.fetch_add(1) > 0) {
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    return;
  }
  const int saved = errno;
  (void)!::write(g_interrupt_pipe, "i", 1);
  errno = saved;
}

} // namespace

struct InterruptWatch::State {
  explicit State(const asio::any_io_executor& ex, std::vector<core::RunningHandle> s, OutputSink& out)
      : pipe_end(ex), stops(std::move(s)), sink(out) {}
  asio::posix::stream_descriptor pipe_end;
  std::vector<core::RunningHandle> stops;
  OutputSink& sink;
  char byte = 0;
  int write_end = -1;
};

namespace {

void wait_for_interrupt(const std::shared_ptr<InterruptWatch::State>& watch) {
  watch->pipe_end.async_read_some(asio::buffer(&watch->byte, 1), [watch](const asio::error_code& ec, std::size_t) {
    if (ec) return; // closed: the run is over
    for (const auto& stop : watch->stops) stop->stop();
    watch->sink.interrupt_mark();
  });
}

} // namespace

InterruptWatch::InterruptWatch(const asio::any_io_executor& ex, std::vector<core::RunningHandle> stops,
                               OutputSink& sink)
    : state_(std::make_shared<State>(ex, std::move(stops), sink)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return; // without a pipe, SIGINT keeps its default action
  asio::error_code ec;
  state_->pipe_end.assign(fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  state_->write_end = fds[1];
  g_interrupts.store(0);
  g_interrupt_pipe = fds[1];
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  wait_for_interrupt(state_);
}

InterruptWatch::~InterruptWatch() {
  if (state_->write_end < 0) return;
  std::signal(SIGINT, SIG_DFL);
  asio::error_code ignored;
  state_->pipe_end.close(ignored);
  ::close(state_->write_end);
  g_interrupt_pipe = -1;
}

OutputSink& stdio_sink() {
  static StdioSink sink;
  return sink;
}

namespace {

// The name of an address the formatter wants, looked up on the pool; the
// formatter is told even when there is none, so it never looks up itself.
asio::awaitable<void> look_up_name(output::OutputFormatter& formatter, core::IpAddr addr, core::RunningFlag& lookups) {
  std::optional<std::string> name;
  if (auto lookup = formatter.name_lookup(); lookup && !lookups.stop_requested()) {
    auto ex = co_await asio::this_coro::executor;
    auto job = [lookup = std::move(lookup), addr] { return lookup(addr); };
    auto found = co_await core::run_blocking(ex, std::move(job), &lookups);
    if (found) name = std::move(*found);
  }
  formatter.learn_name(addr, std::move(name));
}

} // namespace

asio::awaitable<LoopResult> run_event_loop(output::OutputFormatter& formatter,
                                           std::shared_ptr<core::EventChannel> channel, core::RunningHandle running,
                                           core::RunningHandle lookups, const CommandFrame& frame, OutputSink& sink,
                                           output::EventObserver* observer) {
  LoopResult result;
  Bookkeeping& book = result.book;
  // Nobody reads what we print: stop at once instead of probing on.
  const auto output_failed = [&](int error) {
    result.output_errno = error;
    running->stop();
    lookups->stop();
  };
  if (auto header = formatter.header()) {
    if (auto written = sink.line(*header); !written) {
      output_failed(written.error());
      channel->close();
      co_return result;
    }
  }
  // What is held back goes out before the loop waits or says anything on
  // standard error, so lines keep their order with notices and log lines.
  const auto flushed = [&] {
    if (auto written = sink.flush(); !written) {
      output_failed(written.error());
      return false;
    }
    return true;
  };
  for (;;) {
    // Items are read where the probe built them; only an empty channel is
    // waited on.
    core::ChannelItem* item = channel->front();
    if (!item) {
      if (!flushed()) break;
      if (!co_await channel->wait_for_item()) break; // cannot happen while we hold the channel open
      continue;
    }
    if (auto* end = std::get_if<core::StreamEnd>(item)) {
      result.outcome = std::move(end->outcome);
      channel->pop();
      break;
    }
    if (auto* notice = std::get_if<core::Notice>(item)) {
      if (!flushed()) break;
      sink.error_line(std::string(frame.name) + ": " + notice->text);
      channel->pop();
      continue;
    }
    const auto& event = std::get<core::ProbeEvent>(*item);
    if (book.complete) { // the closing event was the last line; wait for the task
      channel->pop();
      continue;
    }
    frame.hook.apply(event, book);
    if (observer) observer->observe(event);
    // Only an event that names an address costs a look-up step.
    if (auto addr = formatter.name_wanted(event)) {
      if (!flushed()) break;
      co_await look_up_name(formatter, *addr, *lookups);
    }
    auto text = formatter.format_event(event);
    channel->pop();
    if (text) {
      if (auto written = sink.line(*text); !written) {
        output_failed(written.error());
        break;
      }
    }
  }
  if (!result.output_errno) (void)flushed();
  channel->close();
  co_return result;
}

std::int32_t finish_run(const LoopResult& result, const CommandFrame& frame, OutputSink& sink) {
  if (result.output_errno) {
    sink.error_line(core::Error::output_failed(*result.output_errno).report());
    return exit_status(Verdict::Failure);
  }
  if (!result.outcome) {
    const core::Failure& failure = result.outcome.error();
    sink.error_line(frame.report ? frame.report(failure) : failure.error.report());
    return exit_status(failure, frame.usage);
  }
  return exit_status(frame.rule, result.book);
}

} // namespace trelvix::cli
