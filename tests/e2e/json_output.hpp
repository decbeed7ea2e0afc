// Reading the JSON output of a run: --json writes indented objects one
// after another, --json-stream one per line; both read the same way. Every
// output read is also checked against the published schema.
#pragma once

#include <cstdio>
#include <fstream>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lines.hpp"

namespace trelvix::e2e {

// What the schema (docs/trelvix-events.schema.json) finds wrong with a run's
// JSON output, one line per violation; empty when every object is valid.
// The check is python3-jsonschema's, run by tests/install/validate_events.py.
inline std::string schema_violations(const std::string& out) {
  char path[] = "/tmp/trelvix-events.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "cannot create a temporary file for the schema check";
  ::close(fd);
  std::ofstream(path, std::ios::binary) << out;
  const std::string command =
      std::string("python3 '" TRELVIX_EVENT_VALIDATOR "' '" TRELVIX_EVENT_SCHEMA "' '") + path + "' 2>&1";
  std::string report;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run the schema check";
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) report.append(buffer, n);
  const int status = ::pclose(pipe);
  ::unlink(path);
  if (status != 0 && report.empty()) report = "the schema check failed without a word";
  return report;
}

// Fails the current test when the output does not validate.
inline void expect_valid_events(const std::string& out) {
  const std::string violations = schema_violations(out);
  EXPECT_EQ(violations, "") << "output:\n" << out;
}

inline std::vector<nlohmann::json> json_objects(const std::string& out) {
  expect_valid_events(out);
  std::vector<nlohmann::json> objects;
  std::istringstream in(out);
  while (in >> std::ws && in.peek() != std::char_traits<char>::eof()) {
    nlohmann::json j;
    in >> j;
    objects.push_back(std::move(j));
  }
  return objects;
}

// --json-stream output: every line exactly one object.
inline std::vector<nlohmann::json> json_lines(const std::string& out) {
  expect_valid_events(out);
  std::vector<nlohmann::json> objects;
  for (const std::string& line : lines_of(out)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << "not one object per line: " << line << "\noutput:\n" << out;
    objects.push_back(std::move(j));
  }
  return objects;
}

} // namespace trelvix::e2e
