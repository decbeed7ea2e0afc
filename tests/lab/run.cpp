// Running commands inside a namespace and steering them with signals.
//
// One poll loop watches the child's stdout, stderr and pidfd, and wakes for
// the next scheduled action (a SIGINT, the kill at the time limit), so both
// streams are drained whole whatever their size and no deadline is missed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "lab.hpp"
#include "process.hpp"

namespace trelvix::lab {

using Clock = std::chrono::steady_clock;
using detail::Fd;

namespace {

// The empty directory a run's private tmpfs is mounted on (in the child's
// mount namespace only); removed when the run is over.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string tmpl = "/tmp/tvx-run-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw LabError("mkdtemp: " + std::string(std::strerror(errno)));
    ::chmod(tmpl.c_str(), 0755);
    path = tmpl;
  }
  ~ScratchDir() { ::rmdir(path.c_str()); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

int ms_until(Clock::time_point now, std::optional<Clock::time_point> t) {
  if (!t) return -1;
  if (*t <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*t - now).count();
  return static_cast<int>(std::min<long long>(ms, 1'000'000));
}

// Fills a pipe to the brim through its write end; returns how many bytes.
std::size_t fill_pipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  static const char filler[4096] = {};
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::write(fd, filler, sizeof filler);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // The flag belongs to the open file, which the child shares.
  ::fcntl(fd, F_SETFL, flags);
  return total;
}

// Whether `pid` is blocked in a write: the first field of its
// /proc/PID/syscall is the number of the call it sleeps in.
bool blocked_in_write(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  if (!(in >> nr)) return false;
  return nr == SYS_write || nr == SYS_writev || nr == SYS_pwrite64;
}

// Waits until the child sleeps in a write to one of the full pipes, then
// calls `inspect`; gives up when the child ends or the time is up.
void inspect_at_first_write(const detail::Child& child, Clock::time_point until,
                            const std::function<void(int)>& inspect) {
  while (Clock::now() < until) {
    pollfd ended{child.pidfd.get(), POLLIN, 0};
    if (::poll(&ended, 1, 0) > 0) return;
    if (blocked_in_write(child.pid)) {
      inspect(child.pid);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::string RunResult::describe() const {
  std::string s = "status " + std::to_string(status) + (timed_out ? " (timed out)" : "");
  s += "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err + "\n--------------";
  return s;
}

RunResult run(const Netns& ns, std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  return run(ns, o);
}

RunResult run(const Netns& ns, const RunOptions& options) {
  ScratchDir scratch;
  detail::SpawnSpec spec;
  spec.argv = options.argv;
  spec.unprivileged = options.unprivileged;
  spec.limits = options.limits;
  spec.env = detail::make_env(options.env);
  spec.scratch_dir = scratch.path;
  // A program given by path may sit where uid 65534 cannot enter.
  spec.copy_program = options.unprivileged && !options.argv.empty() && options.argv[0].starts_with('/');
  if (options.copy_privilege != CopyPrivilege::None && !spec.copy_program)
    throw LabError("run: a privileged copy needs an unprivileged run of a program given by path");
  spec.copy_privilege = options.copy_privilege;
  if (options.hosts) spec.etc_files.emplace_back("/etc/hosts", *options.hosts);
  if (options.hosts || options.nsswitch)
    spec.etc_files.emplace_back("/etc/nsswitch.conf", options.nsswitch.value_or("hosts: files\n"));
  if (options.resolv_conf) spec.etc_files.emplace_back("/etc/resolv.conf", *options.resolv_conf);
  Fd netns = detail::open_netns(ns.name());
  spec.netns_fd = netns.get();

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw LabError("pipe2: " + std::string(std::strerror(errno)));
  Fd out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]);
  spec.stdout_fd = out_w.get();
  spec.stderr_fd = err_w.get();

  // Filler the reads below discard before anything of the child's.
  std::size_t skip[2] = {0, 0};
  if (options.inspect_at_first_write) {
    skip[0] = fill_pipe(out_w.get());
    skip[1] = fill_pipe(err_w.get());
  }

  const auto start = Clock::now();
  detail::Child child = detail::spawn(spec);
  out_w.reset();
  err_w.reset();
  if (options.inspect_at_first_write)
    inspect_at_first_write(child, start + options.time_limit, options.inspect_at_first_write);

  RunResult result;
  const auto kill_at = start + options.time_limit;
  std::optional<Clock::time_point> first_at, second_at;
  if (options.sigint_after) first_at = start + *options.sigint_after;
  bool first_sent = false, second_sent = false, exited = false, inspected = false;
  std::optional<Clock::time_point> drain_until;  // after exit: give stragglers a moment

  auto send_first = [&](Clock::time_point now) {
    ::kill(-child.pid, SIGINT);
    first_sent = true;
    if (options.second_sigint_after) second_at = now + *options.second_sigint_after;
  };

  pollfd fds[3] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}, {child.pidfd.get(), POLLIN, 0}};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || !exited) {
    auto now = Clock::now();
    if (!exited && !result.timed_out && now >= kill_at) {
      ::kill(-child.pid, SIGKILL);
      result.timed_out = true;
    }
    if (!exited && !first_sent && first_at && now >= *first_at) send_first(now);
    if (!exited && first_sent && !second_sent && second_at && now >= *second_at) {
      ::kill(-child.pid, SIGINT);
      second_sent = true;
    }
    if (drain_until && now >= *drain_until) break;

    int timeout = -1;
    auto consider = [&](std::optional<Clock::time_point> t) {
      int ms = ms_until(now, t);
      if (ms >= 0 && (timeout < 0 || ms < timeout)) timeout = ms;
    };
    if (!exited) {
      if (!result.timed_out) consider(kill_at);
      if (!first_sent) consider(first_at);
      if (first_sent && !second_sent) consider(second_at);
    }
    consider(drain_until);

    int n = ::poll(fds, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw LabError("poll: " + std::string(std::strerror(errno)));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        std::string& dst = i == 0 ? result.out : result.err;
        const std::size_t dropped = std::min(skip[i], static_cast<std::size_t>(got));
        skip[i] -= dropped;
        dst.append(buf + dropped, static_cast<size_t>(got) - dropped);
        if (i == 0 && !inspected && options.inspect && options.inspect_on_stdout &&
            result.out.find(*options.inspect_on_stdout) != std::string::npos) {
          inspected = true;
          options.inspect(child.pid);
        }
        if (i == 0 && !first_sent && !exited && options.sigint_on_stdout &&
            result.out.find(*options.sigint_on_stdout) != std::string::npos)
          send_first(Clock::now());
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // Whatever the command left behind in its group goes too (the
      // unreaped leader still holds the group id); output still in the
      // pipes is read below.
      ::kill(-child.pid, SIGKILL);
      int st = 0;
      if (::waitpid(child.pid, &st, 0) == child.pid) {
        result.status = detail::decode_status(st);
        exited = true;
        fds[2].fd = -1;
        drain_until = Clock::now() + std::chrono::seconds(2);
      }
    }
  }
  if (!exited) {
    int st = 0;
    ::waitpid(child.pid, &st, 0);
    result.status = detail::decode_status(st);
  }
  return result;
}

}  // namespace trelvix::lab
