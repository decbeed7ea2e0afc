// trelvix installed for ordinary users: a copy with the file capability
// cap_net_raw+ep, or set-uid root, run by uid 65534 in private namespaces.
// Once its sockets are open it holds no privilege at all, whatever the
// command; and it refuses such a user the options that flood or spoof,
// before sending anything, while root keeps every option.
#include <dirent.h>
#include <linux/capability.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks.hpp"
#include "lab.hpp"

namespace {

using namespace trelvix::lab;
using namespace std::chrono_literals;
using trelvix::e2e::ended_with;

const char* copy_name(CopyPrivilege copy) {
  switch (copy) {
    case CopyPrivilege::None: return "root";
    case CopyPrivilege::NetRaw: return "cap_net_raw+ep copy";
    case CopyPrivilege::SetUidRoot: return "set-uid root copy";
  }
  return "?";
}

// The credentials of every thread of `pid`, one line each: the Uid, Gid,
// CapInh, CapPrm, CapEff and NoNewPrivs fields of its status, tab-joined.
std::vector<std::string> thread_credentials(int pid) {
  std::vector<std::string> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/status");
    std::string fields;
    for (std::string line; std::getline(in, line);) {
      for (const char* key : {"Uid:", "Gid:", "CapInh:", "CapPrm:", "CapEff:", "NoNewPrivs:"}) {
        if (line.starts_with(key)) fields += (fields.empty() ? "" : "\t") + line;
      }
    }
    out.push_back(fields);
  }
  ::closedir(dir);
  return out;
}

std::string expected_credentials(int id) {
  const std::string i = std::to_string(id);
  return "Uid:\t" + i + "\t" + i + "\t" + i + "\t" + i + "\tGid:\t" + i + "\t" + i + "\t" + i + "\t" + i +
         "\tCapInh:\t0000000000000000\tCapPrm:\t0000000000000000\tCapEff:\t0000000000000000\tNoNewPrivs:\t1";
}

// The descriptors `pid` holds above standard error.
std::vector<int> open_descriptors(int pid) {
  std::vector<int> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (const int fd = std::atoi(e->d_name); fd > 2) out.push_back(fd);
  }
  ::closedir(d);
  return out;
}

// What another process of uid/gid `id` holding no capability (root's
// included) gets when it reaches for `pid`: the number of its descriptors
// `fds` that pidfd_getfd hands over, plus one if it may attach with ptrace.
// 0 is a process out of reach; -1 a failed try.
int taken_by_user(int pid, int id, const std::vector<int>& fds) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(100);
    if (::syscall(SYS_capset, &header, none) != 0) ::_exit(100);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) ::_exit(101);
    int taken = 0;
    for (const int fd : fds) {
      if (::syscall(SYS_pidfd_getfd, pidfd, fd, 0) >= 0) ++taken;
    }
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0) ++taken;
    ::_exit(taken);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) >= 100) return -1;
  return WEXITSTATUS(status);
}

