// Blocking jobs run off the runtime's thread and hand back their result,
// short strings included (they once came back freed); a stop ends the wait
// for a job that hangs.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "trelvix/core/runtime/blocking.hpp"

namespace trelvix::core {
namespace {

using namespace std::chrono_literals;

TEST(RunBlocking, ReturnsResultsAndReportsExceptions) {
  asio::io_context io;
  const auto caller = std::this_thread::get_id();
  std::vector<std::string> got;
  std::string failure;
  bool back_on_caller = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (std::string text : std::vector<std::string>{"a", "short-name", std::string(200, 'x')}) {
          // Jobs are named locals: g++ 12 destroys a capturing temporary
          // inside a co_await expression twice.
          auto where = [text] { return std::this_thread::get_id(); };
          EXPECT_NE(co_await run_blocking(ex, std::move(where)), caller);
          auto append = [text] { return text + "!"; };
          got.push_back((co_await run_blocking(ex, std::move(append))).value());
          back_on_caller = back_on_caller && std::this_thread::get_id() == caller;
        }
        auto fail = []() -> int { throw std::runtime_error("boom"); };
        auto r = co_await run_blocking(ex, std::move(fail));
        failure = r ? "no failure" : r.error().display();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"a!", "short-name!", std::string(200, 'x') + "!"}));
  EXPECT_EQ(failure, "boom");
  EXPECT_TRUE(back_on_caller);
}

// A look-up against a dead resolver cannot be interrupted; its wait can.
TEST(RunBlocking, StopEndsTheWaitForAHangingJob) {
  asio::io_context io;
  auto running = make_running_flag();
  running->start();
  // The job stays blocked until the waiter has been resumed, so a result
  // that arrives at all came from the stop.
  auto release = std::make_shared<std::promise<void>>();
  auto hang = [gate = release->get_future().share()] {
    gate.wait();
    return 7;
  };
  std::optional<std::expected<int, Error>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        result = co_await run_blocking(ex, std::move(hang), running.get());
        release->set_value();
      },
      asio::detached);
  asio::steady_timer stop_soon(io, 50ms);
  stop_soon.async_wait([&](const asio::error_code&) { running->stop(); });
  io.run(); // returns once the abandoned job has finished too
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().display(), kInterrupted);

  // Once stopped, a new wait does not even start.
  asio::io_context again;
  std::optional<std::expected<int, Error>> second;
  asio::co_spawn(
      again,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        second = co_await run_blocking(ex, [] { return 1; }, running.get());
      },
      asio::detached);
  again.run();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
}

} // namespace
} // namespace trelvix::core
