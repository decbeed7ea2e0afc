// Child processes of the lab.
//
// Everything a child needs (argv, envp, paths) is prepared before fork(), so
// between fork() and exec() the child only makes system calls: setns into
// the network namespace, a private mount namespace (an overlay over /etc
// holding the run's own name-service files, a tmpfs holding a copy of the
// program), credentials, signal state, then exec. A failure there is
// reported back through a close-on-exec pipe as (step, errno).
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>
#include <endian.h>
#include <linux/capability.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace trelvix::lab::detail {

// Closes the descriptor held so far and takes ownership of the new one. Passing the descriptor
// already held would close it and then keep its number.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// The number travels through the report pipe and is turned back into text by step_name, so a new
// step needs a case there as well.
enum Step : int {
  kSetns = 1, kUnshare, kMount, kTmpfs, kOverlay, kEtcFile, kCopy, kNosuid, kPrivilege, kCreds, kDeathSig, kLimit, kExec
};

const char* step_name(int step) {
  switch (step) {
    case kSetns: return "setns";
    case kUnshare: return "unshare(CLONE_NEWNS)";
    case kMount: return "make mounts private";
    case kTmpfs: return "mount tmpfs";
    case kOverlay: return "mount overlay on /etc";
    case kEtcFile: return "write a file under /etc";
    case kCopy: return "copy the program";
    case kNosuid: return "the scratch tmpfs is nosuid";
    case kPrivilege: return "give the copy its privilege";
    case kCreds: return "drop privileges";
    case kLimit: return "setrlimit";
    case kDeathSig: return "prctl(PR_SET_PDEATHSIG)";
    case kExec: return "exec";
  }
  return "?";
}

// Takes errno before write() can change it, so call it directly after the failing call. Leaving
// with _exit keeps the child from running the test program's exit handlers or flushing its copied
// output buffers.
[[noreturn]] void child_fail(int report_fd, int step) {
  int msg[2] = {step, errno};
  ssize_t ignored = ::write(report_fd, msg, sizeof msg);
  (void)ignored;
  ::_exit(127);
}

// write() until done; only system calls, as between fork and exec.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The file capability cap_net_raw+ep (revision 2, the form setcap writes).
vfs_cap_data net_raw_capability() {
  vfs_cap_data data{};
  // The stored form is little-endian on every machine. The effective flag makes the kernel switch
  // the permitted capability on at exec, so the program needn't raise it itself.
  data.magic_etc = htole32(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE);
  data.data[0].permitted = htole32(1U << CAP_NET_RAW);
  return data;
}

}  // namespace

