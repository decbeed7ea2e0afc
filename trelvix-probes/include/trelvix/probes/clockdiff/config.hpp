// Settings of one clockdiff run.
#pragma once

#include <cstdint>
#include <string>

#include "trelvix/core/types/duration.hpp"

namespace trelvix::probes::clockdiff {

struct ClockdiffConfig {
  // Resolved when the run starts, not at creation; an IPv6 address fails the run.
  std::string target;
  // Limits the wait for one request's reply, not the run.
  core::Duration timeout = std::chrono::seconds(1);
  core::Duration interval = std::chrono::milliseconds(100);
  std::uint32_t count = 10;
};

} // namespace trelvix::probes::clockdiff
