// trelvix: the process entry. Builds the runtime (one worker thread per
// processor), runs the main body on it, and ends the process with the
// command's status.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "app.hpp"

int main(int argc, char** argv) {
  try {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(workers));
    asio::co_spawn(io, trelvix::cli::main_body(argc, argv), [](std::exception_ptr e, int status) {
      if (e) {
        std::fputs("Error: internal failure\n", stderr);
        status = 1;
      }
      trelvix::cli::exit_process(status);
    });
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  return 1;
}
