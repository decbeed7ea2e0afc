// The event loop and run frame, driven by a scripted probe: hooks, exit
// rules, draining the queue before the end, and interrupts.
#include <atomic>
#include <csignal>
#include <cerrno>
#include <future>
#include <stdexcept>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver.hpp"
#include "trelvix/output/ping_text.hpp"

namespace trelvix::cli {
namespace {

using namespace std::chrono_literals;
namespace ev = core::event;

// Emits its script; when `until_stopped` is set it repeats the script's
// first event until the running flag is cleared, then emits the rest. It
// ends with `outcome`, or throws when `throws` is set.
struct ScriptedProbe {
  explicit ScriptedProbe(std::vector<core::ProbeEvent> s = {}) : script(std::move(s)) {}

  std::vector<core::ProbeEvent> script;
  std::vector<std::string> notices; // sent before the script
  bool until_stopped = false;
  bool raise_interrupt = false; // once the loop has printed
  std::shared_ptr<std::atomic<bool>> loop_printed;
  core::RunOutcome outcome;
  bool throws = false;
  core::RunningHandle running = core::make_running_flag();

  core::RunningHandle stop_handle() const { return running; }

  static asio::awaitable<core::RunOutcome> run(ScriptedProbe p, core::EventSender tx) {
    p.running->start();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (auto& n : p.notices) co_await tx.note(n);
    std::size_t next = 0;
    if (p.until_stopped) {
      bool raised = false;
      while (p.running->is_running()) {
        co_await tx.send(p.script.front());
        if (!raised && p.raise_interrupt && p.loop_printed->load()) {
          std::raise(SIGINT);
          raised = true;
        }
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      next = 1;
    }
    for (; next < p.script.size(); ++next) co_await tx.send(p.script[next]);
    if (p.throws) throw std::runtime_error("scripted failure");
    co_return p.outcome;
  }
};

struct TagFormatter final : output::OutputFormatter {
  std::shared_ptr<std::atomic<bool>> printed = std::make_shared<std::atomic<bool>>(false);
  bool silent = false;
  std::optional<std::string> head;
  std::optional<std::string> header() const override { return head; }
  std::optional<std::string> format_event(const core::ProbeEvent& e) override {
    printed->store(true);
    if (silent) return std::nullopt;
    std::string text(core::event_tag(e));
    if (const auto* s = std::get_if<ev::Sent>(&e)) text += fmt::format(" {}", s->seq);
    return text;
  }
};

struct RecordingSink final : OutputSink {
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  int marks = 0;
  std::optional<std::size_t> fail_after; // lines accepted before writes fail with ENOSPC
  std::expected<void, int> line(std::string_view t) override {
    if (fail_after && lines.size() >= *fail_after) return std::unexpected(ENOSPC);
    lines.emplace_back(t);
    return {};
  }
  void error_line(std::string_view t) override { errors.emplace_back(t); }
  void interrupt_mark() override { ++marks; }
};

// Runs the frame on one thread, as the program does.
int run_frame(ScriptedProbe probe, TagFormatter& fmt, EventHook hook, ExitRule rule, RecordingSink& sink,
              UsageFailures usage = UsageFailures::None, FailureReporter report = {}) {
  asio::io_context io(1);
  int status = -1;
  const CommandFrame frame{.name = "cmd", .hook = hook, .rule = rule, .usage = usage, .report = std::move(report)};
  asio::co_spawn(io, run_probe(std::move(probe), fmt, frame, sink),
                 [&](std::exception_ptr e, std::int32_t s) { status = e ? -2 : s; });
  io.run();
  return status;
}

ev::Summary summary(std::uint64_t transmitted, std::uint64_t received) {
  ev::Summary s;
  s.summary.transmitted = transmitted;
  s.summary.received = received;
  return s;
}

TEST(EventLoop, ReplyHookStopsAfterSummaryAndTakesItsVerdict) {
  struct Case {
    std::vector<core::ProbeEvent> script;
    std::vector<std::string> lines;
    int status;
  };
  const Case cases[] = {
      {{ev::Sent{1, 64}, ev::Received{}, summary(1, 1), ev::Sent{9, 64}},
       {"sent 1", "received", "summary"}, 0},
      {{ev::Sent{1, 64}, ev::Timeout{1}, summary(1, 0)}, {"sent 1", "timeout", "summary"}, 1},
      // A summary without replies decides even when replies were counted.
      {{ev::Received{}, summary(1, 0)}, {"received", "summary"}, 1},
      // No summary at all: the reply counter decides.
      {{ev::Sent{1, 64}, ev::Received{}}, {"sent 1", "received"}, 0},
      {{ev::Sent{1, 64}}, {"sent 1"}, 1},
      {{}, {}, 1},
  };
  for (const auto& c : cases) {
    TagFormatter fmt;
    RecordingSink sink;
    ScriptedProbe probe(c.script);
    int status = run_frame(std::move(probe), fmt, EventHook::reply_counting<ev::Received>(), ExitRule::Reply, sink);
    EXPECT_EQ(sink.lines, c.lines);
    EXPECT_EQ(status, c.status);
  }
}

// The observer (a run's metrics) sees every event up to the closing one,
// in order, whether the formatter prints it or not.
TEST(EventLoop, ObserverSeesEveryEventUpToTheClosingOne) {
  struct Tags final : output::EventObserver {
    std::vector<std::string> seen;
    void observe(const core::ProbeEvent& e) override { seen.emplace_back(core::event_tag(e)); }
  } observer;
  TagFormatter fmt;
  fmt.silent = true;
  RecordingSink sink;
  asio::io_context io(1);
  const CommandFrame frame{
      .name = "cmd", .hook = EventHook::reply_counting<ev::Received>(), .rule = ExitRule::Reply, .usage = {}, .report = {}};
  ScriptedProbe probe({ev::Sent{1, 64}, ev::Timeout{1}, ev::Received{}, summary(2, 1), ev::Sent{9, 64}});
  int status = -1;
  asio::co_spawn(io, run_probe(std::move(probe), fmt, frame, sink, &observer),
                 [&](std::exception_ptr e, std::int32_t s) { status = e ? -2 : s; });
  io.run();
  EXPECT_EQ(observer.seen, (std::vector<std::string>{"sent", "timeout", "received", "summary"}));
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_EQ(status, 0);
}

TEST(EventLoop, DrainsMoreThanTheChannelHoldsBeforeTheClosingEvent) {
  std::vector<core::ProbeEvent> script;
  std::vector<std::string> expected;
  for (std::uint16_t i = 0; i < 250; ++i) {
    script.emplace_back(ev::Sent{i, 8});
    expected.push_back(fmt::format("sent {}", i));
  }
  script.emplace_back(summary(250, 0));
  expected.emplace_back("summary");

  TagFormatter fmt;
  RecordingSink sink;
  int status = run_frame(ScriptedProbe(script), fmt, EventHook::reply_counting<ev::Received>(), ExitRule::Reply, sink);
  EXPECT_EQ(sink.lines, expected);
  EXPECT_EQ(status, 1);
}

TEST(EventLoop, WithoutHookEndsWhenTheStreamEnds) {
  std::vector<core::ProbeEvent> script{ev::DnsResolved{}};
  script.insert(script.end(), 150, ev::Timeout{7});
  script.emplace_back(ev::PmtuDiscovered{1500, 3, 3});
  TagFormatter fmt;
  RecordingSink sink;
  int status = run_frame(ScriptedProbe(script), fmt, EventHook::none(), ExitRule::Started, sink);
  ASSERT_EQ(sink.lines.size(), 152u);
  EXPECT_EQ(sink.lines.back(), "pmtu_discovered");
  EXPECT_EQ(status, 0);

  // A trace that never got past its look-up (interrupted) did not start.
  TagFormatter fmt2;
  RecordingSink sink2;
  EXPECT_EQ(run_frame(ScriptedProbe(), fmt2, EventHook::none(), ExitRule::Started, sink2), 1);
}

// How a run ended reaches the user: the command's own wording and status,
// or the generic report; an exception is a failure like any other.
TEST(EventLoop, FailedRunsAreReported) {
  const FailureReporter wording = [](const core::Failure& f) -> std::string {
    if (f.stage == core::Failure::Stage::Resolve) return "cmd: far.example: " + f.error.display();
    return f.error.report();
  };
  struct Case {
    const char* name;
    core::RunOutcome outcome;
    bool throws;
    std::vector<std::string> errors;
    int status;
  };
  const Case cases[] = {
      {"resolution", core::failed(core::Error::dns("far.example", "No IPv4 address found"), core::Failure::Stage::Resolve),
       false, {"cmd: far.example: DNS resolution failed for far.example: No IPv4 address found"}, 2},
      {"run", core::failed(core::Error::io(101)), false,
       {"Error: I/O error: Network is unreachable (os error 101)\n\nCaused by:\n    Network is unreachable (os error 101)"}, 1},
      {"exception", core::RunOutcome{}, true, {"Error: scripted failure"}, 1},
  };
  for (const auto& c : cases) {
    ScriptedProbe probe;
    probe.outcome = c.outcome;
    probe.throws = c.throws;
    TagFormatter fmt;
    RecordingSink sink;
    EXPECT_EQ(run_frame(std::move(probe), fmt, EventHook::result(), ExitRule::Result, sink,
                        UsageFailures::ResolveAndSettings, wording),
              c.status)
        << c.name;
    EXPECT_TRUE(sink.lines.empty()) << c.name;
    EXPECT_EQ(sink.errors, c.errors) << c.name;
  }
}

// Notices go to standard error with the command's name, once each.
TEST(EventLoop, NoticesGoToStandardError) {
  ScriptedProbe probe({ev::Sent{1, 8}, summary(1, 0)});
  probe.notices = {"sendto: Network is unreachable"};
  TagFormatter fmt;
  RecordingSink sink;
  EXPECT_EQ(run_frame(std::move(probe), fmt, EventHook::reply_counting<ev::Received>(), ExitRule::Reply, sink), 1);
  EXPECT_EQ(sink.errors, std::vector<std::string>{"cmd: sendto: Network is unreachable"});
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"sent 1", "summary"}));
}

