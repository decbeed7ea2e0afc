#include "trelvix/output/arping_text.hpp"

#include <fmt/format.h>

#include "trelvix/output/text.hpp"

namespace trelvix::output {

namespace ev = core::event;

namespace {

// " flags=RSO": router, solicited, override, as an advertisement sets them
// (" flags=none" when it sets none); nothing for ARP, which has none.
std::string flags_text(const std::optional<ev::NeighbourFlags>& flags) {
  if (!flags) return {};
  std::string letters;
  if (flags->router) letters += 'R';
  if (flags->solicited) letters += 'S';
  if (flags->override) letters += 'O';
  return " flags=" + (letters.empty() ? std::string("none") : letters);
}

} // namespace

std::optional<std::string> ArpingTextFormatter::header() const {
  if (s_.quiet) return std::nullopt;
  return fmt::format("ARPING {} from {} {}", s_.target.to_string(), s_.source.to_string(), s_.interface);
}

std::optional<std::string> ArpingTextFormatter::format_event(const core::ProbeEvent& event) {
  if (const auto* e = std::get_if<ev::ArpReceived>(&event)) {
    if (s_.quiet) return std::nullopt;
    return fmt::format("Unicast reply from {} [{}]{}  {}ms", e->from_ip.to_string(), e->from_mac,
                       flags_text(e->flags), rtt_ms(e->rtt_us));
  }
  if (const auto* e = std::get_if<ev::ArpDuplicate>(&event)) {
    return fmt::format("Duplicate from {} [{}]{}", e->from_ip.to_string(), e->from_mac, flags_text(e->flags));
  }
  if (const auto* e = std::get_if<ev::Summary>(&event)) {
    if (s_.quiet) return std::nullopt;
    // Solicitations go to a multicast group, ARP requests to everyone.
    return fmt::format("Sent {} probes (1 {}(s))\nReceived {} response(s)", e->summary.transmitted,
                       s_.target.is_v6() ? "multicast" : "broadcast", e->summary.received);
  }
  return std::nullopt;
}

} // namespace trelvix::output
