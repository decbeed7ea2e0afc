#include "common/send_failures.hpp"

#include <algorithm>
#include <cstring>

namespace trelvix::probes {

std::optional<std::string> SendFailureNotes::first(const char* call, const core::Error& error) {
  // The system's wording alone ("Network is unreachable"), as a shell user
  // expects after the call's name.
  std::string text = std::string(call) + ": ";
  if (auto code = error.os_code()) {
    text += std::strerror(*code);
  } else {
    text += error.display();
  }
  if (std::find(seen_.begin(), seen_.end(), text) != seen_.end()) return std::nullopt;
  seen_.push_back(text);
  return text;
}

} // namespace trelvix::probes
