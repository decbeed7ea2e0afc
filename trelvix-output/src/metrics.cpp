#include "trelvix/output/metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <prometheus/collectable.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "trelvix/core/family.hpp"
#include "trelvix/core/protocol/icmp.hpp"
#include "trelvix/core/protocol/icmpv6.hpp"
#include "trelvix/output/text.hpp"

namespace trelvix::output {

std::vector<double> default_rtt_buckets() {
  std::vector<double> bounds;
  double bound = 50e-6;
  for (int i = 0; i < 20; ++i, bound *= 2) bounds.push_back(bound);
  return bounds;
}

namespace {

namespace ev = core::event;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The kinds of ICMP error a request may draw, as the `kind` label says
// them; one name for what both families have.
enum class ErrorKind : std::uint8_t {
  DestinationUnreachable,
  TimeExceeded,
  ParameterProblem,
  PacketTooBig,
  SourceQuench,
  Other,
  Count
};
constexpr std::array<const char*, static_cast<std::size_t>(ErrorKind::Count)> kKindLabel = {
    "destination_unreachable", "time_exceeded", "parameter_problem", "packet_too_big", "source_quench", "other"};

ErrorKind kind_of(bool ipv6, std::uint8_t type) {
  if (ipv6) {
    namespace v6 = core::icmpv6;
    switch (type) {
    case v6::kDestinationUnreachable: return ErrorKind::DestinationUnreachable;
    case v6::kPacketTooBig: return ErrorKind::PacketTooBig;
    case v6::kTimeExceeded: return ErrorKind::TimeExceeded;
    case v6::kParameterProblem: return ErrorKind::ParameterProblem;
    default: return ErrorKind::Other;
    }
  }
  namespace v4 = core::icmpv4;
  switch (type) {
  case v4::kDestinationUnreachable: return ErrorKind::DestinationUnreachable;
  case v4::kTimeExceeded: return ErrorKind::TimeExceeded;
  case v4::kParameterProblem: return ErrorKind::ParameterProblem;
  case v4::kSourceQuench: return ErrorKind::SourceQuench;
  default: return ErrorKind::Other;
  }
}

constexpr std::size_t kKinds = static_cast<std::size_t>(ErrorKind::Count);

// The per-target counters, in the order they are shown.
enum class Tally : std::uint8_t { Sent, Received, Lost, Late, Duplicates, SendFailures, Count };
constexpr std::size_t kTallies = static_cast<std::size_t>(Tally::Count);
struct TallyName {
  const char* name;
  const char* help;
};
constexpr std::array<TallyName, kTallies> kTallyNames = {{
    {"trelvix_ping_requests_sent_total", "Echo requests sent to the target"},
    {"trelvix_ping_replies_received_total", "Echo replies received within the wait (-W)"},
    {"trelvix_ping_requests_lost_total", "Requests whose wait (-W) passed without a reply or an ICMP error"},
    {"trelvix_ping_late_replies_total",
     "Replies that came once their request's wait had passed (the request stays lost)"},
    {"trelvix_ping_duplicate_replies_total", "Further replies to a request already answered"},
    {"trelvix_ping_send_failures_total", "Requests that could not be sent"},
}};

// Everything counted per target, in plain atomics that the loop adds to
// with a relaxed increment, so that nothing it does waits on a scrape: the
// counters, ICMP errors by kind (a kind adds its series only once seen),
// and the round-trip histogram (a count per bucket and the sum in whole
// microseconds; prometheus-cpp's Histogram would take a lock that a scrape
// also takes, and a scrape preempted while holding it would hold the loop
// up). Flat arrays, not a registry's families: thousands of targets cost a
// few words each, not a map of labelled objects. A collection shows them
// under the per-target labels. The lock guards only the table's set-up
// (once, at the target list) against a collection.
//
// A reply adds to three figures (received, its bucket, the sum), which a
// scrape must show agreeing. Each series has a version the one writer makes
// odd before a reply's updates and even after (a sequence lock without a
// lock: the writer never waits); a collection reads a series' replies
// again until it sees the same even version before and after.
class AtomicSeries final : public prometheus::Collectable {
 public:
  explicit AtomicSeries(std::vector<double> bounds) : bounds_(std::move(bounds)) {}

