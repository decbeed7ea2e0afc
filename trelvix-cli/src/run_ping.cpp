// Wiring of the ping command into the run frame.
#include "commands.hpp"

namespace trelvix::cli {

asio::awaitable<RunResult> run_ping(const PingArgs& /*args*/) {
  co_return std::unexpected(core::Error::other("ping is not available yet"));
}

} // namespace trelvix::cli
