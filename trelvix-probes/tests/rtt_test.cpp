// Round-trip times from kernel stamps, with the user-space clock standing in
// for a missing stamp and the monotonic interval for a stepped wall clock.
#include <gtest/gtest.h>

#include "trelvix/probes/common/rtt.hpp"

namespace trelvix::probes {
namespace {

using namespace std::chrono_literals;
using Real = std::chrono::system_clock::time_point;
using Mono = std::chrono::steady_clock::time_point;

TEST(RoundTrip, KernelStampsFallbacksAndClockSteps) {
  const Real t0(1'700'000'000s);
  const Mono m0(1'000s);
  const SendTimes sent{m0, t0};
  struct Case {
    const char* name;
    std::optional<Real> kernel_send, kernel_receive;
    Mono mono_now;
    Real real_now;
    std::chrono::nanoseconds rtt;
    bool kernel_send_used, kernel_receive_used;
  };
  const Case cases[] = {
      // Both stamps: only the time on the wire, not the 300 us around it.
      {"both stamps", t0 + 20us, t0 + 20'120us, m0 + 20'400us, t0 + 20'400us, 20'100us, true, true},
      {"no transmit stamp", std::nullopt, t0 + 20'120us, m0 + 20'400us, t0 + 20'400us, 20'120us, false, true},
      {"no receive stamp", t0 + 20us, std::nullopt, m0 + 20'400us, t0 + 20'400us, 20'380us, true, false},
      {"no stamps at all", std::nullopt, std::nullopt, m0 + 20'400us, t0 + 20'400us, 20'400us, false, false},
      // The wall clock stepped back by a second during the trip.
      {"stepped back", t0 + 20us, t0 - 1s + 20'120us, m0 + 20'400us, t0 - 1s + 20'400us, 20'400us, true, true},
      // ... or forward.
      {"stepped forward", t0 + 20us, t0 + 1s + 20'120us, m0 + 20'400us, t0 + 1s + 20'400us, 20'400us, true, true},
  };
  for (const auto& c : cases) {
    const auto r = round_trip(sent, c.kernel_send, c.kernel_receive, c.mono_now, c.real_now);
    EXPECT_EQ(r.rtt, c.rtt) << c.name;
    EXPECT_EQ(r.kernel_send, c.kernel_send_used) << c.name;
    EXPECT_EQ(r.kernel_receive, c.kernel_receive_used) << c.name;
  }
}

} // namespace
} // namespace trelvix::probes
