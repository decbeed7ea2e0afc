// Wiring of the tracepath command into the run frame.
#include "commands.hpp"

namespace trelvix::cli {

asio::awaitable<RunResult> run_tracepath(const TracepathArgs& /*args*/) {
  co_return std::unexpected(core::Error::other("tracepath is not available yet"));
}

} // namespace trelvix::cli
