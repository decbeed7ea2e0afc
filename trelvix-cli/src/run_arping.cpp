// Wiring of the arping command into the run frame.
#include "commands.hpp"

namespace trelvix::cli {

asio::awaitable<RunResult> run_arping(const ArpingArgs& /*args*/) {
  co_return std::unexpected(core::Error::other("arping is not available yet"));
}

} // namespace trelvix::cli
