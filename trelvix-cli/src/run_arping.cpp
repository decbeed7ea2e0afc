// Wiring of the arping command into the run frame.
#include <cstdio>
#include <memory>
#include <string>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "arping/probe.hpp"
#include "commands.hpp"
#include "driver.hpp"
#include "json.hpp"
#include "legacy.hpp"

namespace trelvix::cli {

asio::awaitable<RunResult> run_arping(const ArpingArgs& args) {
  using probes::arping::ArpingProbe;

  auto probe = ArpingProbe::create(co_await asio::this_coro::executor, args.to_config());
  if (!probe) co_return std::unexpected(std::move(probe.error()));

  std::unique_ptr<output::OutputFormatter> formatter;
  if (args.json_stream || args.json) {
    formatter = std::make_unique<output::JsonFormatter>(!args.json_stream); // the stream wins
  } else {
    output::LegacySettings settings;
    settings.quiet = args.quiet;
    settings.arping_mode = true;
    formatter = std::make_unique<output::LegacyFormatter>(std::move(settings));
    if (!args.quiet) {
      const std::string header =
          fmt::format("ARPING {} from {} {}\n", args.target.to_string(), probe->source_ip().to_string(), args.interface);
      std::fputs(header.c_str(), stdout);
      std::fflush(stdout);
    }
  }

  co_return co_await run_probe(std::move(*probe), *formatter, EventHook::reply_counting<core::event::ArpReceived>(),
                               ExitRule::Reply);
}

} // namespace trelvix::cli
