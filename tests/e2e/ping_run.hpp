// A run of `trelvix ping` in a namespace, shared by the ping end-to-end
// files (one target and many).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lab.hpp"

namespace trelvix::e2e {

inline lab::RunResult ping(const lab::Netns& ns, std::vector<std::string> args, lab::RunOptions options = {}) {
  options.argv = {lab::trelvix_bin(), "ping"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  lab::RunResult r = lab::run(ns, options);
  EXPECT_FALSE(r.timed_out) << r.describe();
  return r;
}

} // namespace trelvix::e2e
