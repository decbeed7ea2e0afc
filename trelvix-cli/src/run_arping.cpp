// Wiring of the arping command into the run frame.
#include <memory>

#include <asio/this_coro.hpp>

#include "trelvix/probes/arping/probe.hpp"
#include "commands.hpp"
#include "driver.hpp"
#include "trelvix/output/make_formatter.hpp"
#include "privileges.hpp"

namespace trelvix::cli {

// Takes its arguments by reference, and the coroutine reads them again after it resumes, so the
// caller must keep args alive until the awaited run has ended.
asio::awaitable<RunResult> run_arping(const ArpingArgs& args) {
  using probes::arping::ArpingProbe;

  // The probe is opened while the privileges are still held. Its result is looked at after the
  // drop, so if both fail, the failed drop is the error returned.
  auto probe = ArpingProbe::create(co_await asio::this_coro::executor, args.to_config());
  // Dropped before anything is said, a failure to open included.
  if (auto dropped = drop_privileges(); !dropped) co_return std::unexpected(std::move(dropped.error()));
  if (!probe) co_return std::unexpected(std::move(probe.error()));

  // Reads source_ip() from the probe, so this stays after the check above and before the probe is
  // moved into run_probe.
  const auto formatter = output::make_formatter(
      {.json = args.json, .json_stream = args.json_stream, .when_both = output::Layout::JsonStream},
      output::ArpingTextSettings{
          .target = args.target, .source = probe->source_ip(), .interface = args.interface, .quiet = args.quiet});

  const CommandFrame frame{.name = "arping",
                           .hook = EventHook::reply_counting<core::event::ArpReceived>(),
                           .rule = ExitRule::Reply,
                           .usage = UsageFailures::None,
                           .report = {}};
  co_return co_await run_probe(std::move(*probe), *formatter, frame);
}

} // namespace trelvix::cli
