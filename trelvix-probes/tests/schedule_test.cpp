// The schedule of a run of many (first turns spread, period kept from the
// scheduled time, the rate cap) and its table of requests (per-peer
// sequences, waits ending in send order, the late window).
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "trelvix/probes/common/request_table.hpp"
#include "trelvix/probes/common/schedule.hpp"

namespace {

using namespace std::chrono_literals;
using trelvix::probes::RequestTable;
using trelvix::probes::Schedule;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0{};

TEST(Schedule, FirstTurnsSpreadOverThePeriodThenRepeat) {
  Schedule s(4, t0, 1s, 0);
  std::vector<Clock::time_point> turns;
  // Take everything due in the first two periods, putting each back.
  while (auto taken = s.take(t0 + 2s - 1ns)) {
    turns.push_back(taken->at);
    s.again(*taken);
  }
  EXPECT_EQ(turns, (std::vector<Clock::time_point>{t0, t0 + 250ms, t0 + 500ms, t0 + 750ms, t0 + 1s, t0 + 1250ms,
                                                   t0 + 1500ms, t0 + 1750ms}));
  EXPECT_EQ(s.next(), t0 + 2s);
}

TEST(Schedule, CapSpreadsOverdueItemsAndStretchesThePeriod) {
  // 1,000 items every second at 500 per second: the period doubles.
  EXPECT_EQ(Schedule::fit_period(1000, 1s, 500), 2s);
  EXPECT_EQ(Schedule::fit_period(100, 1s, 500), 1s);

  // Forty items all overdue after a stall, capped at 1,000 per second (a
  // burst of 20 ms): twenty go at once, then one per millisecond.
  Schedule s(40, t0, 1ms, 1000);
  const auto late = t0 + 1s;
  int at_once = 0;
  while (s.take(late)) ++at_once;
  EXPECT_EQ(at_once, 20);
  ASSERT_TRUE(s.next());
  EXPECT_EQ(*s.next(), late + 1ms);
  EXPECT_FALSE(s.take(late + 999us));
  EXPECT_TRUE(s.take(late + 1ms));
}

TEST(Schedule, ItemsAtExactlyTheCapGoInBatches) {
  // 1,000 items a second at 1,000 a second: taking what is due in the next
  // half millisecond takes it, credit included.
  Schedule s(1000, t0, 1s, 1000);
  int taken = 0;
  for (auto now = t0; now + 500us < t0 + 1s; now += 500us) {
    while (auto t = s.take(now + 500us)) {
      EXPECT_LE(t->at, now + 500us);
      s.again(*t);
      ++taken;
    }
  }
  EXPECT_EQ(taken, 1000);
}

struct Info {
  int target = 0;
};
using Table = RequestTable<Info>;

TEST(RequestTable, SequencesPerPeerAndWaitsEndingInSendOrder) {
  Table table(2, 1s, 10s);
  auto& a1 = table.open(0, {10}, t0);
  auto& b1 = table.open(1, {20}, t0 + 100ms);
  auto& a2 = table.open(0, {11}, t0 + 200ms);
  EXPECT_EQ(a1.seq, 1);
  EXPECT_EQ(b1.seq, 1);
  EXPECT_EQ(a2.seq, 2);
  EXPECT_EQ(table.find(0, 2)->info.target, 11);
  EXPECT_EQ(table.find(1, 1)->info.target, 20);
  EXPECT_EQ(table.find(1, 2), nullptr);

  table.answered(*table.find(1, 1));
  EXPECT_EQ(table.waiting(), 2u);
  // The answered request ends no wait: the next is a1's, then a2's.
  EXPECT_EQ(table.next_expiry(), t0 + 1s);
  std::vector<int> lost;
  table.expire(t0 + 1150ms, [&](const Table::Request& r) { lost.push_back(r.info.target); });
  EXPECT_EQ(lost, (std::vector<int>{10}));
  EXPECT_EQ(table.next_expiry(), t0 + 1200ms);
  // A lost request is still found (its reply is late) until the late window ends.
  ASSERT_NE(table.find(0, 1), nullptr);
  EXPECT_EQ(table.find(0, 1)->state, Table::State::Lost);
  table.expire(t0 + 12s, [&](const Table::Request& r) { lost.push_back(r.info.target); });
  EXPECT_EQ(lost, (std::vector<int>{10, 11}));
  EXPECT_EQ(table.find(0, 1), nullptr);
  EXPECT_EQ(table.find(0, 2), nullptr);
  EXPECT_EQ(table.kept(), 0u);

  // Everything at once (a stop), and a skipped number.
  (void)table.take_sequence(1); // a request that could not be sent
  table.open(1, {21}, t0 + 12s);
  EXPECT_EQ(table.find(1, 3)->info.target, 21);
  table.expire(t0 + 12s, [&](const Table::Request& r) { lost.push_back(r.info.target); }, true);
  EXPECT_EQ(lost, (std::vector<int>{10, 11, 21}));
  EXPECT_EQ(table.waiting(), 0u);
}

TEST(RequestTable, OnlyThePeersRecentRequestsAreFound) {
  Table table(1, 1s, 10s);
  for (int i = 0; i < 20; ++i) table.open(0, {i}, t0 + i * 1ms);
  // Sequences 13 to 20 are the last kRecent; 12 and before are no longer
  // matched, even when a sequence number maps to the same slot.
  EXPECT_EQ(table.find(0, 12), nullptr);
  for (std::uint16_t seq = 13; seq <= 20; ++seq) {
    ASSERT_NE(table.find(0, seq), nullptr) << seq;
    EXPECT_EQ(table.find(0, seq)->info.target, seq - 1);
  }
  EXPECT_EQ(table.find(0, 21), nullptr);
}

TEST(RequestTable, SequenceNumbersWrapWithoutConfusion) {
  Table table(1, 1s, 10s);
  for (int i = 0; i < 65540; ++i) {
    table.open(0, {i}, t0 + i * 1us);
    // Keep the table small, as the late window would.
    table.expire(t0 + i * 1us + 20s, [](const Table::Request&) {});
  }
  table.open(0, {-1}, t0 + 1s);
  // 65541 requests: the last one is numbered 65541 mod 65536 = 5.
  ASSERT_NE(table.find(0, 5), nullptr);
  EXPECT_EQ(table.find(0, 5)->info.target, -1);
}

} // namespace