RunOptions as(CopyPrivilege copy, std::vector<std::string> args) {
  RunOptions o;
  o.argv = {trelvix_bin()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.unprivileged = copy != CopyPrivilege::None;
  o.copy_privilege = copy;
  return o;
}

struct Command {
  std::vector<std::string> args;
  std::string running_text; // printed once the probe runs (empty: its first write)
  bool interrupt;           // an unbounded run, ended by SIGINT after the look
};

// Every command, from every kind of installed copy and as root: while it
// runs, each of its threads holds no capability, cannot gain any, and (for
// the copies) is the real user through and through. The replies it got
// show that the copy did hold CAP_NET_RAW when it opened its sockets
// (ICMP datagram sockets are closed to every group here).
TEST(PrivilegesE2e, DroppedOnceTheSocketsAreOpen) {
  PeerLink link(PeerLinkOptions{.ipv6 = true});
  PeerOptions po = link.peer_options();
  po.hops = {"198.18.0.1", "198.18.0.2", "198.18.0.3"};
  po.silent_hops = {2}; // keeps tracepath waiting there
  po.ts.delay_ms = 300; // keeps clockdiff running
  po.lifetime_s = 120;
  Peer peer(link.far, po);
  link.host.allow_ping_sockets(false);

  const Command commands[] = {
      {{"ping", "192.0.2.2"}, "bytes from 192.0.2.2", true},
      // The metrics server's threads, started after the drop, hold nothing
      // either.
      {{"ping", "--metrics-listen", "192.0.2.1:9100", "--json-stream", "192.0.2.2"}, "\"type\":\"received\"", true},
      {{"arping", "-I", PeerLink::kHostIf, "192.0.2.2"}, "Unicast reply from 192.0.2.2", true},
      {{"arping", "-I", PeerLink::kHostIf, PeerLink::kPeerIp6}, "Unicast reply from 2001:db8::2", true},
      {{"tracepath", "-n", "198.18.0.9"}, "198.18.0.1", true},
      // clockdiff prints only at its end, its socket still open: caught in
      // that first write.
      {{"clockdiff", "-c", "3", "192.0.2.2"}, "", false},
  };
  for (const CopyPrivilege copy : {CopyPrivilege::NetRaw, CopyPrivilege::SetUidRoot, CopyPrivilege::None}) {
    for (const Command& c : commands) {
      SCOPED_TRACE(std::string(copy_name(copy)) + ": " + c.args[0]);
      RunOptions o = as(copy, c.args);
      o.time_limit = 20s;
      std::vector<std::string> seen;
      std::size_t sockets = 0;
      int taken = -1;
      const auto inspect = [&](int pid) {
        seen = thread_credentials(pid);
        // Its user, from another process without capabilities, must not get
        // hold of its sockets (root's run included: uid 0 is no privilege).
        const auto fds = open_descriptors(pid);
        sockets = fds.size();
        taken = taken_by_user(pid, copy == CopyPrivilege::None ? 0 : 65534, fds);
      };
      if (c.running_text.empty()) {
        o.inspect_at_first_write = inspect;
      } else {
        o.inspect_on_stdout = c.running_text;
        o.inspect = inspect;
      }
      if (c.interrupt) o.sigint_on_stdout = c.running_text;
      const RunResult r = run(link.host, o);
      EXPECT_TRUE(ended_with(r, 0));
      ASSERT_FALSE(seen.empty()) << "never inspected\n" << r.describe();
      const std::string expected = expected_credentials(copy == CopyPrivilege::None ? 0 : 65534);
      for (const auto& thread : seen) EXPECT_EQ(thread, expected);
      EXPECT_GT(sockets, 0u);
      EXPECT_EQ(taken, 0) << "descriptors or ptrace taken by the same user";
    }
  }
}

// Every way a run ends before its sockets are open, or without any (help, a
// usage error, a refusal, an interface that does not exist): whatever it
// writes first, it writes without privileges.
TEST(PrivilegesE2e, NothingIsSaidWhilePrivileged) {
  PeerLink link;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"ping", "--help"}, 0},
      {{"ping", "--no-such-option", "192.0.2.2"}, 2},
      {{"ping", "-i", "0.1", "192.0.2.2"}, 2},
      {{"arping", "-I", "nosuchif0", "-c", "1", "192.0.2.2"}, 1},
  };
  for (const CopyPrivilege copy : {CopyPrivilege::NetRaw, CopyPrivilege::SetUidRoot}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(copy_name(copy)) + ": " + c.args[0] + " " + c.args[1]);
      RunOptions o = as(copy, c.args);
      o.time_limit = 20s;
      std::vector<std::string> seen;
      o.inspect_at_first_write = [&seen](int pid) { seen = thread_credentials(pid); };
      const RunResult r = run(link.host, o);
      EXPECT_TRUE(ended_with(r, c.status));
      ASSERT_FALSE(seen.empty()) << "never caught writing\n" << r.describe();
      for (const auto& thread : seen) EXPECT_EQ(thread, expected_credentials(65534));
    }
  }
}

// The diagnostics log describes datagrams, other users' too: an ordinary
// user of an installed copy gets warnings at most, root what it asks for.
TEST(PrivilegesE2e, RestrictedLogStopsAtWarnings) {
  PeerLink link;
  Peer peer(link.far, link.peer_options());
  const std::string debug_line = "Sending timestamp request seq=0";
  for (const CopyPrivilege copy : {CopyPrivilege::None, CopyPrivilege::NetRaw}) {
    SCOPED_TRACE(copy_name(copy));
    RunOptions o = as(copy, {"clockdiff", "-c", "1", "192.0.2.2"});
    o.env = {{"TRELVIX_LOG", "debug"}};
    const RunResult r = run(link.host, o);
    EXPECT_TRUE(ended_with(r, 0));
    EXPECT_EQ(r.out.find(debug_line) != std::string::npos, copy == CopyPrivilege::None) << r.describe();
  }
}

// A zero reply timeout races the reply on a fast machine: either outcome is
// fine as long as the option was accepted and the request sent.
constexpr int kAnyRun = -1;

struct OptionCase {
  const char* what;
  CopyPrivilege copy; // None: the build itself, run by root
  std::vector<std::string> args;
  int status; // kAnyRun: not refused; the outcome depends on timing
  std::string err;
  long requests; // the echo (ping), ARP or neighbour solicitation (arping) requests the peer saw
};

