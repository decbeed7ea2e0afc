// Wiring of the ping command into the run frame.
//
// The probe resolves the target and refuses what it cannot do; this file
// only chooses the formatter (ping's header is the text of the look-up's
// event) and says how ping words a failure: a target that does not resolve
// is "ping: {target}: {error}" and a payload that no datagram carries is
// "ping: {reason}", both usage errors (exit_status.hpp).
//
// A run of many targets has its own probe and exit rule; its list (-f) is
// read only once privileges are dropped, so a set-uid copy never reads a
// file for its caller that the caller could not. A list that cannot be read
// is a usage error: "ping: {reason}".
//
// Metrics (--metrics-listen, --metrics-file) make a run of many, one target
// included: the event loop feeds output::PingMetrics beside the formatter,
// and MetricsExport serves or writes them, set up once the privileges are
// dropped and the list read, before the first request; an endpoint or a
// file that cannot be set up fails the run there ("Error: ...", status 1).
// Standard output then carries what -q would, unless JSON is asked for.
#include <memory>

#include <asio/this_coro.hpp>

#include "commands.hpp"
#include "trelvix/probes/common/resolve.hpp"
#include "driver.hpp"
#include "metrics_export.hpp"
#include "trelvix/output/make_formatter.hpp"
#include "trelvix/output/metrics.hpp"
#include "privileges.hpp"
#include "trelvix/probes/ping/many.hpp"
#include "trelvix/probes/ping/probe.hpp"
#include "trelvix/probes/ping/targets.hpp"

namespace trelvix::cli {

namespace {

// How ping words a failed run: a target that does not resolve, a refused
// size, anything else.
FailureReporter ping_failures(std::string target) {
  return [target = std::move(target)](const core::Failure& failure) -> std::string {
    using Stage = core::Failure::Stage;
    if (failure.stage == Stage::Resolve) return "ping: " + target + ": " + failure.error.display();
    if (failure.stage == Stage::Settings) return "ping: " + failure.error.display();
    return failure.error.report();
  };
}

asio::awaitable<RunResult> run_many(const PingArgs& args) {
  using probes::ping::ManyPingProbe;

  auto config = args.to_config();
  auto sockets = probes::ping::PingProbe::open_sockets(co_await asio::this_coro::executor, config);
  if (auto dropped = drop_privileges(); !dropped) co_return std::unexpected(std::move(dropped.error()));
  if (!sockets) co_return std::unexpected(sockets.error());
  if (args.target_file) {
    auto listed = probes::ping::read_target_list(*args.target_file);
    if (!listed) {
      // A list that cannot be read is a command line that cannot be run.
      stdio_sink().error_line("ping: " + listed.error().display());
      co_return exit_status(Verdict::Usage);
    }
    args.add_listed(config, std::move(*listed));
  }
  std::shared_ptr<output::PingMetrics> metrics;
  std::unique_ptr<MetricsExport> exported;
  if (args.metrics.any()) {
    output::MetricsSettings settings{.interval = config.interval};
    if (args.metrics.buckets) settings.buckets = *args.metrics.buckets;
    metrics = std::make_shared<output::PingMetrics>(std::move(settings));
    auto started = MetricsExport::start(args.metrics, metrics);
    if (!started) co_return std::unexpected(std::move(started.error()));
    exported = std::move(*started);
  }
  ManyPingProbe probe(std::move(config), std::move(*sockets), probes::ping::PingProbe::draw_identifier());

  const auto formatter = output::make_formatter(
      {.json = args.json, .json_stream = args.json_stream, .when_both = output::Layout::Json},
      output::PingTextSettings{.target = {},
                               .payload_size = static_cast<std::size_t>(args.size),
                               .quiet = args.quiet || args.metrics.any()});
  const CommandFrame frame{
      .name = "ping",
      .hook = EventHook::totals(),
      .rule = ExitRule::EveryTarget,
      .usage = UsageFailures::ResolveAndSettings,
      .report = ping_failures({}),
  };
  const auto status = co_await run_probe(std::move(probe), *formatter, frame, stdio_sink(), metrics.get());
  if (exported) exported->finish();
  co_return status;
}

} // namespace

asio::awaitable<RunResult> run_ping(const PingArgs& args) {
  using probes::ping::PingProbe;
  if (args.many()) co_return co_await run_many(args);

  auto probe = PingProbe::create(co_await asio::this_coro::executor, args.to_config());
  // Dropped before anything is said, a failure to open included.
  if (auto dropped = drop_privileges(); !dropped) co_return std::unexpected(std::move(dropped.error()));
  if (!probe) co_return std::unexpected(probe.error());

  const auto formatter = output::make_formatter(
      {.json = args.json, .json_stream = args.json_stream, .when_both = output::Layout::Json},
      output::PingTextSettings{
          .target = args.targets.front(),
          .payload_size = static_cast<std::size_t>(args.size),
          .quiet = args.quiet,
          // Reply senders are looked up by name only when the target was one.
          .resolve_names = !probes::parse_ip_literal(args.targets.front()) && !args.numeric,
      });

  const CommandFrame frame{
      .name = "ping",
      .hook = EventHook::reply_counting<core::event::Received>(),
      .rule = ExitRule::Reply,
      .usage = UsageFailures::ResolveAndSettings,
      .report = ping_failures(args.targets.front()),
  };
  co_return co_await run_probe(std::move(*probe), *formatter, frame);
}

} // namespace trelvix::cli
