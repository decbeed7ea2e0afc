// The output interface through which the driver holds its formatter.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "types/events.hpp"

namespace trelvix::output {

class OutputFormatter {
 public:
  virtual ~OutputFormatter() = default;

  // Text for one event, without a trailing newline; nothing hides the event.
  virtual std::optional<std::string> format_event(const core::ProbeEvent& event) = 0;

  // The run's header line, if the format has one.
  virtual std::optional<std::string> format_header(std::string_view /*typed*/, std::string_view /*address*/,
                                                   std::size_t /*size*/) {
    return std::nullopt;
  }
};

} // namespace trelvix::output