  void set_up(std::vector<prometheus::Labels> series_labels) {
    std::lock_guard lock(mutex_);
    labels_ = std::move(series_labels);
    tallies_ = std::make_unique<std::atomic<std::uint64_t>[]>(labels_.size() * kTallies);
    errors_ = std::make_unique<std::atomic<std::uint64_t>[]>(labels_.size() * kKinds);
    buckets_ = std::make_unique<std::atomic<std::uint64_t>[]>(labels_.size() * (bounds_.size() + 1));
    rtt_us_ = std::make_unique<std::atomic<std::uint64_t>[]>(labels_.size());
    versions_ = std::make_unique<std::atomic<std::uint64_t>[]>(labels_.size());
  }
  // These only after set_up, on the loop's thread.
  void add(std::size_t series, Tally tally) {
    tallies_[series * kTallies + static_cast<std::size_t>(tally)].fetch_add(1, std::memory_order_relaxed);
  }
  void add_error(std::size_t series, ErrorKind kind) {
    errors_[series * kKinds + static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  }
  // A reply received: counted, and its round trip in the first bucket
  // whose bound it does not exceed. The release stores order the odd
  // version before the figures, and the figures before the even one.
  void add_reply(std::size_t series, std::uint64_t rtt_us) {
    const double seconds = static_cast<double>(rtt_us) / 1e6;
    const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
    auto& version = versions_[series];
    const auto before = version.load(std::memory_order_relaxed);
    version.store(before + 1, std::memory_order_relaxed);
    tallies_[series * kTallies + static_cast<std::size_t>(Tally::Received)].fetch_add(1, std::memory_order_release);
    buckets_[series * (bounds_.size() + 1) + bucket].fetch_add(1, std::memory_order_release);
    rtt_us_[series].fetch_add(rtt_us, std::memory_order_release);
    version.store(before + 2, std::memory_order_release);
  }

  std::vector<MetricFamily> Collect() const override {
    std::lock_guard lock(mutex_);
    if (labels_.empty()) return {};
    std::vector<MetricFamily> out;
    MetricFamily rtt{"trelvix_ping_rtt_seconds",
                     "Round-trip time of the replies received, from the kernel's time stamps", MetricType::Histogram,
                     {}};
    std::vector<std::uint64_t> received(labels_.size());
    std::vector<std::uint64_t> counts(bounds_.size() + 1);
    for (std::size_t s = 0; s < labels_.size(); ++s) {
      const auto sum_us = replies_of(s, received[s], counts);
      ClientMetric histogram = labelled(s);
      histogram.histogram.sample_sum = static_cast<double>(sum_us) / 1e6;
      std::uint64_t cumulative = 0;
      for (std::size_t b = 0; b <= bounds_.size(); ++b) {
        cumulative += counts[b];
        const double bound = b < bounds_.size() ? bounds_[b] : std::numeric_limits<double>::infinity();
        histogram.histogram.bucket.push_back({cumulative, bound});
      }
      histogram.histogram.sample_count = cumulative;
      rtt.metric.push_back(std::move(histogram));
    }
    for (std::size_t c = 0; c < kTallies; ++c) {
      MetricFamily counter{kTallyNames[c].name, kTallyNames[c].help, MetricType::Counter, {}};
      counter.metric.reserve(labels_.size());
      for (std::size_t s = 0; s < labels_.size(); ++s) {
        ClientMetric metric = labelled(s);
        metric.counter.value = static_cast<double>(
            c == static_cast<std::size_t>(Tally::Received) ? received[s]
                                                             : tallies_[s * kTallies + c].load(std::memory_order_relaxed));
        counter.metric.push_back(std::move(metric));
      }
      out.push_back(std::move(counter));
    }
    MetricFamily errors{"trelvix_ping_icmp_errors_total", "ICMP errors about the target's requests, by kind",
                        MetricType::Counter, {}};
    for (std::size_t s = 0; s < labels_.size(); ++s) {
      for (std::size_t k = 0; k < kKinds; ++k) {
        const auto n = errors_[s * kKinds + k].load(std::memory_order_relaxed);
        if (n == 0) continue;
        ClientMetric metric = labelled(s);
        metric.label.push_back({"kind", kKindLabel[k]});
        metric.counter.value = static_cast<double>(n);
        errors.metric.push_back(std::move(metric));
      }
    }
    out.push_back(std::move(rtt));
    if (!errors.metric.empty()) out.push_back(std::move(errors));
    return out;
  }

 private:
  // One series' replies as of one moment: the received count and the
  // buckets' counts (into `counts`), and the sum of their round trips,
  // read again while the writer was between a reply's updates.
  std::uint64_t replies_of(std::size_t series, std::uint64_t& received, std::vector<std::uint64_t>& counts) const {
    const auto& version = versions_[series];
    for (;;) {
      const auto before = version.load(std::memory_order_acquire);
      received = tallies_[series * kTallies + static_cast<std::size_t>(Tally::Received)].load(std::memory_order_acquire);
      for (std::size_t b = 0; b < counts.size(); ++b)
        counts[b] = buckets_[series * counts.size() + b].load(std::memory_order_acquire);
      const auto sum_us = rtt_us_[series].load(std::memory_order_acquire);
      if (before % 2 == 0 && version.load(std::memory_order_relaxed) == before) return sum_us;
      std::this_thread::yield();
    }
  }

  ClientMetric labelled(std::size_t series) const {
    ClientMetric metric;
    for (const auto& [name, value] : labels_[series]) metric.label.push_back({name, value});
    return metric;
  }

  const std::vector<double> bounds_;
  mutable std::mutex mutex_;
  std::vector<prometheus::Labels> labels_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> tallies_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> errors_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> rtt_us_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> versions_; // odd while a reply is being added
};

// The process's own figures, read from /proc/self at each collection, in
// the names every Prometheus client uses.
class ProcessFigures final : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    const auto add = [&out](const char* name, const char* help, MetricType type, double value) {
      ClientMetric metric;
      if (type == MetricType::Counter) metric.counter.value = value;
      else metric.gauge.value = value;
      out.push_back({name, help, type, {std::move(metric)}});
    };
    if (auto stat = read_stat()) {
      const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
          static_cast<double>(stat->utime + stat->stime) / ticks);
      add("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
          static_cast<double>(stat->vsize));
      add("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
          static_cast<double>(stat->rss_pages) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
      if (auto boot = boot_time())
        add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            MetricType::Gauge, static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks);
    }
    if (auto open = open_descriptors())
      add("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, static_cast<double>(*open));
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0)
      add("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
          static_cast<double>(limit.rlim_cur));
    return out;
  }

