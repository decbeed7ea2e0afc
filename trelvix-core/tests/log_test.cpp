#include <gtest/gtest.h>

#include "trelvix/core/log.hpp"

namespace trelvix::core {
namespace {

struct CeilingCase {
  const char* filter;
  LogCeiling ceiling;
  bool debug; // whether a debug line of the module passes
  bool warn;
};

// A restricted run's filter never lets anything below a warning through,
// however it is asked for; "off" still silences everything.
TEST(LogCeiling, HoldsWhateverTheFilterAsks) {
  const CeilingCase cases[] = {
      {"debug", LogCeiling::None, true, true},
      {"debug", LogCeiling::Warnings, false, true},
      {"trelvix_probes=trace", LogCeiling::Warnings, false, true},
      {"trelvix_probes::ping::probe", LogCeiling::Warnings, false, true},
      {"off", LogCeiling::Warnings, false, false},
      {"", LogCeiling::Warnings, false, false},
  };
  const auto log = logger("trelvix_probes::ping::probe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    set_log_filter(c.filter, c.ceiling);
    EXPECT_EQ(log->should_log(spdlog::level::debug), c.debug);
    EXPECT_EQ(log->should_log(spdlog::level::warn), c.warn);
    // A logger made after the filter gets the same level.
    EXPECT_EQ(logger("trelvix_probes::ping::probe::later")->should_log(spdlog::level::debug), c.debug);
  }
  set_log_filter("");
}

} // namespace
} // namespace trelvix::core
