// The event channel with several producers waiting on a full ring at once
// (a probe with a reader per socket): every item arrives, in each
// producer's order, and no producer's wait cancels another's.
#include <chrono>
#include <cstddef>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "trelvix/core/runtime/channel.hpp"

namespace {

using namespace trelvix::core;

asio::awaitable<void> produce(EventSender tx, std::uint16_t first, int count) {
  for (int i = 0; i < count; ++i) {
    ProbeEvent event(event::Timeout{static_cast<std::uint16_t>(first + i)});
    (void)co_await tx.send(std::move(event));
  }
}

TEST(EventChannel, ProducersWaitingTogetherAllGetThrough) {
  asio::io_context ctx;
  auto channel = make_event_channel(ctx.get_executor(), 1);
  constexpr int kEach = 200;
  asio::co_spawn(ctx, produce(EventSender(channel), 0, kEach), asio::detached);
  asio::co_spawn(ctx, produce(EventSender(channel), 1000, kEach), asio::detached);
  std::vector<std::uint16_t> from_first, from_second;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (from_first.size() + from_second.size() < 2 * kEach) {
          auto item = co_await channel->receive();
          if (!item) break;
          const auto seq = std::get<event::Timeout>(std::get<ProbeEvent>(*item)).seq;
          (seq < 1000 ? from_first : from_second).push_back(seq);
          // Let both producers run before the next take.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        channel->close();
      },
      asio::detached);
  // A wait cancelled by the other producer's would wake it again and again:
  // the handlers run stay a small multiple of the items.
  const std::size_t handlers = ctx.run_for(std::chrono::seconds(20));
  ASSERT_EQ(from_first.size(), static_cast<std::size_t>(kEach));
  ASSERT_EQ(from_second.size(), static_cast<std::size_t>(kEach));
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(from_first[i], i);
    EXPECT_EQ(from_second[i], 1000 + i);
  }
  EXPECT_LT(handlers, static_cast<std::size_t>(40 * kEach));
}

} // namespace
