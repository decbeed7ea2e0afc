// The real reverse lookup, answered only by a hosts file: a child process
// enters private mount and network namespaces, bind-mounts its own
// /etc/hosts and /etc/nsswitch.conf ("hosts: files"), and reports what it
// got through a pipe. Nothing reaches the machine's resolver or network.
#include "trelvix/output/ping_text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace trelvix::output {
namespace {

namespace ev = core::event;

constexpr int skip_status = 77;

class HostsFileLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trelvix-hosts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/hosts") << "192.0.2.10 named.example alias.example\n"
                                      "2001:db8::10 six.example\n"
                                      "192.0.2.12 evil\x1b[2Jname\n";
    std::ofstream(dir_ + "/nsswitch.conf") << "hosts: files\n";
  }
  void TearDown() override {
    if (dir_.empty()) return;
    ::unlink((dir_ + "/hosts").c_str());
    ::unlink((dir_ + "/nsswitch.conf").c_str());
    ::rmdir(dir_.c_str());
  }

  // Runs `body` in the child with the hosts file in place; returns the
  // strings it wrote, or nothing when namespaces are not available.
  std::optional<std::vector<std::string>> in_namespace(const std::function<std::vector<std::string>()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(skip_status);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(1);
      if (::mount((dir_ + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) ::_exit(1);
      if (::mount((dir_ + "/nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(1);
      }
      for (const auto& s : body()) {
        if (::write(fds[1], s.data(), s.size()) < 0 || ::write(fds[1], "", 1) < 0) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string all;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == skip_status) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        out.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

  std::string dir_;
};

std::string shown(const std::optional<std::string>& name) { return name ? "name:" + *name : "none"; }

TEST_F(HostsFileLookup, RegisteredNamesOnlyAndEscapedOnTheLine) {
  const auto got = in_namespace([] {
    PingTextFormatter f({.target = "named.example", .resolve_names = true}); // the system lookup
    const auto line = [&f](const char* from) {
      return f.format_event(ev::Received{1, 1500, 64, 64, asio::ip::make_address(from)}).value_or("<none>");
    };
    return std::vector<std::string>{
        shown(system_reverse_lookup(asio::ip::make_address("192.0.2.10"))),
        shown(system_reverse_lookup(asio::ip::make_address("192.0.2.11"))),
        shown(system_reverse_lookup(asio::ip::make_address("2001:db8::10"))),
        line("192.0.2.10"),
        line("192.0.2.11"),
        line("192.0.2.12"),
    };
  });
  if (!got) GTEST_SKIP() << "needs root for private namespaces";
  const std::vector<std::string> want{
      "name:named.example",
      "none", // NI_NAMEREQD: no numeric fallback from the resolver
      "name:six.example",
      "64 bytes from named.example (192.0.2.10): icmp_seq=1 ttl=64 time=1.500 ms",
      "64 bytes from 192.0.2.11: icmp_seq=1 ttl=64 time=1.500 ms",
      "64 bytes from evil\\x1b[2Jname (192.0.2.12): icmp_seq=1 ttl=64 time=1.500 ms",
  };
  EXPECT_EQ(*got, want);
}

} // namespace
} // namespace trelvix::output
