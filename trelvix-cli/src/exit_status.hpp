// Every exit status trelvix ends with is decided here:
//
//   0  success: help or version was asked for, or the command's rule held;
//   1  failure: the run failed (its error, output that could not be
//      written, privileges that would not drop, a runtime that could not be
//      built, anything thrown), or the command's rule did not hold;
//   2  usage: the command line was refused (the parser, an option refused
//      to a restricted caller) or, for ping, named what cannot be probed: a
//      target that does not resolve, a size that no datagram carries.
//
// The command's rules, judged on what its event hook saw:
//   Reply   (ping, arping): the summary's verdict, some reply received;
//           without a summary, any reply seen;
//   Result  (clockdiff): a result resting on at least one sample;
//   Started (tracepath): the trace began (its look-up succeeded), whatever
//           it found;
//   EveryTarget (ping with many targets): every target answered at least
//           once; a name that did not resolve makes it a usage error.
#pragma once

#include <cstdint>

#include "trelvix/core/runtime/channel.hpp"

namespace trelvix::cli {

enum class Verdict : std::uint8_t { Success, Failure, Usage };

int exit_status(Verdict verdict);

// What the event hook saw of a run.
struct Bookkeeping {
  std::uint64_t replies = 0;
  bool complete = false; // the closing event (summary, result) came
  bool empty = false;    // and it rested on nothing: no reply, no sample
  bool started = false;  // a DnsResolved arrived: the probe got past its look-up
  bool unresolved = false; // a target of many did not resolve
};

enum class ExitRule : std::uint8_t { Reply, Result, Started, EveryTarget };

// The status of a run that ended without failing.
int exit_status(ExitRule rule, const Bookkeeping& book);

// Which failed runs are usage errors: none, or those that failed resolving
// the target or on settings refused once the destination was known (ping).
enum class UsageFailures : std::uint8_t { None, ResolveAndSettings };

// The status of a failed run.
int exit_status(const core::Failure& failure, UsageFailures usage);

} // namespace trelvix::cli
