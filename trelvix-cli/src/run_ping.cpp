// Wiring of the ping command into the run frame.
//
// The probe resolves the target and refuses what it cannot do; this file
// only chooses the formatter and says how ping words a failure: a target
// that does not resolve is "ping: {target}: {error}" and a payload that no
// datagram carries is "ping: {reason}", both usage errors (status 2).
#include <memory>

#include <asio/this_coro.hpp>

#include "commands.hpp"
#include "common/resolve.hpp"
#include "driver.hpp"
#include "json.hpp"
#include "legacy.hpp"
#include "privileges.hpp"
#include "ping/probe.hpp"

namespace trelvix::cli {

asio::awaitable<RunResult> run_ping(const PingArgs& args) {
  using probes::ping::PingProbe;

  auto probe = PingProbe::create(co_await asio::this_coro::executor, args.to_config());
  if (!probe) co_return std::unexpected(probe.error());
  if (auto dropped = drop_privileges(); !dropped) co_return std::unexpected(std::move(dropped.error()));

  std::unique_ptr<output::OutputFormatter> formatter;
  if (args.json) {
    formatter = std::make_unique<output::JsonFormatter>(true);
  } else if (args.json_stream) {
    formatter = std::make_unique<output::JsonFormatter>(false);
  } else {
    output::LegacySettings settings;
    settings.payload_size = static_cast<std::size_t>(args.size);
    settings.target = args.target;
    settings.quiet = args.quiet;
    // Reply senders are looked up by name only when the target was one.
    settings.resolve_names = !probes::parse_ip_literal(args.target) && !args.numeric;
    formatter = std::make_unique<output::LegacyFormatter>(std::move(settings));
  }

  const CommandFrame frame{
      .name = "ping",
      .hook = EventHook::reply_counting<core::event::Received>(),
      .rule = ExitRule::Reply,
      .report = [target = args.target](const core::Failure& failure) -> FailureReport {
        using Stage = core::Failure::Stage;
        if (failure.stage == Stage::Resolve) return {2, "ping: " + target + ": " + failure.error.display()};
        if (failure.stage == Stage::Settings) return {2, "ping: " + failure.error.display()};
        return report_as_error(failure.error);
      },
  };
  co_return co_await run_probe(std::move(*probe), *formatter, frame);
}

} // namespace trelvix::cli
