#include "metrics_export.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/exposer.h>

#include "trelvix/core/types/duration.hpp"
#include "trelvix/core/write_all.hpp"
#include "trelvix/transport/address.hpp"

namespace trelvix::cli {

namespace {

// The endpoint's bounds: workers serving at once, accepted connections
// waiting for one, connections the kernel holds before they are accepted,
// the longest wait for a request (or for a reply to be taken), and the
// largest request.
constexpr const char* kWorkers = "2";
constexpr const char* kQueued = "4";
constexpr const char* kBacklog = "8";
constexpr const char* kRequestTimeoutMs = "5000";
constexpr const char* kMaxRequestBytes = "16384";
// Threads that serve or write metrics take the lowest priority a thread
// may give itself without a privilege, SCHED_IDLE (nice 19 where that is
// refused): a scrape of many targets takes a core for a second or more,
// and the probe's thread, woken by a datagram, must take the core from it
// at once, whatever nice value the run was started with.
void lower_priority() {
  sched_param none{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) != 0) {
    // Linux keeps a nice value per thread.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  }
}

// civetweb's hook in every thread it starts.
void* on_server_thread(const mg_context*, int) {
  lower_priority();
  return nullptr;
}

// Runs `start` with every signal blocked, so that the threads it starts
// leave the signals to the runtime's thread.
template <class Start>
auto with_signals_blocked(Start start) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  struct Restore {
    sigset_t mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{before};
  return start();
}

// Why the endpoint cannot be served, found with a socket of our own set up
// as civetweb sets up its own (civetweb itself says only that it failed).
std::optional<std::string> bind_problem(const MetricsArgs::Endpoint& endpoint) {
  constexpr int kIpv6Feature = 8;
  if (endpoint.address.is_v6() && mg_check_feature(kIpv6Feature) == 0)
    return "the HTTP server library (civetweb) was built without IPv6";
  sockaddr_storage storage{};
  const socklen_t length = transport::to_sockaddr({endpoint.address, endpoint.port}, storage);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::os_error_text(errno);
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::optional<std::string> problem;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 || ::listen(fd, 1) != 0)
    problem = core::os_error_text(errno);
  ::close(fd);
  return problem;
}

// Said on standard error from the writer's thread, one whole line.
void say(const core::Error& error) { (void)core::write_all(STDERR_FILENO, "ping: " + error.display() + "\n"); }

} // namespace

struct MetricsExport::State {
  std::shared_ptr<output::PingMetrics> metrics;
  CivetCallbacks callbacks;
  std::unique_ptr<prometheus::Exposer> exposer;

  // The file, when there is one.
  std::optional<std::string> path;
  std::string temporary;
  core::Duration every{};
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread writer;
  std::optional<int> told; // the last failure said, said once

  // One whole file: written beside it, then renamed over it.
  std::expected<void, int> write_file() {
    const std::string text = metrics->text();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(errno);
    auto written = core::write_all(fd, text);
    if (::close(fd) != 0 && written) written = std::unexpected(errno);
    if (written && ::rename(temporary.c_str(), path->c_str()) != 0) written = std::unexpected(errno);
    if (!written) (void)::unlink(temporary.c_str());
    return written;
  }

  // A write while the run goes on: a failure is said once, until a write
  // succeeds again.
  void write_and_tell() {
    auto written = write_file();
    if (written) {
      told.reset();
    } else if (told != written.error()) {
      told = written.error();
      say(core::Error::metrics_file_failed(*path, written.error()));
    }
  }

  // The next write's time saturates: wait_for adds a period too long for
  // the clock (--metrics-every 1e12) into the past, and would never wait.
  void write_every_period() {
    lower_priority();
    std::unique_lock lock(mutex);
    while (!wake.wait_until(lock, core::saturating_deadline(std::chrono::steady_clock::now(), every),
                            [this] { return stopping; })) {
      lock.unlock();
      write_and_tell();
      lock.lock();
    }
  }

  void stop_writer() {
    if (!writer.joinable()) return;
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    writer.join();
  }
};

MetricsExport::MetricsExport(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<MetricsExport>, core::Error> MetricsExport::start(
    const MetricsArgs& args, std::shared_ptr<output::PingMetrics> metrics) {
  auto state = std::make_unique<State>();
  state->metrics = std::move(metrics);
  if (args.listen) {
    const std::string where = args.listen->text();
    if (auto problem = bind_problem(*args.listen)) return std::unexpected(core::Error::metrics_endpoint_failed(where, *problem));
    const std::vector<std::string> options = {
        "listening_ports", where,           "num_threads",        kWorkers,         "connection_queue", kQueued,
        "listen_backlog",  kBacklog,        "request_timeout_ms", kRequestTimeoutMs, "enable_keep_alive", "no",
        "max_request_size", kMaxRequestBytes,
    };
    state->callbacks.init_thread = on_server_thread;
    try {
      state->exposer = with_signals_blocked(
          [&] { return std::make_unique<prometheus::Exposer>(options, &state->callbacks); });
    } catch (const std::exception& e) {
      return std::unexpected(core::Error::metrics_endpoint_failed(where, e.what()));
    }
    for (const auto& collectable : state->metrics->collectables()) state->exposer->RegisterCollectable(collectable);
  }
  if (args.file) {
    state->path = *args.file;
    state->temporary = *args.file + "." + std::to_string(::getpid()) + ".tmp";
    state->every = core::seconds_to_duration(args.every).value();
    if (auto written = state->write_file(); !written)
      return std::unexpected(core::Error::metrics_file_failed(*args.file, written.error()));
    state->writer = with_signals_blocked([&s = *state] { return std::thread([&s] { s.write_every_period(); }); });
  }
  return std::unique_ptr<MetricsExport>(new MetricsExport(std::move(state)));
}

void MetricsExport::finish() {
  if (!state_->path) return;
  state_->stop_writer();
  // The writer is gone: its record of the failure said is this thread's.
  state_->write_and_tell();
}

MetricsExport::~MetricsExport() {
  state_->stop_writer();
  // Stopping the server waits for every connection in progress, up to its
  // timeout, and the process ends right after the run anyway, which closes
  // them all: the server is left running, and with it the metrics it may
  // be collecting at this moment, both reachable from here so that a leak
  // check does not count them.
  struct Running {
    std::unique_ptr<prometheus::Exposer> exposer;
    std::shared_ptr<output::PingMetrics> metrics;
  };
  static std::vector<Running> left_running;
  if (state_->exposer) left_running.push_back({std::move(state_->exposer), state_->metrics});
}

} // namespace trelvix::cli
