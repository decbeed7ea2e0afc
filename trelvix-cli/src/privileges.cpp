#include "privileges.hpp"

#include <dirent.h>
#include <sys/auxv.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace trelvix::cli {

namespace {

std::unexpected<core::Error> failure(const std::string& what) {
  return std::unexpected(core::Error::privileges_not_dropped(what));
}

std::unexpected<core::Error> os_failure(const char* call, int err) {
  return failure(fmt::format("{}: {}", call, core::os_error_text(err)));
}

// Threads of this process, or nothing when /proc cannot tell.
std::optional<int> thread_count() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return std::nullopt;
  int n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// Whether this thread's capability sets are all empty.
bool capabilities_empty() {
  cap_t now = cap_get_proc();
  cap_t none = cap_init();
  const bool empty = now != nullptr && none != nullptr && cap_compare(now, none) == 0;
  cap_free(now);
  cap_free(none);
  return empty;
}

} // namespace

bool privileges_gained_at_exec() { return ::getauxval(AT_SECURE) != 0; }

// ThreadSanitizer runs a helper thread of its own, which never runs our
// code; only test builds have it.
#if defined(__SANITIZE_THREAD__)
constexpr int kOwnThreads = 2;
#else
constexpr int kOwnThreads = 1;
#endif

namespace {
// Set once a drop held: a later call (an error path that cannot tell
// whether the run got that far) has nothing left to give up.
bool g_dropped = false;
} // namespace

std::expected<void, core::Error> drop_privileges() {
  if (g_dropped) return {};
  if (const auto threads = thread_count(); threads && *threads > kOwnThreads)
    return failure("other threads are running, and only this one would drop");

  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0) return os_failure("getresuid", errno);
  if (::getresgid(&rgid, &egid, &sgid) != 0) return os_failure("getresgid", errno);
  // The group first: after the user id changes, a set-uid root could no
  // longer change it.
  if ((egid != rgid || sgid != rgid) && ::setresgid(rgid, rgid, rgid) != 0) return os_failure("setresgid", errno);
  if ((euid != ruid || suid != ruid) && ::setresuid(ruid, ruid, ruid) != 0) return os_failure("setresuid", errno);

  cap_t none = cap_init();
  if (none == nullptr) return os_failure("cap_init", errno);
  const int set = cap_set_proc(none);
  const int set_errno = errno;
  cap_free(none);
  if (set != 0) return os_failure("cap_set_proc", set_errno);

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return os_failure("prctl(PR_SET_NO_NEW_PRIVS)", errno);
  // Without its capabilities nothing protects the process from its user
  // any more, and a file-capability exec leaves it dumpable: another process
  // of that user could take the open sockets (pidfd_getfd) or attach to it.
  // Last, since a later change of ids would reset the flag.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return os_failure("prctl(PR_SET_DUMPABLE)", errno);

  // What the kernel now holds, not what the calls claimed.
  uid_t r = 0, e = 0, s = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || e != ruid || s != ruid || eg != rgid ||
      sg != rgid)
    return failure("the user or group ids did not change");
  if (!capabilities_empty()) return failure("capabilities remain");
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return failure("no-new-privileges is not set");
  if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return failure("the process is still dumpable");
  g_dropped = true;
  return {};
}

} // namespace trelvix::cli
