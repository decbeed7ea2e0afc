// Blocking jobs run off the runtime's threads and hand back their result,
// short strings included (they once came back freed).
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/blocking.hpp"

namespace trelvix::core {
namespace {

TEST(RunBlocking, ReturnsResultsAndRethrows) {
  asio::io_context io;
  const auto caller = std::this_thread::get_id();
  std::vector<std::string> got;
  bool threw = false;
  bool back_on_caller = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::string text : std::vector<std::string>{"a", "short-name", std::string(200, 'x')}) {
          // Jobs are named locals: g++ 12 destroys a capturing temporary
          // inside a co_await expression twice.
          auto where = [text] { return std::this_thread::get_id(); };
          EXPECT_NE(co_await run_blocking(std::move(where)), caller);
          auto append = [text] { return text + "!"; };
          got.push_back(co_await run_blocking(std::move(append)));
          back_on_caller = back_on_caller && std::this_thread::get_id() == caller;
        }
        try {
          auto fail = []() -> int { throw std::runtime_error("boom"); };
          co_await run_blocking(std::move(fail));
        } catch (const std::runtime_error& e) {
          threw = std::string(e.what()) == "boom";
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"a!", "short-name!", std::string(200, 'x') + "!"}));
  EXPECT_TRUE(threw);
  EXPECT_TRUE(back_on_caller);
}

} // namespace
} // namespace trelvix::core
