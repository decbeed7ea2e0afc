/*
 * Names an event by its variant index, so the tags must follow the order of ProbeEvent's
 * alternatives.
 */
#include "trelvix/core/types/events.hpp"

#include <array>

namespace trelvix::core {

std::string_view event_tag(const ProbeEvent& ev) {
  // A missing tag would still compile and read as empty.
  static constexpr std::array<std::string_view, std::variant_size_v<ProbeEvent>> tags{
      "sent",          "received",      "timeout",         "icmp_error",      "dns_resolved",     "summary",
      "arp_received",  "arp_duplicate", "tracepath_hop",   "pmtu_discovered", "clockdiff_result", "targets", "late", "duplicate", "target_summary", "run_totals",
  };
  return tags[ev.index()];
}

} // namespace trelvix::core