// Returns once the program has been executed, or throws with the step that failed. The caller gets
// the pid and must reap it; the child leads its own process group, so a signal can reach its
// descendants too.
Child spawn(const SpawnSpec& spec) {
  if (spec.argv.empty()) throw LabError("spawn: empty argv");

  // The pointers refer to the strings in `spec`, which must stay unchanged until the fork.
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const bool private_mounts = !spec.etc_files.empty() || spec.copy_program;
  const vfs_cap_data net_raw = net_raw_capability();
  if (private_mounts && spec.scratch_dir.empty()) throw LabError("spawn: private mounts need a scratch directory");
  // Both directories lie on the scratch tmpfs mounted later, because overlayfs wants its upper and
  // work directories on one filesystem.
  const std::string upper = spec.scratch_dir + "/upper";
  const std::string work = spec.scratch_dir + "/work";
  const std::string overlay_options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  Fd program;
  off_t program_size = 0;
  std::string program_copy;
  if (spec.copy_program) {
    // Opened before the fork, so the source stays readable after the child has changed its mounts
    // and a missing program is reported without forking.
    program = Fd(::open(spec.argv[0].c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!program || ::fstat(program.get(), &st) != 0)
      throw LabError("cannot start " + spec.argv[0] + ": " + std::strerror(errno));
    program_size = st.st_size;
    const auto slash = spec.argv[0].rfind('/');
    // Keeps the base name: "/opt/x/tool" becomes "tool" in the scratch directory. The child then
    // sees the copy's path as argv[0].
    program_copy = spec.scratch_dir + "/" + spec.argv[0].substr(slash == std::string::npos ? 0 : slash + 1);
    argv[0] = program_copy.data();
  }

  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull) throw LabError("open /dev/null: " + std::string(std::strerror(errno)));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw LabError("pipe2: " + std::string(std::strerror(errno)));
  Fd report_r(report[0]), report_w(report[1]);

  // Taken before the fork so that the child can later tell whether its parent is still the same
  // process.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw LabError("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    const int rfd = report_w.get();
    ::setpgid(0, 0);
    if (spec.netns_fd >= 0 && ::setns(spec.netns_fd, CLONE_NEWNET) != 0) child_fail(rfd, kSetns);
    if (private_mounts) {
      if (::unshare(CLONE_NEWNS) != 0) child_fail(rfd, kUnshare);
      // Keep every mount below from leaking back into the shared mount tree.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail(rfd, kMount);
      // Mounted over the scratch directory inside the child's namespace alone, so its contents
      // vanish with the last process using that namespace.
      if (::mount("tmpfs", spec.scratch_dir.c_str(), "tmpfs", 0, "mode=0755") != 0) child_fail(rfd, kTmpfs);
    }
    if (!spec.etc_files.empty()) {
      if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) child_fail(rfd, kOverlay);
      // Writes under /etc now land in the tmpfs, and the host's files stay as they are.
      if (::mount("overlay", "/etc", "overlay", 0, overlay_options.c_str()) != 0) child_fail(rfd, kOverlay);
      for (const auto& [path, content] : spec.etc_files) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !write_all(fd, content.data(), content.size())) child_fail(rfd, kEtcFile);
        ::close(fd);
      }
    }
    if (spec.copy_program) {
      // The descriptor is closed again before exec, which would fail with ETXTBSY on a file still
      // open for writing.
      int fd = ::open(program_copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
      if (fd < 0) child_fail(rfd, kCopy);
      off_t offset = 0;
      while (offset < program_size) {
        // sendfile advances `offset` itself. A return of 0 means the source became shorter than
        // its measured size; it counts as failure, as the loop would otherwise never end.
        if (::sendfile(fd, program.get(), &offset, static_cast<size_t>(program_size - offset)) <= 0)
          child_fail(rfd, kCopy);
      }
      // After the content: a write clears set-uid bits and capabilities.
      if (spec.copy_privilege != CopyPrivilege::None) {
        struct statvfs fs{};
        if (::fstatvfs(fd, &fs) != 0) child_fail(rfd, kNosuid);
        // On a nosuid mount the kernel ignores set-uid bits and file capabilities at exec without
        // an error, so the program would just run without its privilege. The statvfs call
        // succeeded, hence errno is set by hand for the report.
        if ((fs.f_flag & ST_NOSUID) != 0) {
          errno = EPERM;
          child_fail(rfd, kNosuid);
        }
      }
      if (spec.copy_privilege == CopyPrivilege::NetRaw &&
          ::fsetxattr(fd, "security.capability", &net_raw, sizeof net_raw, 0) != 0)
        child_fail(rfd, kPrivilege);
      // Owner first, mode second: changing the owner clears the set-uid bit.
      if (spec.copy_privilege == CopyPrivilege::SetUidRoot &&
          (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, S_ISUID | 0755) != 0))
        child_fail(rfd, kPrivilege);
      ::close(fd);
    }
    ::dup2(devnull.get(), 0);
    // The copies made by dup2 don't carry the close-on-exec flag, so they survive exec while the
    // originals don't. With a negative number the child keeps the stream it inherited.
    if (spec.stdout_fd >= 0) ::dup2(spec.stdout_fd, 1);
    if (spec.stderr_fd >= 0) ::dup2(spec.stderr_fd, 2);
    // Nothing of the test process leaks into the child.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    // A parent started from a non-interactive shell may ignore SIGINT;
    // ignored signals survive exec, so restore defaults.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
      ::signal(sig, SIG_DFL);
    // The signal mask also survives exec, so it is emptied here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (spec.unprivileged) {
      // The order matters: after setuid the process would no longer be allowed to change its
      // groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        child_fail(rfd, kCreds);
      // The caller's directory may be closed to this user.
      if (::chdir("/") != 0) child_fail(rfd, kCreds);
    }
    // Set after the credential change, which would clear it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(rfd, kDeathSig);
    // The death signal covers only a parent that dies after prctl. If it died earlier, the child
    // has been adopted and its parent pid differs, so it leaves at once.
    if (::getppid() != parent) ::_exit(127);
    for (const auto& [resource, value] : spec.limits) {
      // Soft and hard limit are the same, so an unprivileged program can't raise its limit again.
      const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (::setrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) child_fail(rfd, kLimit);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    child_fail(rfd, kExec);
  }

  ::setpgid(pid, pid);  // also here, so a signal sent at once finds the group
  // The child's end must be the only writer left; otherwise the read below would never see end of
  // file.
  report_w.reset();
  Child child;
  child.pid = pid;
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    // A successful exec closes the pipe through its close-on-exec flag and read returns 0. Two
    // integers arrive if a step failed.
    n = ::read(report_r.get(), msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    throw LabError("cannot start " + spec.argv[0] + ": " + step_name(msg[0]) + ": " +
                   std::strerror(msg[1]));
  }
  // The child hasn't been reaped yet, so its pid still belongs to it even if it has already ended.
  child.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!child.pidfd) throw LabError("pidfd_open: " + std::string(std::strerror(errno)));
  return child;
}

