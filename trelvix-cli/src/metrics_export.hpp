// Where a run's metrics go: an HTTP endpoint (prometheus-cpp's exposer,
// over civetweb) and a text file for a textfile collector.
//
// Both work beside the event loop, on threads of their own that are
// started only once the privileges are gone (so they hold none), with every
// signal blocked (signals stay with the runtime's thread) and at the lowest
// priority, SCHED_IDLE. A scrape reads the counters the loop updates
// (output::PingMetrics); nothing the loop does waits on it.
//
// The endpoint serves GET /metrics and nothing else: a few worker threads,
// a short queue of accepted connections and a short listen backlog bound
// the connections held at once, and a request must arrive, and a reply be
// taken, within a timeout, so a slow or hostile client ties up one worker
// for that long at most. The address is tried first with a socket of our
// own, so that a port in use or an address not on this host is reported
// with its reason before any probe goes out.
//
// The file is rewritten every period: the text goes to a temporary file
// beside it (PATH.PID.tmp, which a collector reading *.prom passes over),
// which is then renamed over PATH, so a reader sees the old file or the
// new one, never a part. It is written once when started (a failure then
// ends the run before it probes) and once more at the end of the run.
#pragma once

#include <expected>
#include <memory>

#include "trelvix/cli/args.hpp"
#include "trelvix/core/error.hpp"
#include "trelvix/output/metrics.hpp"

namespace trelvix::cli {

class MetricsExport {
 public:
  // Serves and/or writes `metrics` as `args` ask; the error says which
  // could not be set up.
  static std::expected<std::unique_ptr<MetricsExport>, core::Error> start(const MetricsArgs& args,
                                                                          std::shared_ptr<output::PingMetrics> metrics);
  ~MetricsExport();
  MetricsExport(const MetricsExport&) = delete;
  MetricsExport& operator=(const MetricsExport&) = delete;

  // The end of the run: the file's writer stops, and writes once more.
  void finish();

  struct State;

 private:
  explicit MetricsExport(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

} // namespace trelvix::cli
