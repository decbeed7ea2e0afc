// A run's output line by line; shared by the end-to-end files and the
// schema test, which has no lab.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace trelvix::e2e {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

} // namespace trelvix::e2e