// Output that cannot be written ends the run at once: the probe is
// stopped, nothing more is printed, one message, status 1.
TEST(EventLoop, FailedOutputEndsTheRun) {
  ScriptedProbe probe({ev::Sent{1, 8}, ev::Received{}, summary(1, 1)});
  probe.until_stopped = true;
  auto running = probe.running;
  TagFormatter fmt;
  RecordingSink sink;
  sink.fail_after = 2;
  EXPECT_EQ(run_frame(std::move(probe), fmt, EventHook::reply_counting<ev::Received>(), ExitRule::Reply, sink), 1);
  EXPECT_EQ(sink.lines.size(), 2u);
  EXPECT_FALSE(running->is_running());
  EXPECT_EQ(sink.errors,
            std::vector<std::string>{"Error: Cannot write to standard output: No space left on device (os error 28)"});
}

// The formatter's header is the first line; when even it cannot be
// written, nothing else is printed and the probe is told to stop.
TEST(EventLoop, HeaderComesFirstAndItsFailureEndsTheRun) {
  {
    TagFormatter fmt;
    fmt.head = "header";
    RecordingSink sink;
    EXPECT_EQ(run_frame(ScriptedProbe({ev::Sent{1, 64}, summary(1, 1)}), fmt,
                        EventHook::reply_counting<ev::Received>(), ExitRule::Reply, sink),
              0);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"header", "sent 1", "summary"}));
  }
  {
    ScriptedProbe probe({ev::Sent{1, 64}, summary(1, 1)});
    auto running = probe.running;
    TagFormatter fmt;
    fmt.head = "header";
    RecordingSink sink;
    sink.fail_after = 0;
    EXPECT_EQ(run_frame(std::move(probe), fmt, EventHook::reply_counting<ev::Received>(), ExitRule::Reply, sink), 1);
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_FALSE(fmt.printed->load());
    EXPECT_FALSE(running->is_running());
    EXPECT_EQ(sink.errors,
              std::vector<std::string>{"Error: Cannot write to standard output: No space left on device (os error 28)"});
  }
}

