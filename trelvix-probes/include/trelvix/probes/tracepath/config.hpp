// Settings of one tracepath run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "trelvix/probes/common/resolve.hpp"
#include "trelvix/core/types/duration.hpp"
#include "trelvix/core/types/events.hpp"

namespace trelvix::probes::tracepath {

// Carries the values one trace runs with, all defaulted except target, which starts empty.
struct TracepathConfig {
  std::string target;
  core::Duration timeout = std::chrono::seconds(1);
  // Counts the IP and UDP headers too; longer requests are cut to this default.
  std::uint64_t packet_len = 65535;
  std::uint16_t port = 33434;
  bool numeric = false;
  bool back = false;
  std::optional<core::IpAddr> destination;
  Family family = Family::Any; // -4, -6
  std::uint8_t max_hops = 30;
};

} // namespace trelvix::probes::tracepath
