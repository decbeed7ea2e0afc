// Diagnostics log: one named logger per module path ("trelvix_probes::ping::probe"),
// writing to standard output. The filter comes from TRELVIX_LOG, a
// comma-separated list of `level` or `module_prefix=level` directives
// (levels: trace, debug, info, warn, error, off); the longest matching
// prefix wins, and without a match only errors pass.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace trelvix::core {

inline constexpr const char* kLogEnvVar = "TRELVIX_LOG";

// Reads the filter from the environment; call once at start-up.
void init_logging();
// Replaces the filter (tests use this instead of the environment).
void set_log_filter(std::string_view directives);
// The logger for a module path, created on first use with the filter's level.
std::shared_ptr<spdlog::logger> logger(std::string_view module_path);

} // namespace trelvix::core