 private:
  struct Stat {
    unsigned long long utime = 0, stime = 0, start_ticks = 0, vsize = 0, rss_pages = 0;
  };

  static std::optional<std::string> read_file(const char* path) {
    std::FILE* f = std::fopen(path, "re");
    if (!f) return std::nullopt;
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
  }

  // proc(5): the fields after the command's closing parenthesis, from the
  // third (state) on.
  static std::optional<Stat> read_stat() {
    auto text = read_file("/proc/self/stat");
    if (!text) return std::nullopt;
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(text->substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; in >> f && fields.size() < 22;) fields.push_back(std::move(f));
    if (fields.size() < 22) return std::nullopt;
    const auto field = [&](int number) { return std::strtoull(fields[static_cast<std::size_t>(number - 3)].c_str(), nullptr, 10); };
    return Stat{field(14), field(15), field(22), field(23), field(24)};
  }

  static std::optional<unsigned long long> boot_time() {
    auto text = read_file("/proc/stat");
    if (!text) return std::nullopt;
    const auto at = text->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(text->c_str() + at + 7, nullptr, 10);
  }

  static std::optional<std::size_t> open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    std::size_t n = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n - 1; // not the directory's own descriptor
  }
};

} // namespace

struct PingMetrics::State {
  explicit State(MetricsSettings s)
      : settings(std::move(s)),
        registry(std::make_shared<prometheus::Registry>()),
        targets(prometheus::BuildGauge()
                    .Name("trelvix_ping_targets")
                    .Help("Targets probed by this run")
                    .Register(*registry)
                    .Add({})),
        atomics(std::make_shared<AtomicSeries>(settings.buckets)),
        process(std::make_shared<ProcessFigures>()) {
    prometheus::BuildGauge()
        .Name("trelvix_ping_interval_seconds")
        .Help("Configured interval between two requests to one target (-i)")
        .Register(*registry)
        .Add({})
        .Set(std::chrono::duration<double>(settings.interval).count());
  }

