// Every event as one JSON object: indented (`--json`) or compact, one
// object per line (`--json-stream`). "type" comes first, then the fields in
// declaration order; absent optional fields are written as null. In a ping
// run of many, "target" and "addr" come right after "type" in every event
// about one target; the target list itself is not written.
#pragma once

#include <string>

#include "trelvix/core/types/events.hpp"
#include "trelvix/output/formatter.hpp"

namespace trelvix::output {

class JsonFormatter final : public OutputFormatter {
 public:
  explicit JsonFormatter(bool pretty) : pretty_(pretty) {}
  std::optional<std::string> format_event(const core::ProbeEvent& event) override;

 private:
  bool pretty_;
  core::event::TargetList targets_; // a run of many's targets, from its first event
};

} // namespace trelvix::output
