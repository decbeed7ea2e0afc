// The Prometheus metrics of a ping run of many targets, kept up to date
// from its events.
//
// `PingMetrics` consumes the events as a formatter does, on the thread of
// the event loop, and never waits on a scrape: every per-target figure is a
// plain atomic it increments (prometheus-cpp's own histogram takes a lock
// that a scrape takes too, and its families keep a map of labelled objects
// per series), in flat arrays set up once from the target list. What a
// scrape or the text file reads comes from `collectables()`: a registry of
// the gauges, a Collectable that turns those atomics into series, and the
// process's own CPU, memory and descriptors read from /proc/self.
//
// Every per-target series carries the labels `target` (as written, escaped
// like a name from the network), `address` and `family` ("ipv4" or
// "ipv6"); two targets with the same name and address share their series.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "trelvix/core/types/duration.hpp"
#include "trelvix/core/types/events.hpp"
#include "trelvix/output/formatter.hpp"

namespace prometheus {
class Collectable;
} // namespace prometheus

namespace trelvix::output {

// The upper bounds of the round-trip histogram's buckets, in seconds: 50 us
// doubling up to 26.2144 s (20 buckets, then +Inf).
std::vector<double> default_rtt_buckets();

struct MetricsSettings {
  std::vector<double> buckets = default_rtt_buckets();
  core::Duration interval{}; // -i, shown as a gauge
};

class PingMetrics final : public EventObserver {
 public:
  explicit PingMetrics(MetricsSettings settings);
  ~PingMetrics() override;
  PingMetrics(const PingMetrics&) = delete;
  PingMetrics& operator=(const PingMetrics&) = delete;

  // Takes one event of the run (a run of one has no TargetList and leaves
  // the per-target series empty).
  void observe(const core::ProbeEvent& event) override;

  // What a scrape collects, in order; safe to collect from any thread.
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables() const;

  // Everything collected now, in the text exposition format (0.0.4).
  std::string text() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

} // namespace trelvix::output
