#include "trelvix/core/types/duration.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace trelvix::core {
namespace {

using namespace std::chrono_literals;

struct Accepted {
  const char* name;
  double seconds;
  Duration expected;
};

class SecondsToDuration : public ::testing::TestWithParam<Accepted> {};

TEST_P(SecondsToDuration, RoundsTheFractionToTheNearestNanosecond) {
  const auto& c = GetParam();
  const auto d = seconds_to_duration(c.seconds);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->count(), c.expected.count());
}

// 2^-10 s is exactly 976562.5 ns and 3 * 2^-10 s exactly 2929687.5 ns: true
// ties. The doubles nearest 5e-10, 1.5e-9 and 2.5e-9 are not ties (they lie
// just above, below and above the half), yet a floating-point product
// `x * 1e9` lands exactly on the half for all three.
INSTANTIATE_TEST_SUITE_P(
    Table, SecondsToDuration,
    ::testing::Values(Accepted{"zero", 0.0, 0ns}, Accepted{"negative_zero", -0.0, 0ns},
                      Accepted{"one", 1.0, 1s}, Accepted{"fraction", 0.2, 200ms}, Accepted{"mixed", 1.5, 1500ms},
                      Accepted{"one_ns", 1e-9, 1ns}, Accepted{"below_half_ns", 4e-10, 0ns},
                      Accepted{"tie_to_even_down", 0x1p-10, 976562ns}, Accepted{"tie_to_even_up", 0x3p-10, 2929688ns},
                      Accepted{"just_above_half_ns", 5e-10, 1ns},
                      Accepted{"just_below_one_and_half_ns", 1.5e-9, 1ns},
                      Accepted{"just_above_two_and_half_ns", 2.5e-9, 3ns},
                      Accepted{"carry_into_seconds", 0.9999999996, 1s},
                      Accepted{"carry_with_whole", 2.9999999999, 3s},
                      Accepted{"largest_whole_that_fits", 9223372036.0, Duration(9223372036000000000)},
                      // Longer than 64-bit nanoseconds hold: saturates.
                      Accepted{"beyond_nanosecond_range", 9223372037.0, Duration::max()},
                      Accepted{"just_below_2_pow_64", std::nextafter(0x1p64, 0.0), Duration::max()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecondsToDurationRefusal, ValuesWithoutADuration) {
  const double refused[] = {-1e-9, -1.0, -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                            0x1p64, 1e300};
  for (double v : refused) {
    const auto d = seconds_to_duration(v);
    ASSERT_FALSE(d.has_value()) << v;
    EXPECT_FALSE(d.error().empty()) << v;
  }
}

TEST(SaturatingDeadline, NeverOverflowsTheClock) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(saturating_deadline(now, 1500ms), now + 1500ms);
  EXPECT_EQ(saturating_deadline(now, Duration::max()), std::chrono::steady_clock::time_point::max());
}

} // namespace
} // namespace trelvix::core