TEST(EventLoop, ResultRule) {
  {
    TagFormatter fmt;
    RecordingSink sink;
    int status = run_frame(ScriptedProbe({ev::DnsResolved{}, ev::ClockdiffResult{-5, 3, 2}, ev::Sent{}}), fmt,
                           EventHook::result(), ExitRule::Result, sink);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"dns_resolved", "clockdiff_result"}));
    EXPECT_EQ(status, 0);
  }
  {
    // A result resting on no sample still prints, but is no success.
    TagFormatter fmt;
    RecordingSink sink;
    int status = run_frame(ScriptedProbe({ev::ClockdiffResult{0, 0, 0}}), fmt, EventHook::result(),
                           ExitRule::Result, sink);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"clockdiff_result"}));
    EXPECT_EQ(status, 1);
  }
  {
    // A run that fails before emitting anything: nothing printed, status 1.
    TagFormatter fmt;
    RecordingSink sink;
    int status = run_frame(ScriptedProbe(), fmt, EventHook::result(), ExitRule::Result, sink);
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_EQ(status, 1);
  }
}

TEST(EventLoop, SilentFormatterStillSeesTheClosingEvent) {
  TagFormatter fmt;
  fmt.silent = true;
  RecordingSink sink;
  int status = run_frame(ScriptedProbe({ev::Sent{1, 8}, ev::Received{}, summary(1, 1)}), fmt,
                         EventHook::reply_counting<ev::Received>(), ExitRule::Reply, sink);
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_EQ(status, 0);
}

