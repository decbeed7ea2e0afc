// Diagnostics log: one named logger per module path ("trelvix_probes::ping::probe"),
// writing to standard output. The filter comes from TRELVIX_LOG, a
// comma-separated list of `level` or `module_prefix=level` directives
// (levels: trace, debug, info, warn, error, off); the longest matching
// prefix wins, and without a match only errors pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace trelvix::core {

inline constexpr const char* kLogEnvVar = "TRELVIX_LOG";

// The most detail a run may log whatever the filter asks: a restricted
// caller gets warnings and errors only, since debug lines describe
// datagrams of other users.
enum class LogCeiling : std::uint8_t { None, Warnings };

// Reads the filter from the environment; call once at start-up.
void init_logging(LogCeiling ceiling = LogCeiling::None);
// Replaces the filter (tests use this instead of the environment).
void set_log_filter(std::string_view directives, LogCeiling ceiling = LogCeiling::None);
// The logger for a module path, created on first use with the filter's level.
std::shared_ptr<spdlog::logger> logger(std::string_view module_path);

} // namespace trelvix::core
