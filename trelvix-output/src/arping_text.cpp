#include "trelvix/output/arping_text.hpp"

#include <fmt/format.h>

#include "trelvix/output/text.hpp"

namespace trelvix::output {

namespace ev = core::event;

std::optional<std::string> ArpingTextFormatter::header() const {
  if (s_.quiet) return std::nullopt;
  return fmt::format("ARPING {} from {} {}", s_.target.to_string(), s_.source.to_string(), s_.interface);
}

std::optional<std::string> ArpingTextFormatter::format_event(const core::ProbeEvent& event) {
  if (const auto* e = std::get_if<ev::ArpReceived>(&event)) {
    if (s_.quiet) return std::nullopt;
    return fmt::format("Unicast reply from {} [{}]  {}ms", e->from_ip.to_string(), e->from_mac, rtt_ms(e->rtt_us));
  }
  if (const auto* e = std::get_if<ev::ArpDuplicate>(&event)) {
    return fmt::format("Duplicate from {} [{}]", e->from_ip.to_string(), e->from_mac);
  }
  if (const auto* e = std::get_if<ev::Summary>(&event)) {
    if (s_.quiet) return std::nullopt;
    return fmt::format("Sent {} probes (1 broadcast(s))\nReceived {} response(s)", e->summary.transmitted,
                       e->summary.received);
  }
  return std::nullopt;
}

} // namespace trelvix::output