  void set_up(const ev::TargetList& list) {
    if (listed || !list.targets) return;
    listed = true;
    std::map<prometheus::Labels, std::size_t> series_of;
    std::vector<prometheus::Labels> series_labels;
    by_target.reserve(list.targets->size());
    for (const core::Target& t : *list.targets) {
      prometheus::Labels labels{{"target", escape_network_text(t.name)},
                                {"address", t.addr.to_string()},
                                {"family", t.addr.is_v6() ? "ipv6" : "ipv4"}};
      // Two targets alike share their series.
      auto [at, added] = series_of.try_emplace(labels, series_labels.size());
      if (added) series_labels.push_back(std::move(labels));
      by_target.push_back({at->second, t.addr.is_v6()});
    }
    atomics->set_up(std::move(series_labels));
    targets.Set(static_cast<double>(list.targets->size()));
  }

  struct PerTarget {
    std::size_t row = 0; // in `atomics`
    bool ipv6 = false;
  };
  const PerTarget* at(core::TargetIndex index) const {
    return index < by_target.size() ? &by_target[index] : nullptr;
  }

  MetricsSettings settings;
  std::shared_ptr<prometheus::Registry> registry;
  prometheus::Gauge& targets;
  std::shared_ptr<AtomicSeries> atomics;
  std::shared_ptr<ProcessFigures> process;
  std::vector<PerTarget> by_target;
  bool listed = false;
};

PingMetrics::PingMetrics(MetricsSettings settings) : state_(std::make_shared<State>(std::move(settings))) {}
PingMetrics::~PingMetrics() = default;

void PingMetrics::observe(const core::ProbeEvent& event) {
  State& s = *state_;
  std::visit(
      [&s](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::TargetList>) {
          s.set_up(e);
        } else if constexpr (std::is_same_v<E, ev::Sent>) {
          if (const auto* t = s.at(e.target)) s.atomics->add(t->row, Tally::Sent);
        } else if constexpr (std::is_same_v<E, ev::Received>) {
          if (const auto* t = s.at(e.target)) s.atomics->add_reply(t->row, e.rtt_us);
        } else if constexpr (std::is_same_v<E, ev::Timeout>) {
          if (const auto* t = s.at(e.target)) s.atomics->add(t->row, e.unsent ? Tally::SendFailures : Tally::Lost);
        } else if constexpr (std::is_same_v<E, ev::IcmpError>) {
          if (const auto* t = s.at(e.target)) s.atomics->add_error(t->row, kind_of(t->ipv6, e.icmp_type));
        } else if constexpr (std::is_same_v<E, ev::LateReply>) {
          if (const auto* t = s.at(e.reply.target)) s.atomics->add(t->row, Tally::Late);
        } else if constexpr (std::is_same_v<E, ev::DuplicateReply>) {
          if (const auto* t = s.at(e.reply.target)) s.atomics->add(t->row, Tally::Duplicates);
        }
      },
      event);
}

std::vector<std::shared_ptr<prometheus::Collectable>> PingMetrics::collectables() const {
  return {state_->registry, state_->atomics, state_->process};
}

std::string PingMetrics::text() const {
  std::vector<MetricFamily> families;
  for (const auto& c : collectables()) {
    auto collected = c->Collect();
    families.insert(families.end(), std::make_move_iterator(collected.begin()),
                    std::make_move_iterator(collected.end()));
  }
  return prometheus::TextSerializer().Serialize(families);
}

} // namespace trelvix::output
