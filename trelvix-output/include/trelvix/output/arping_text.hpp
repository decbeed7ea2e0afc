// arping's text: the header before the first request, a line per reply and
// per duplicate, and the two summary lines.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "trelvix/output/formatter.hpp"

namespace trelvix::output {

struct ArpingTextSettings {
  core::IpAddr target{};
  core::IpAddr source{}; // the address the requests are sent from
  std::string interface{};
  bool quiet = false; // only duplicates
};

class ArpingTextFormatter final : public OutputFormatter {
 public:
  explicit ArpingTextFormatter(ArpingTextSettings settings) : s_(std::move(settings)) {}

  std::optional<std::string> header() const override;
  std::optional<std::string> format_event(const core::ProbeEvent& event) override;

 private:
  ArpingTextSettings s_;
};

} // namespace trelvix::output