// Builds the environment from scratch instead of inheriting the test's, letting only the
// sanitizers' options through. An entry in `extra` replaces a default of the same name, and a
// later duplicate wins over an earlier one.
std::vector<std::string> make_env(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> vars = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"LC_ALL", "C"},
      {"HOME", "/"},
  };
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(k)) vars.emplace_back(k, v);
  }
  for (const auto& [k, v] : extra) {
    bool replaced = false;
    for (auto& var : vars) {
      if (var.first == k) {
        var.second = v;
        replaced = true;
      }
    }
    if (!replaced) vars.emplace_back(k, v);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

Fd open_netns(const std::string& name) {
  std::string path = "/run/netns/" + name;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw LabError("open " + path + ": " + std::strerror(errno));
  return fd;
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Runs a command to its end and returns its standard output; any status but 0 throws with the
// command and its standard error. A bare program name is looked up along this process's own PATH,
// not the one passed to the child.
std::string host_cmd(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw LabError("pipe2: " + std::string(std::strerror(errno)));
  Fd out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]);
  SpawnSpec spec;
  spec.argv = argv;
  spec.env = make_env({});
  spec.stdout_fd = out_w.get();
  spec.stderr_fd = err_w.get();
  Child child = spawn(spec);
  // Both write ends must be closed here, or the loop below would wait forever for end of file.
  out_w.reset();
  err_w.reset();

  std::string so, se;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  int open_streams = 2;
  char buf[4096];
  // Both streams are read side by side, since a child blocked on one full pipe would never finish
  // the other.
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? so : se).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int st = 0;
  while (::waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (decode_status(st) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    throw LabError("`" + cmd + "` failed with status " + std::to_string(decode_status(st)) + ": " + se);
  }
  return so;
}

// Creates a world-readable file, so that a child running as another user can open it, and returns
// its path. The caller has to delete it.
std::string temp_file(const std::string& prefix, const std::string& content) {
  std::string path = "/tmp/" + prefix + "XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) throw LabError("mkstemp: " + std::string(std::strerror(errno)));
  Fd guard(fd);
  ::fchmod(fd, 0644);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw LabError("write " + path + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return path;
}

// A file that can't be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace trelvix::lab::detail
