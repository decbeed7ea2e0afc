// trelvix: the process entry. Builds the runtime (one thread runs the probe
// and the event loop; name look-ups get threads of their own when needed),
// runs the main body on it, and ends the process with the command's status.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>

#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "app.hpp"
#include "privileges.hpp"
#include "trelvix/core/error.hpp"

namespace {

// A descriptor 0-2 found closed would be handed to the first socket, and
// output meant for the user would go to the network: fill the gap first.
void reopen_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened); // cannot happen: the lowest free number is fd
  }
}

} // namespace

int main(int argc, char** argv) {
  using trelvix::core::Error;
  reopen_standard_descriptors();
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
    // The reactor and its timers are made on first use; make them now, so
    // that a lack of descriptors is a start-up failure and not an exception
    // in the middle of a run.
    asio::steady_timer timer(*io);
  } catch (const std::exception& e) {
    // Said, like everything, without the privileges; a failing drop is a
    // failure too, and the status is 1 either way.
    (void)trelvix::cli::drop_privileges();
    std::fprintf(stderr, "%s\n", Error::runtime_not_built(e.what()).display().c_str());
    return 1;
  }
  asio::co_spawn(*io, trelvix::cli::main_body(argc, argv), [](std::exception_ptr e, int status) {
    if (e) {
      (void)trelvix::cli::drop_privileges();
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "%s\n", Error::other(ex.what()).report().c_str());
      } catch (...) {
        std::fprintf(stderr, "%s\n", Error::internal_failure().report().c_str());
      }
      status = 1;
    }
    trelvix::cli::exit_process(status);
  });
  try {
    io->run();
  } catch (const std::exception& e) {
    (void)trelvix::cli::drop_privileges();
    std::fprintf(stderr, "%s\n", Error::other(e.what()).report().c_str());
  }
  return 1;
}
