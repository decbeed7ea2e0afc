// Failed sends are counted as lost requests and told to the user once per
// kind of failure, not once per request: a run without a route would
// otherwise print a line every ten milliseconds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "trelvix/core/error.hpp"

namespace trelvix::probes {

// Longest pause after a failed send is the configured interval; the
// shortest is this, so a persistent failure never spins.
inline constexpr auto kMinPauseAfterFailure = std::chrono::milliseconds(10);

class SendFailureNotes {
 public:
  // "{call}: {system error text}" the first time this error is seen.
  std::optional<std::string> first(const char* call, const core::Error& error);

 private:
  std::vector<std::string> seen_;
};

} // namespace trelvix::probes
