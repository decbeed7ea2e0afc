// Internal to the lab: starting a child inside a namespace and collecting it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lab.hpp"

namespace trelvix::lab::detail {

// An owned file descriptor.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

struct SpawnSpec {
  std::vector<std::string> argv;
  int netns_fd = -1;  // -1: the caller's namespace
  bool unprivileged = false;
  // Files written into a private overlay over /etc (full path, content). A
  // minimal system may lack any of them, so nothing is bind-mounted over an
  // existing file; the host's /etc is never changed.
  std::vector<std::pair<std::string, std::string>> etc_files;
  // An empty directory (mode 0755) made by the caller. When a private mount
  // namespace is needed, a tmpfs is mounted on it there: the overlay's
  // upper layer and the copy of the program live on it.
  std::string scratch_dir;
  // Exec a copy of argv[0] placed on that tmpfs: a user without access to
  // the build tree (a clone under /root, mode 0700) can still run it.
  bool copy_program = false;
  // What that copy is given (file capability or set-uid root).
  CopyPrivilege copy_privilege = CopyPrivilege::None;
  // Resource limits (RLIMIT_*, soft and hard) set right before exec, after
  // the credential change, so that they bind the user the program runs as.
  std::vector<std::pair<int, long>> limits;
  std::vector<std::string> env;  // "KEY=VALUE"
  int stdout_fd = -1;
  int stderr_fd = -1;
};

struct Child {
  int pid = -1;
  Fd pidfd;  // readable once the child has exited
};

// Forks and execs; the child has stdin on /dev/null, its own process group,
// default signal dispositions and SIGKILL as parent-death signal.
// Throws LabError when the program cannot be started.
Child spawn(const SpawnSpec& spec);

// The fixed environment of lab runs plus `extra`.
std::vector<std::string> make_env(const std::vector<std::pair<std::string, std::string>>& extra);

// Opens /run/netns/<name>.
Fd open_netns(const std::string& name);

// Runs a command in the caller's namespace; throws LabError on failure.
std::string host_cmd(const std::vector<std::string>& argv);

// Exit status as the lab reports it: code, or 128 + signal.
int decode_status(int wait_status);

// Creates a file in /tmp with this content, readable by everyone.
std::string temp_file(const std::string& prefix, const std::string& content);

std::string read_file(const std::string& path);

}  // namespace trelvix::lab::detail