// Intervals below 0.2 s, ping's zero timeout and an ARP source that is not
// the interface's are refused to an ordinary user of an installed copy
// (status 2, nothing sent); 0.0.0.0 (::) and the interface's own address
// stay allowed. Root keeps every option.
TEST(PrivilegesE2e, FloodAndSpoofOptionsAreRootsOnly) {
  const std::string reserved = " are for root and users holding CAP_NET_RAW\n";
  const OptionCase cases[] = {
      {"ping interval 0.1", CopyPrivilege::NetRaw, {"ping", "-c", "1", "-i", "0.1", "192.0.2.2"}, 2,
       "ping: --interval 0.1: intervals below 0.2 s" + reserved, 0},
      {"ping timeout 0", CopyPrivilege::SetUidRoot, {"ping", "-c", "1", "-W", "0", "192.0.2.2"}, 2,
       "ping: --timeout 0: a zero timeout is for root and users holding CAP_NET_RAW\n", 0},
      {"arping interval 0", CopyPrivilege::NetRaw, {"arping", "-I", "veth0", "-c", "1", "-i", "0", "192.0.2.2"}, 2,
       "arping: --interval 0: intervals below 0.2 s" + reserved, 0},
      {"arping foreign source", CopyPrivilege::SetUidRoot,
       {"arping", "-I", "veth0", "-c", "1", "-s", "192.0.2.254", "192.0.2.2"}, 2,
       "arping: --source 192.0.2.254: not an address of veth0; another source is for root and users holding "
       "CAP_NET_RAW\n",
       0},
      {"ping interval 0.2", CopyPrivilege::SetUidRoot, {"ping", "-c", "2", "-i", "0.2", "192.0.2.2"}, 0, "", 2},
      {"arping own source", CopyPrivilege::NetRaw,
       {"arping", "-I", "veth0", "-c", "1", "-s", "192.0.2.1", "192.0.2.2"}, 0, "", 1},
      {"arping unspecified source", CopyPrivilege::SetUidRoot,
       {"arping", "-I", "veth0", "-c", "1", "-s", "0.0.0.0", "192.0.2.2"}, 0, "", 1},
      {"root: ping interval 0.01", CopyPrivilege::None, {"ping", "-c", "3", "-i", "0.01", "192.0.2.2"}, 0, "", 3},
      {"root: ping timeout 0", CopyPrivilege::None, {"ping", "-c", "1", "-W", "0", "192.0.2.2"}, kAnyRun, "", 1},
      {"root: arping interval 0", CopyPrivilege::None,
       {"arping", "-I", "veth0", "-c", "3", "-i", "0", "-w", "0.2", "192.0.2.2"}, 0, "", 3},
      {"root: arping foreign source", CopyPrivilege::None,
       {"arping", "-I", "veth0", "-c", "1", "-s", "192.0.2.254", "192.0.2.2"}, 0, "", 1},
      // Over IPv6 alike: the interface's addresses and :: only.
      {"arping foreign IPv6 source", CopyPrivilege::SetUidRoot,
       {"arping", "-I", "veth0", "-c", "1", "-s", "2001:db8::99", "2001:db8::2"}, 2,
       "arping: --source 2001:db8::99: not an address of veth0; another source is for root and users holding "
       "CAP_NET_RAW\n",
       0},
      {"arping IPv6 interval 0.1", CopyPrivilege::NetRaw, {"arping", "-I", "veth0", "-c", "1", "-i", "0.1", "2001:db8::2"},
       2, "arping: --interval 0.1: intervals below 0.2 s" + reserved, 0},
      {"arping own IPv6 source", CopyPrivilege::NetRaw,
       {"arping", "-I", "veth0", "-c", "1", "-s", "2001:db8::1", "2001:db8::2"}, 0, "", 1},
      {"arping unspecified IPv6 source", CopyPrivilege::SetUidRoot,
       {"arping", "-I", "veth0", "-c", "1", "-s", "::", "2001:db8::2"}, 0, "", 1},
  };
  PeerLink link(PeerLinkOptions{.ipv6 = true});
  link.host.allow_ping_sockets(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(link.far, link.peer_options());
    RunOptions o = as(c.copy, c.args);
    o.time_limit = 20s;
    const RunResult r = run(link.host, o);
    EXPECT_FALSE(r.timed_out) << r.describe();
    if (c.status == kAnyRun) {
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.describe();
    } else {
      EXPECT_EQ(r.status, c.status) << r.describe();
    }
    EXPECT_EQ(r.err, c.err) << r.describe();
    if (c.status == 2) {
      EXPECT_EQ(r.out, "") << r.describe();
    }
    // The kernel's own ARP for ping's next hop counts as an ARP request.
    const PeerStats seen = peer.stop();
    const bool ipv6 = c.args.back().find(':') != std::string::npos;
    EXPECT_EQ(c.args[0] == "ping" ? seen.echo_requests : ipv6 ? seen.ndp_solicitations : seen.arp_requests, c.requests)
        << peer.log();
  }
}

} // namespace
