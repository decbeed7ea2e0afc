// tracepath's text: a line per hop and the closing resume.
#pragma once

#include <optional>
#include <string>

#include "trelvix/output/formatter.hpp"

namespace trelvix::output {

// Nothing to choose yet: a hop's name comes with its event (or not, under -n).
struct TracepathTextSettings {};

class TracepathTextFormatter final : public OutputFormatter {
 public:
  explicit TracepathTextFormatter(TracepathTextSettings = {}) {}

  std::optional<std::string> format_event(const core::ProbeEvent& event) override;
};

} // namespace trelvix::output
