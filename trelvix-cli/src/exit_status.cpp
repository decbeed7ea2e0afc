/*
 * Turns a run's end into the exit number: a finished run is judged by its rule, a failed one by
 * its stage, and both go through the Verdict overload, which holds the numbers.
 */
#include "exit_status.hpp"

namespace trelvix::cli {

int exit_status(Verdict verdict) {
  switch (verdict) {
  case Verdict::Success: return 0;
  case Verdict::Failure: return 1;
  case Verdict::Usage: return 2;
  }
  return 1;
}

int exit_status(ExitRule rule, const Bookkeeping& book) {
  const auto status = [](bool success) { return exit_status(success ? Verdict::Success : Verdict::Failure); };
  switch (rule) {
  // Three replies and then a closing event marked empty give 1; without a closing event they give
  // 0.
  case ExitRule::Reply:
    // A summary's verdict stands, even after replies were counted.
    return status(book.complete ? !book.empty : book.replies != 0);
  case ExitRule::Result:
    return status(book.complete && !book.empty);
  case ExitRule::Started:
    return status(book.started);
  case ExitRule::EveryTarget:
    // Tested first, so an unresolved name gives 2 even when the run is complete and not empty.
    if (book.unresolved) return exit_status(Verdict::Usage);
    return status(book.complete && !book.empty);
  }
  return exit_status(Verdict::Failure);
}

int exit_status(const core::Failure& failure, UsageFailures usage) {
  using Stage = core::Failure::Stage;
  const bool usage_stage = failure.stage == Stage::Resolve || failure.stage == Stage::Settings;
  // A Resolve failure gives 2 under ResolveAndSettings, but 1 under None.
  return exit_status(usage == UsageFailures::ResolveAndSettings && usage_stage ? Verdict::Usage : Verdict::Failure);
}

} // namespace trelvix::cli
