// The event loop and run frame, driven by a scripted probe: hooks, exit
// rules, draining the queue before the end, and interrupts.
#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver.hpp"

namespace trelvix::cli {
namespace {

using namespace std::chrono_literals;
namespace ev = core::event;

// Emits its script; when `until_stopped` is set it repeats the script's
// first event until the running flag is cleared, then emits the rest.
struct ScriptedProbe {
  explicit ScriptedProbe(std::vector<core::ProbeEvent> s = {}) : script(std::move(s)) {}

  std::vector<core::ProbeEvent> script;
  bool until_stopped = false;
  int interrupts_to_raise = 0; // the first once the loop has printed, the rest while closing
  std::shared_ptr<std::atomic<bool>> loop_printed;
  const std::atomic<int>* marks_seen = nullptr;
  core::RunningHandle running = core::make_running_flag();

  core::RunningHandle stop_handle() const { return running; }

  static asio::awaitable<std::expected<void, core::Error>> run(ScriptedProbe p, core::EventSender tx) {
    p.running->start();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    std::size_t next = 0;
    if (p.until_stopped) {
      int raised = 0;
      while (p.running->is_running()) {
        co_await tx.send(p.script.front());
        if (raised == 0 && p.interrupts_to_raise > 0 && p.loop_printed->load()) {
          std::raise(SIGINT);
          ++raised;
        }
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      // Further interrupts land while the run is closing; wait until the
      // loop has handled each before the closing events go out.
      for (; raised < p.interrupts_to_raise; ++raised) {
        std::raise(SIGINT);
        for (int i = 0; i < 2000 && p.marks_seen->load() <= raised; ++i) {
          timer.expires_after(1ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
      }
      next = 1;
    }
    for (; next < p.script.size(); ++next) co_await tx.send(p.script[next]);
    co_return std::expected<void, core::Error>{};
  }
};

struct TagFormatter final : output::OutputFormatter {
  std::shared_ptr<std::atomic<bool>> printed = std::make_shared<std::atomic<bool>>(false);
  bool silent = false;
  std::optional<std::string> format_event(const core::ProbeEvent& e) override {
    printed->store(true);
    if (silent) return std::nullopt;
    std::string text(core::event_tag(e));
    if (const auto* s = std::get_if<ev::Sent>(&e)) text += fmt::format(" {}", s->seq);
    return text;
  }
};

struct RecordingSink final : OutputSink {
  std::mutex m;
  std::vector<std::string> lines;
  std::atomic<int> marks{0};
  void line(std::string_view t) override {
    std::lock_guard l(m);
    lines.emplace_back(t);
  }
  void interrupt_mark() override { ++marks; }
};

// Runs the frame on a two-thread runtime, as the program does.
int run_frame(ScriptedProbe probe, TagFormatter& fmt, EventHook hook, ExitRule rule, RecordingSink& sink) {
  asio::io_context io(2);
  int status = -1;
  asio::co_spawn(io, run_probe(std::move(probe), fmt, hook, rule, sink),
                 [&](std::exception_ptr e, std::int32_t s) { status = e ? -2 : s; });
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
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
  std::vector<core::ProbeEvent> script(150, ev::Timeout{7});
  script.emplace_back(ev::PmtuDiscovered{1500, 3, 3});
  TagFormatter fmt;
  RecordingSink sink;
  int status = run_frame(ScriptedProbe(script), fmt, EventHook::none(), ExitRule::AlwaysZero, sink);
  ASSERT_EQ(sink.lines.size(), 151u);
  EXPECT_EQ(sink.lines.back(), "pmtu_discovered");
  EXPECT_EQ(status, 0);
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

TEST(EventLoop, InterruptStopsTheProbeWhichStillCloses) {
  for (int interrupts : {1, 2}) {
    TagFormatter fmt;
    RecordingSink sink;
    ScriptedProbe probe({ev::Sent{1, 8}, ev::Received{}, summary(3, 1)});
    probe.until_stopped = true;
    probe.interrupts_to_raise = interrupts;
    probe.loop_printed = fmt.printed;
    probe.marks_seen = &sink.marks;
    int status = run_frame(std::move(probe), fmt, EventHook::reply_counting<ev::Received>(), ExitRule::Reply, sink);
    ASSERT_FALSE(sink.lines.empty());
    EXPECT_EQ(sink.lines.back(), "summary");
    EXPECT_EQ(sink.marks.load(), interrupts);
    EXPECT_EQ(status, 0);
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
  EXPECT_EQ(exit_status(ExitRule::Reply, {0, false, 0}), 1);
  EXPECT_EQ(exit_status(ExitRule::Reply, {3, false, 0}), 0);
  EXPECT_EQ(exit_status(ExitRule::Reply, {3, true, 1}), 1);
  EXPECT_EQ(exit_status(ExitRule::Result, {0, true, 0}), 0);
  EXPECT_EQ(exit_status(ExitRule::Result, {0, true, 1}), 1);
  EXPECT_EQ(exit_status(ExitRule::Result, {5, false, 0}), 1);
  EXPECT_EQ(exit_status(ExitRule::AlwaysZero, {0, false, 1}), 0);
}

} // namespace
} // namespace trelvix::cli
