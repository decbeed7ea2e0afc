// Wiring of the tracepath command into the run frame. Its rule is that the
// trace started (its look-up succeeded), whatever it found.
#include <memory>

#include <asio/this_coro.hpp>

#include "commands.hpp"
#include "driver.hpp"
#include "trelvix/output/make_formatter.hpp"
#include "privileges.hpp"
#include "trelvix/probes/tracepath/probe.hpp"

namespace trelvix::cli {

asio::awaitable<RunResult> run_tracepath(const TracepathArgs& args) {
  using probes::tracepath::TracepathProbe;

  probes::tracepath::TracepathConfig config;
  config.target = args.target;
  config.packet_len = args.packet_len;
  config.port = args.port;
  config.numeric = args.numeric;
  config.back = args.back;
  config.max_hops = args.max_hops;
  config.family = probes::family_of(args.ipv4, args.ipv6);

  auto probe = TracepathProbe::create(co_await asio::this_coro::executor, std::move(config));
  // Dropped before anything is said, a failure to open included.
  if (auto dropped = drop_privileges(); !dropped) co_return std::unexpected(std::move(dropped.error()));
  if (!probe) co_return std::unexpected(probe.error());

  const auto formatter = output::make_formatter(
      {.json = args.json, .json_stream = args.json_stream, .when_both = output::Layout::JsonStream},
      output::TracepathTextSettings{});
  const CommandFrame frame{.name = "tracepath",
                           .hook = EventHook::none(),
                           .rule = ExitRule::Started,
                           .usage = UsageFailures::None,
                           .report = {}};
  co_return co_await run_probe(std::move(*probe), *formatter, frame);
}

} // namespace trelvix::cli
