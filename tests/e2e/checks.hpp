// What every end-to-end file asks of a run: that it ended by itself with
// the status expected, and its output line by line.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "lab.hpp"
#include "lines.hpp"

namespace trelvix::e2e {

// The run ended before its time limit, with `status`. On failure the
// message holds the whole run; use it as ASSERT_TRUE(ended_with(r, 0)) where
// the rest of the test reads output that a killed run would not have.
inline testing::AssertionResult ended_with(const lab::RunResult& r, int status) {
  if (r.timed_out) return testing::AssertionFailure() << "killed at its time limit\n" << r.describe();
  if (r.status != status) return testing::AssertionFailure() << "expected status " << status << "\n" << r.describe();
  return testing::AssertionSuccess();
}


} // namespace trelvix::e2e
