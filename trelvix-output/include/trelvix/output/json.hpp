// Every event as one JSON object: indented (`--json`) or compact, one
// object per line (`--json-stream`). "type" comes first, then the fields in
// declaration order; absent optional fields are written as null.
#pragma once

#include <string>

#include "trelvix/output/formatter.hpp"

namespace trelvix::output {

class JsonFormatter final : public OutputFormatter {
 public:
  explicit JsonFormatter(bool pretty) : pretty_(pretty) {}
  std::optional<std::string> format_event(const core::ProbeEvent& event) override;

 private:
  bool pretty_;
};

} // namespace trelvix::output
