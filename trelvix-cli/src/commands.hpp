// The run function of each subcommand: the run frame with the command's
// settings, formatter, hook and exit rule. Each returns the exit
// status, or the error for the top-level report.
#pragma once

#include <cstdint>
#include <expected>

#include <asio/awaitable.hpp>

#include "trelvix/cli/args.hpp"
#include "trelvix/core/error.hpp"

namespace trelvix::cli {

using RunResult = std::expected<std::int32_t, core::Error>;

asio::awaitable<RunResult> run_ping(const PingArgs& args);
asio::awaitable<RunResult> run_arping(const ArpingArgs& args);
asio::awaitable<RunResult> run_tracepath(const TracepathArgs& args);
asio::awaitable<RunResult> run_clockdiff(const ClockdiffArgs& args);

} // namespace trelvix::cli
