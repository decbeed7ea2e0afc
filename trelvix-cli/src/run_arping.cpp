// Wiring of the arping command into the run frame.
#include <memory>
#include <string>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "arping/probe.hpp"
#include "commands.hpp"
#include "driver.hpp"
#include "json.hpp"
#include "legacy.hpp"
#include "privileges.hpp"

namespace trelvix::cli {

asio::awaitable<RunResult> run_arping(const ArpingArgs& args) {
  using probes::arping::ArpingProbe;

  auto probe = ArpingProbe::create(co_await asio::this_coro::executor, args.to_config());
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  if (auto dropped = drop_privileges(); !dropped) co_return std::unexpected(std::move(dropped.error()));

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
          fmt::format("ARPING {} from {} {}", args.target.to_string(), probe->source_ip().to_string(), args.interface);
      if (auto written = stdio_sink().line(header); !written) {
        co_return std::unexpected(
            core::Error::other("Cannot write to standard output: " + core::os_error_text(written.error())));
      }
    }
  }

  const CommandFrame frame{.name = "arping",
                           .hook = EventHook::reply_counting<core::event::ArpReceived>(),
                           .rule = ExitRule::Reply,
                           .report = {}};
  co_return co_await run_probe(std::move(*probe), *formatter, frame);
}

} // namespace trelvix::cli
