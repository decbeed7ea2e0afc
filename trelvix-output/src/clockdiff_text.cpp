/*
 * Turns a clock comparison's result into a single line naming the configured target, and gives no
 * text for any other event, so the caller has nothing to print.
 */
#include "trelvix/output/clockdiff_text.hpp"

#include <fmt/format.h>

namespace trelvix::output {

std::optional<std::string> ClockdiffTextFormatter::format_event(const core::ProbeEvent& event) {
  const auto* e = std::get_if<core::event::ClockdiffResult>(&event);
  if (!e) return std::nullopt;
  // Zeros here would read as a perfect measurement.
  if (!e->offset_us || !e->delay_us) return fmt::format("host={} no answer, no offset measured", s_.target);
  return fmt::format("host={} offset={} delay={}", s_.target, *e->offset_us, *e->delay_us);
}

} // namespace trelvix::output
