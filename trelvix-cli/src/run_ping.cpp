// Wiring of the ping command into the run frame.
//
// Options the engine does not read take effect here: -n keeps reply senders
// numeric, -6 is refused (only IPv4 is implemented), -4 asks for what is
// done anyway. --ttl is applied by the probe to its socket.
#include <cstdio>
#include <memory>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "commands.hpp"
#include "common/resolve.hpp"
#include "driver.hpp"
#include "json.hpp"
#include "legacy.hpp"
#include "ping/probe.hpp"

namespace trelvix::cli {

asio::awaitable<RunResult> run_ping(const PingArgs& args) {
  using probes::ping::PingProbe;

  // A size no IPv4 datagram can carry is a usage error, refused before any
  // socket is opened.
  if (args.size > probes::ping::kMaxPayloadSize) {
    const auto text = fmt::format("ping: {}\n", probes::ping::payload_too_large(args.size));
    std::fputs(text.c_str(), stderr);
    co_return 2;
  }
  if (args.ipv6) co_return std::unexpected(core::Error::config(probes::ping::kIpv6Unsupported));

  auto config = args.to_config();
  const bool typed_literal = probes::parse_ip_literal(args.target).has_value();

  auto probe = PingProbe::create(co_await asio::this_coro::executor, std::move(config));
  if (!probe) co_return std::unexpected(probe.error());

  auto destination = co_await probe->resolve();
  if (!destination) {
    const auto text = fmt::format("ping: {}: {}\n", args.target, destination.error().display());
    std::fputs(text.c_str(), stderr);
    co_return 2;
  }
  // The run would refuse it before its first event; say so as an error.
  if (destination->is_v6()) co_return std::unexpected(core::Error::config(probes::ping::kIpv6Unsupported));
  const auto address = destination->to_string();

  std::unique_ptr<output::OutputFormatter> formatter;
  if (args.json) {
    formatter = std::make_unique<output::JsonFormatter>(true);
  } else if (args.json_stream) {
    formatter = std::make_unique<output::JsonFormatter>(false);
  } else {
    output::LegacySettings settings;
    settings.payload_size = static_cast<std::size_t>(args.size);
    settings.target = address;
    settings.quiet = args.quiet;
    settings.resolve_names = !typed_literal && !args.numeric;
    settings.target_addr = *destination;
    formatter = std::make_unique<output::LegacyFormatter>(std::move(settings));
  }
  if (auto header = formatter->format_header(args.target, address, static_cast<std::size_t>(args.size))) {
    std::fputs(header->c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  co_return co_await run_probe(std::move(*probe), *formatter, EventHook::reply_counting<core::event::Received>(),
                               ExitRule::Reply);
}

} // namespace trelvix::cli
