// Wiring of the clockdiff command into the run frame.
#include "commands.hpp"

namespace trelvix::cli {

asio::awaitable<RunResult> run_clockdiff(const ClockdiffArgs& /*args*/) {
  co_return std::unexpected(core::Error::other("clockdiff is not available yet"));
}

} // namespace trelvix::cli
