// The classic line-oriented text output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "formatter.hpp"

namespace trelvix::output {

struct LegacySettings {
  std::optional<std::size_t> payload_size; // ping payload; 0 hides round-trip times
  std::optional<std::string> target;       // ping statistics heading, clockdiff host
  bool quiet = false;
  bool arping_mode = false;
  bool resolve_names = false; // ping target typed as a name: show reply senders by name
  std::optional<core::IpAddr> target_addr;
};

class LegacyFormatter final : public OutputFormatter {
 public:
  explicit LegacyFormatter(LegacySettings settings) : s_(std::move(settings)) {}

  // Builder step: replaces the target text.
  LegacyFormatter& target(std::string text) {
    s_.target = std::move(text);
    return *this;
  }

  std::optional<std::string> format_event(const core::ProbeEvent& event) override;
  std::optional<std::string> format_header(std::string_view typed, std::string_view address,
                                           std::size_t size) override;

  const LegacySettings& settings() const { return s_; }

 private:
  LegacySettings s_;
};

} // namespace trelvix::output
