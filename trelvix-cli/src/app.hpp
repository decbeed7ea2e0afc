// The main body: logging, parsing, dispatch, and the top-level error report.
#pragma once

#include <asio/awaitable.hpp>

namespace trelvix::cli {

// Returns the process's exit status; every message is already written.
asio::awaitable<int> main_body(int argc, const char* const* argv);

// Flushes standard output and ends the process at once, without unwinding
// the runtime's threads.
[[noreturn]] void exit_process(int status);

} // namespace trelvix::cli
