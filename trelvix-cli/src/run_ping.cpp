// Wiring of the ping command into the run frame.
//
// The probe resolves the target and refuses what it cannot do; this file
// only chooses the formatter (ping's header is the text of the look-up's
// event) and says how ping words a failure: a target that does not resolve
// is "ping: {target}: {error}" and a payload that no datagram carries is
// "ping: {reason}", both usage errors (exit_status.hpp).
#include <memory>

#include <asio/this_coro.hpp>

#include "commands.hpp"
#include "trelvix/probes/common/resolve.hpp"
#include "driver.hpp"
#include "trelvix/output/make_formatter.hpp"
#include "privileges.hpp"
#include "trelvix/probes/ping/probe.hpp"

namespace trelvix::cli {

asio::awaitable<RunResult> run_ping(const PingArgs& args) {
  using probes::ping::PingProbe;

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
      .report = [target = args.targets.front()](const core::Failure& failure) -> std::string {
        using Stage = core::Failure::Stage;
        if (failure.stage == Stage::Resolve) return "ping: " + target + ": " + failure.error.display();
        if (failure.stage == Stage::Settings) return "ping: " + failure.error.display();
        return failure.error.report();
      },
  };
  co_return co_await run_probe(std::move(*probe), *formatter, frame);
}

} // namespace trelvix::cli
