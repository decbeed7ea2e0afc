// When each of many items (ping targets; later the addresses of an ARP
// scan, the hops of a repeated trace) is due, on one heap, and a cap on the
// rate at which they are taken.
//
// Every item repeats at one period. Their first turns are spread evenly
// over the first period, so n items at period p ask for n / p per second
// and never come in a burst; `fit_period` stretches the period to what the
// cap allows. An item's next turn is counted from its scheduled time, not
// from when it was taken, so a late wake-up does not push the whole run
// back. The cap is a token bucket: after a stall (the process was not
// scheduled, output blocked) the overdue items go out at the capped rate,
// not all at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

namespace trelvix::probes {

class Schedule {
 public:
  using Clock = std::chrono::steady_clock;

  // The least period at which `items` items stay within `per_second`.
  static Clock::duration fit_period(std::size_t items, Clock::duration period, std::uint64_t per_second) {
    if (per_second == 0 || items == 0) return period;
    const auto least = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(items) / static_cast<double>(per_second)));
    return std::max(period, least);
  }

  // Items 0 .. items-1, the first due at `start`, the others spread over
  // `period` after it. `per_second` 0: no cap.
  Schedule(std::size_t items, Clock::time_point start, Clock::duration period, std::uint64_t per_second)
      : period_(period),
        cost_(per_second == 0 ? Clock::duration::zero()
                              : std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                                    static_cast<std::int64_t>(per_second)),
        burst_(std::max(cost_, std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(20)))),
        credit_(burst_),
        refilled_(start) {
    std::vector<Turn> turns;
    turns.reserve(items);
    for (std::size_t i = 0; i < items; ++i) {
      const auto offset = items == 0 ? Clock::duration::zero() : period * static_cast<std::int64_t>(i) /
                                                                       static_cast<std::int64_t>(items);
      turns.push_back({start + offset, static_cast<std::uint32_t>(i)});
    }
    heap_ = Heap(std::greater<>{}, std::move(turns));
  }

  Clock::duration period() const { return period_; }
  bool empty() const { return heap_.empty(); }

  // When the next item may be taken: its turn, or later when the cap has
  // no token left. Nothing when no item is left.
  std::optional<Clock::time_point> next() const {
    if (heap_.empty()) return std::nullopt;
    auto at = heap_.top().at;
    if (credit_ < cost_) at = std::max(at, refilled_ + (cost_ - credit_));
    return at;
  }

  // An item due by `until` (its turn at or before it) that the cap lets go
  // by then: taken off the heap, with its scheduled time. The caller puts
  // it back with `again` unless it is done. A caller that sends what is
  // due a little ahead (`until` past now) charges the cap as of `until`:
  // otherwise, with the targets asking exactly the capped rate, the credit
  // would never cover them and every item would need a wake-up of its own.
  struct Taken {
    std::uint32_t item;
    Clock::time_point at;
  };
  std::optional<Taken> take(Clock::time_point until) {
    if (heap_.empty() || heap_.top().at > until) return std::nullopt;
    refill(until);
    if (credit_ < cost_) return std::nullopt;
    credit_ -= cost_;
    const Turn turn = heap_.top();
    heap_.pop();
    return Taken{turn.item, turn.at};
  }
  // The item's next turn, one period after the one it was taken for.
  void again(const Taken& taken) { heap_.push({taken.at + period_, taken.item}); }

 private:
  struct Turn {
    Clock::time_point at;
    std::uint32_t item;
    bool operator>(const Turn& other) const { return at > other.at || (at == other.at && item > other.item); }
  };
  using Heap = std::priority_queue<Turn, std::vector<Turn>, std::greater<>>;

  void refill(Clock::time_point now) {
    if (now <= refilled_) return;
    credit_ = std::min(burst_, credit_ + (now - refilled_));
    refilled_ = now;
  }

  Clock::duration period_;
  // The bucket counts time: each item costs 1 s / rate of it, and at most
  // 20 ms of it (at least one item) is saved up: when the targets ask for
  // the whole rate, time lost to a late wake-up (a busy machine) is won
  // back only from what was saved. In whole nanoseconds, so nothing drifts.
  Clock::duration cost_;
  Clock::duration burst_;
  Clock::duration credit_;
  Clock::time_point refilled_;
  Heap heap_;
};

} // namespace trelvix::probes
