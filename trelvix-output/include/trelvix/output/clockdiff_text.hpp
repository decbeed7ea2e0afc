// clockdiff's text: the one result line, or the line saying that nothing was
// measured.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "trelvix/output/formatter.hpp"

namespace trelvix::output {

struct ClockdiffTextSettings {
  std::string target{}; // as typed
};

class ClockdiffTextFormatter final : public OutputFormatter {
 public:
  explicit ClockdiffTextFormatter(ClockdiffTextSettings settings) : s_(std::move(settings)) {}

  std::optional<std::string> format_event(const core::ProbeEvent& event) override;

 private:
  ClockdiffTextSettings s_;
};

} // namespace trelvix::output