// The first SIGINT stops the probe, which still closes its run. (A second
// one kills the process; the end-to-end tests check that.)
TEST(EventLoop, InterruptStopsTheProbeWhichStillCloses) {
  TagFormatter fmt;
  RecordingSink sink;
  ScriptedProbe probe({ev::Sent{1, 8}, ev::Received{}, summary(3, 1)});
  probe.until_stopped = true;
  probe.raise_interrupt = true;
  probe.loop_printed = fmt.printed;
  int status = run_frame(std::move(probe), fmt, EventHook::reply_counting<ev::Received>(), ExitRule::Reply, sink);
  std::signal(SIGINT, SIG_DFL);
  ASSERT_FALSE(sink.lines.empty());
  EXPECT_EQ(sink.lines.back(), "summary");
  EXPECT_EQ(sink.marks, 1);
  EXPECT_EQ(status, 0);
}

// A reverse look-up of a reply's sender runs off the loop: the probe goes on
// meanwhile, the lines keep their order, and one look-up serves every reply
// from the same sender. The look-up here cannot finish before the probe has
// sent its last event, so a loop that looked up in place would never end.
TEST(EventLoop, ReverseLookupsDoNotStallTheProbe) {
  auto probe_done = std::make_shared<std::promise<void>>();
  auto gate = probe_done->get_future().share();
  auto lookups = std::make_shared<std::atomic<int>>(0);
  output::PingTextFormatter fmt({.target = "far.example", .resolve_names = true}, [gate, lookups](const core::IpAddr&) -> std::optional<std::string> {
    ++*lookups;
    gate.wait();
    return "far.example";
  });

  struct GatedProbe {
    std::shared_ptr<std::promise<void>> done;
    core::RunningHandle running = core::make_running_flag();
    core::RunningHandle stop_handle() const { return running; }
    static asio::awaitable<core::RunOutcome> run(GatedProbe p, core::EventSender tx) {
      p.running->start();
      const auto from = asio::ip::make_address("192.0.2.2");
      for (std::uint16_t seq = 1; seq <= 5; ++seq) co_await tx.send(ev::Received{seq, 1000, 64, 64, from});
      p.done->set_value(); // only now can the look-up finish
      co_await tx.send(summary(5, 5));
      co_return core::RunOutcome{};
    }
  };

  RecordingSink sink;
  asio::io_context io(1);
  int status = -1;
  const CommandFrame frame{.name = "ping",
                           .hook = EventHook::reply_counting<ev::Received>(),
                           .rule = ExitRule::Reply,
                           .report = {}};
  asio::co_spawn(io, run_probe(GatedProbe{probe_done}, fmt, frame, sink),
                 [&](std::exception_ptr e, std::int32_t s) { status = e ? -2 : s; });
  io.run();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lookups->load(), 1);
  ASSERT_EQ(sink.lines.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sink.lines[i], fmt::format("64 bytes from far.example (192.0.2.2): icmp_seq={} ttl=64 time=1.000 ms", i + 1));
  }
}

TEST(RunningFlag, StopBeforeStartIsKept) {
  auto flag = core::make_running_flag();
  flag->stop();
  flag->start();
  EXPECT_FALSE(flag->is_running());

  auto other = core::make_running_flag();
  other->start();
  EXPECT_TRUE(other->is_running());
  other->stop();
  EXPECT_FALSE(other->is_running());
}

TEST(ExitStatus, Rules) {
  EXPECT_EQ(exit_status(ExitRule::Reply, {.replies = 0}), 1);
  EXPECT_EQ(exit_status(ExitRule::Reply, {.replies = 3}), 0);
  EXPECT_EQ(exit_status(ExitRule::Reply, {.replies = 3, .complete = true, .empty = true}), 1);
  EXPECT_EQ(exit_status(ExitRule::Result, {.complete = true}), 0);
  EXPECT_EQ(exit_status(ExitRule::Result, {.complete = true, .empty = true}), 1);
  EXPECT_EQ(exit_status(ExitRule::Result, {.replies = 5}), 1);
  EXPECT_EQ(exit_status(ExitRule::Started, {.started = true}), 0);
  EXPECT_EQ(exit_status(ExitRule::Started, {}), 1);
}

// Which failed runs blame the command line: ping's look-up and settings,
// no stage of the other commands (clockdiff's look-up fails with 1).
TEST(ExitStatus, FailedRuns) {
  using Stage = core::Failure::Stage;
  const core::Error error = core::Error::other("x");
  EXPECT_EQ(exit_status(core::Failure{error, Stage::Resolve}, UsageFailures::ResolveAndSettings), 2);
  EXPECT_EQ(exit_status(core::Failure{error, Stage::Settings}, UsageFailures::ResolveAndSettings), 2);
  EXPECT_EQ(exit_status(core::Failure{error, Stage::Run}, UsageFailures::ResolveAndSettings), 1);
  EXPECT_EQ(exit_status(core::Failure{error, Stage::Resolve}, UsageFailures::None), 1);
}

} // namespace
} // namespace trelvix::cli
