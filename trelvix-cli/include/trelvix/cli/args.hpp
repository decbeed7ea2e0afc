// The parsed command line: one record per subcommand. An option left out
// keeps the probe's own default, which its config record holds (and the
// help shows).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "trelvix/probes/arping/config.hpp"
#include "trelvix/probes/clockdiff/config.hpp"
#include "trelvix/probes/ping/config.hpp"
#include "trelvix/probes/ping/targets.hpp"
#include "trelvix/probes/tracepath/config.hpp"

namespace trelvix::cli {

// A duration as the options take it, in seconds.
inline double seconds_of(core::Duration d) { return std::chrono::duration<double>(d).count(); }

// Where a ping run's metrics go: an HTTP endpoint a Prometheus server
// scrapes, and/or a file rewritten every `every` seconds for a textfile
// collector.
struct MetricsArgs {
  struct Endpoint {
    asio::ip::address address;
    std::uint16_t port = 0;
    // "198.51.100.1:9100", "[2001:db8::1]:9100"
    std::string text() const;
  };
  std::optional<Endpoint> listen;             // --metrics-listen ADDR:PORT
  std::optional<std::string> file;            // --metrics-file PATH
  double every = 15;                          // --metrics-every SECONDS
  std::optional<std::vector<double>> buckets; // --buckets, seconds; else output::default_rtt_buckets()

  bool any() const { return listen || file; }
};

struct PingArgs {
  std::vector<std::string> targets;       // as typed, in order
  std::optional<std::string> target_file; // -f FILE ("-": standard input), read once privileges are dropped
  std::optional<probes::ping::Prefix> prefix; // -g PREFIX, parsed and held to kMaxGeneratedTargets by the parser
  std::uint64_t rate = probes::ping::PingConfig{}.rate;
  std::optional<std::uint64_t> count;
  double interval = seconds_of(probes::ping::PingConfig{}.interval);
  double timeout = seconds_of(probes::ping::PingConfig{}.timeout);
  std::uint64_t size = probes::ping::PingConfig{}.size;
  std::optional<std::uint8_t> ttl;
  bool quiet = false;
  bool numeric = false;
  bool json = false;
  bool json_stream = false;
  std::optional<std::uint64_t> deadline;
  bool ipv4 = false;
  bool ipv6 = false;
  MetricsArgs metrics;

  // A run of many: more than one target, or a list or a prefix, or metrics
  // to keep (their series are per target).
  bool many() const { return targets.size() > 1 || target_file || prefix || metrics.any(); }
  // Seconds were validated by the parser, so this cannot fail. A run of one
  // gets `target`; a run of many gets `targets`: the command line's, then
  // the prefix's addresses. The list (-f) is read later, by the run, once
  // its privileges are given up; add_listed puts its lines in their place,
  // between the command line's targets and the prefix's.
  probes::ping::PingConfig to_config() const;
  void add_listed(probes::ping::PingConfig& config, std::vector<std::string> listed) const;
};

struct ArpingArgs {
  // IPv4 or IPv6; a zone given with an IPv6 address (as its scope id) must
  // name `interface`, and is dropped once checked.
  asio::ip::address target;
  std::string interface;
  std::optional<std::uint64_t> count;
  double interval = seconds_of(probes::arping::ArpingConfig{}.interval);
  double timeout = seconds_of(probes::arping::ArpingConfig{}.timeout);
  bool quit_on_reply = false;
  bool quiet = false;
  bool dad = false;
  std::optional<asio::ip::address> source; // of the target's family
  bool json = false;
  bool json_stream = false;

  probes::arping::ArpingConfig to_config() const;
};

struct TracepathArgs {
  std::string target;
  bool numeric = false;
  bool back = false;
  std::uint64_t packet_len = probes::tracepath::TracepathConfig{}.packet_len;
  std::uint8_t max_hops = probes::tracepath::TracepathConfig{}.max_hops;
  std::uint16_t port = probes::tracepath::TracepathConfig{}.port;
  bool json = false;
  bool json_stream = false;
  bool ipv4 = false;
  bool ipv6 = false;
};

struct ClockdiffArgs {
  std::string target;
  std::uint32_t count = probes::clockdiff::ClockdiffConfig{}.count;
  bool json = false;
  // No option sets it; a restricted caller's requests are spaced like
  // ping's least interval, so -c cannot make a flood of them.
  double interval = seconds_of(probes::clockdiff::ClockdiffConfig{}.interval);

  probes::clockdiff::ClockdiffConfig to_config() const;
};

using Commands = std::variant<PingArgs, ArpingArgs, TracepathArgs, ClockdiffArgs>;

struct Cli {
  Commands command;
};

// What parsing came to: the arguments, or text to print and a status to end
// with (help and version: stdout, success; usage errors: stderr, usage; see
// exit_status.hpp).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};
using ParseResult = std::variant<Cli, ParseExit>;

// Who the process serves. A process holding privileges its real user lacks
// (set-uid, set-gid, a file capability) serves a `Restricted` caller, who may
// neither flood nor spoof: ping and arping intervals below 0.2 s, ping's
// -W 0 and an arping source that is not an address of the interface (other
// than 0.0.0.0 or ::) are refused with status 2, before anything is sent. Root
// and users holding CAP_NET_RAW themselves are `Trusted`.
enum class Caller { Trusted, Restricted };

ParseResult parse_command_line(int argc, const char* const* argv, Caller caller);
// The same for the caller of this process (Restricted when AT_SECURE).
ParseResult parse_command_line(int argc, const char* const* argv);

} // namespace trelvix::cli
