// trelvix: the process entry. Builds the runtime (one thread runs the probe
// and the event loop; name look-ups get threads of their own when needed),
// runs the main body on it, and ends the process with the command's status.
#include <cerrno>
#include <exception>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "app.hpp"
#include "exit_status.hpp"
#include "privileges.hpp"
#include "trelvix/core/error.hpp"
#include "trelvix/core/write_all.hpp"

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

// A last word on standard error, when nothing else can report. Building it
// may fail in turn (memory exhausted, say): the status still tells.
template <class Text>
void say(Text text) noexcept {
  try {
    (void)trelvix::core::write_all(STDERR_FILENO, text() + "\n");
  } catch (...) {
  }
}

} // namespace

int main(int argc, char** argv) {
  using trelvix::cli::Verdict;
  using trelvix::core::Error;
  reopen_standard_descriptors();
  const int failure = trelvix::cli::exit_status(Verdict::Failure);
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
    // The reactor and its timers are made on first use; make them now, so
    // that a lack of descriptors is a start-up failure and not an exception
    // in the middle of a run.
    asio::steady_timer timer(*io);
  } catch (const std::exception& e) {
    // Said, like everything, without the privileges; a failing drop is a
    // failure too, and the status is the same either way.
    (void)trelvix::cli::drop_privileges();
    say([&] { return Error::runtime_not_built(e.what()).display(); });
    return failure;
  }
  asio::co_spawn(*io, trelvix::cli::main_body(argc, argv), [failure](std::exception_ptr e, int status) {
    if (e) {
      (void)trelvix::cli::drop_privileges();
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        say([&] { return Error::other(ex.what()).report(); });
      } catch (...) {
        say([] { return Error::internal_failure().report(); });
      }
      status = failure;
    }
    trelvix::cli::exit_process(status);
  });
  try {
    io->run();
  } catch (const std::exception& e) {
    (void)trelvix::cli::drop_privileges();
    say([&] { return Error::other(e.what()).report(); });
  }
  return failure;
}
