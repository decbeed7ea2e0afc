// Wiring of the clockdiff command into the run frame. The result hook ends
// the loop on the result and notes whether it rests on any sample, which
// the result rule judges.
#include <memory>

#include <asio/this_coro.hpp>

#include "trelvix/probes/clockdiff/probe.hpp"
#include "commands.hpp"
#include "driver.hpp"
#include "trelvix/output/make_formatter.hpp"
#include "privileges.hpp"

namespace trelvix::cli {

asio::awaitable<RunResult> run_clockdiff(const ClockdiffArgs& args) {
  using probes::clockdiff::ClockdiffProbe;

  auto probe = ClockdiffProbe::create(co_await asio::this_coro::executor, args.to_config());
  // Dropped before anything is said, a failure to open included.
  if (auto dropped = drop_privileges(); !dropped) co_return std::unexpected(std::move(dropped.error()));
  if (!probe) co_return std::unexpected(probe.error());

  const auto formatter =
      output::make_formatter({.json = args.json}, output::ClockdiffTextSettings{.target = args.target});
  const CommandFrame frame{.name = "clockdiff",
                           .hook = EventHook::result(),
                           .rule = ExitRule::Result,
                           .usage = UsageFailures::None,
                           .report = {}};
  co_return co_await run_probe(std::move(*probe), *formatter, frame);
}

} // namespace trelvix::cli
