// Settings of one arping run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>

#include "trelvix/core/types/duration.hpp"

namespace trelvix::probes::arping {

struct ArpingConfig {
  std::string interface;
  core::Duration interval = std::chrono::seconds(1);
  core::Duration timeout = std::chrono::seconds(1);
  std::uint64_t count = 0; // 0: no limit
  // IPv4: ARP; IPv6: neighbour discovery. The source is of the same family.
  asio::ip::address target;
  std::optional<asio::ip::address> source;
  bool quit_on_reply = false;
  bool dad = false;
};

} // namespace trelvix::probes::arping
