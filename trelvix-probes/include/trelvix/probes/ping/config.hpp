// Settings of one ping run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "trelvix/probes/common/resolve.hpp"
#include "trelvix/core/types/duration.hpp"
#include "trelvix/core/types/events.hpp"

namespace trelvix::probes::ping {

struct PingConfig {
  std::string target;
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
