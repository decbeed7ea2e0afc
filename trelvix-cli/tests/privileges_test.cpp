// The privilege drop, run in forked children of this root test process (a
// drop cannot be undone, and the other tests need root). A child reports
// back through its exit status and a pipe.
#include "privileges.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace trelvix::cli {
namespace {

// Runs `body` in a forked child; returns what it wrote to its pipe, or a
// description of how it died.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body();
    const ssize_t n = ::write(fds[1], text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + out;
  return out;
}

// The lines of /proc/self/status that the drop changes.
std::string status_fields() {
  std::ifstream in("/proc/self/status");
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (const char* key : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:", "NoNewPrivs:"}) {
      if (line.starts_with(key)) out += line + "\n";
    }
  }
  return out;
}

TEST(DropPrivileges, RootKeepsItsUidAndLosesEveryCapability) {
  const std::string got = in_child([] {
    auto dropped = drop_privileges();
    if (!dropped) return "drop failed: " + dropped.error().display();
    std::ostringstream ids;
    ids << "uid " << ::getuid() << " " << ::geteuid() << "\n";
    return ids.str() + status_fields();
  });
  EXPECT_EQ(got,
            "uid 0 0\n"
            "CapInh:\t0000000000000000\n"
            "CapPrm:\t0000000000000000\n"
            "CapEff:\t0000000000000000\n"
            "CapAmb:\t0000000000000000\n"
            "NoNewPrivs:\t1\n");
}

// Capabilities are per thread: with a second thread running, dropping on
// this one would leave that one privileged, so the drop refuses.
TEST(DropPrivileges, RefusesWhileAnotherThreadRuns) {
  const std::string got = in_child([] {
    int wake[2];
    if (::pipe(wake) != 0) return std::string("pipe failed");
    std::thread other([fd = wake[0]] {
      char c;
      (void)::read(fd, &c, 1);
    });
    auto dropped = drop_privileges();
    (void)::write(wake[1], "x", 1);
    other.join();
    return dropped ? std::string("dropped") : dropped.error().display() + "\n" + status_fields();
  });
  EXPECT_TRUE(got.starts_with("Cannot drop privileges: other threads are running, and only this one would drop\n"))
      << got;
  EXPECT_NE(got.find("NoNewPrivs:\t0\n"), std::string::npos) << got; // nothing was half done
  EXPECT_EQ(got.find("CapEff:\t0000000000000000\n"), std::string::npos) << got;
}

} // namespace
} // namespace trelvix::cli
