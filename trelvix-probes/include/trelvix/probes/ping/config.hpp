// Settings of one ping run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trelvix/probes/common/resolve.hpp"
#include "trelvix/core/types/duration.hpp"
#include "trelvix/core/types/events.hpp"

namespace trelvix::probes::ping {

struct PingConfig {
  std::string target; // a run of one
  // A run of many: every target as written, in order (the command line's,
  // then a list's, then a prefix's addresses); empty for a run of one.
  std::vector<std::string> targets;
  bool many = false; // a run of many, known before its list (-f) is read
  std::uint64_t rate = 1000; // requests per second over all targets of a run of many
  std::uint64_t count = 0; // 0: no limit
  core::Duration interval = std::chrono::seconds(1);
  core::Duration timeout = std::chrono::seconds(1);
  std::uint64_t size = 56;
  std::optional<std::uint8_t> ttl;
  std::optional<std::uint64_t> deadline; // whole seconds
  std::optional<core::IpAddr> destination;
  Family family = Family::Any; // -4, -6
};

} // namespace trelvix::probes::ping
