// Reading the JSON output of a run: --json writes indented objects one
// after another, --json-stream one per line; both read the same way.
#pragma once

#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelvix::e2e {

inline std::vector<nlohmann::json> json_objects(const std::string& out) {
  std::vector<nlohmann::json> objects;
  std::istringstream in(out);
  while (in >> std::ws && in.peek() != std::char_traits<char>::eof()) {
    nlohmann::json j;
    in >> j;
    objects.push_back(std::move(j));
  }
  return objects;
}

} // namespace trelvix::e2e
