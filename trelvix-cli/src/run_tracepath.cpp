// Wiring of the tracepath command into the run frame.
#include <chrono>
#include <memory>

#include <asio/this_coro.hpp>

#include "commands.hpp"
#include "driver.hpp"
#include "json.hpp"
#include "legacy.hpp"
#include "tracepath/probe.hpp"

namespace trelvix::cli {

asio::awaitable<RunResult> run_tracepath(const TracepathArgs& args) {
  using probes::tracepath::TracepathProbe;

  probes::tracepath::TracepathConfig config;
  config.target = args.target;
  config.timeout = std::chrono::seconds(1);
  config.packet_len = args.packet_len;
  config.port = args.port;
  config.numeric = args.numeric;
  config.back = args.back;
  config.max_hops = args.max_hops;

  auto probe = TracepathProbe::create(co_await asio::this_coro::executor, std::move(config));
  if (!probe) co_return std::unexpected(probe.error());

  // Resolved before any output, so a bad target is one error report.
  auto destination = co_await probe->resolve();
  if (!destination) co_return std::unexpected(destination.error());
  // The run would refuse it without a word; say so instead.
  if (destination->is_v6()) co_return std::unexpected(core::Error::config("IPv6 not yet supported"));
  // Likewise a destination without a route: the run would end before its
  // first event and the status would still be 0.
  if (auto connected = probe->connect(*destination); !connected) co_return std::unexpected(connected.error());

  std::unique_ptr<output::OutputFormatter> formatter;
  if (args.json_stream) {
    formatter = std::make_unique<output::JsonFormatter>(false);
  } else if (args.json) {
    formatter = std::make_unique<output::JsonFormatter>(true);
  } else {
    formatter = std::make_unique<output::LegacyFormatter>(output::LegacySettings{});
  }

  co_return co_await run_probe(std::move(*probe), *formatter, EventHook::none(), ExitRule::AlwaysZero);
}

} // namespace trelvix::cli
