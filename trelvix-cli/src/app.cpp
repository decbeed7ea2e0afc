#include "app.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <unistd.h>

#include "trelvix/cli/args.hpp"
#include "commands.hpp"
#include "exit_status.hpp"
#include "privileges.hpp"
#include "trelvix/core/log.hpp"
#include "trelvix/core/write_all.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace trelvix::cli {

namespace {

// Text for standard error; nothing is left to do when it cannot be written.
void say(std::string_view text) { (void)core::write_all(STDERR_FILENO, text); }

} // namespace

void exit_process(int status) {
  // Output is written unbuffered; stdio may still hold what a library wrote.
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check that exit would run: a leak in a real run
  // must still fail it.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

asio::awaitable<int> main_body(int argc, const char* const* argv) {
  // The diagnostics log of a restricted run would tell its user about other
  // users' traffic: warnings at most.
  core::init_logging(privileges_gained_at_exec() ? core::LogCeiling::Warnings : core::LogCeiling::None);

  auto parsed = parse_command_line(argc, argv);
  if (auto* done = std::get_if<ParseExit>(&parsed)) {
    // Help, a usage error or a refusal: nothing was opened, and nothing is
    // said while the privileges last.
    if (auto dropped = drop_privileges(); !dropped) {
      say(dropped.error().report() + "\n");
      co_return exit_status(Verdict::Failure);
    }
    say(done->err);
    if (auto written = core::write_all(STDOUT_FILENO, done->out); !written) {
      say(core::Error::output_failed(written.error()).report() + "\n");
      co_return exit_status(Verdict::Failure);
    }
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
    say(result.error().report() + "\n");
    co_return exit_status(Verdict::Failure);
  }
  co_return *result;
}

} // namespace trelvix::cli
