#include "app.hpp"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include <spdlog/spdlog.h>

#include "args.hpp"
#include "commands.hpp"
#include "log.hpp"

namespace trelvix::cli {

void exit_process(int status) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

asio::awaitable<int> main_body(int argc, const char* const* argv) {
  core::init_logging();

  auto parsed = parse_command_line(argc, argv);
  if (auto* done = std::get_if<ParseExit>(&parsed)) {
    std::fputs(done->out.c_str(), stdout);
    std::fputs(done->err.c_str(), stderr);
    co_return done->status;
  }

  const auto& command = std::get<Cli>(parsed).command;
  RunResult result = co_await std::visit(
      [](const auto& args) -> asio::awaitable<RunResult> {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, PingArgs>) co_return co_await run_ping(args);
        else if constexpr (std::is_same_v<T, ArpingArgs>) co_return co_await run_arping(args);
        else if constexpr (std::is_same_v<T, TracepathArgs>) co_return co_await run_tracepath(args);
        else co_return co_await run_clockdiff(args);
      },
      command);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
    co_return 1;
  }
  co_return *result;
}

} // namespace trelvix::cli
