// Self-tests of the lab's namespaces, links, cleanup and command runner.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "lab.hpp"
#include "selftest_util.hpp"

using namespace trelvix::lab;
using namespace trelvix::lab::selftest;
using namespace std::chrono_literals;

namespace {

// Looks for the entry that "ip netns" keeps under /run/netns for each named namespace, so it sees
// what the host's own command would list. A failing stat, whatever the cause, counts as absent.
bool netns_exists(const std::string& name) {
  struct stat st {};
  return ::stat(("/run/netns/" + name).c_str(), &st) == 0;
}

// Helper mode for the crash test: when started with TVX_LAB_HOLD set, this
// executable creates a namespace, prints its name and waits to be killed.
const int hold_mode = [] {
  // This initialiser runs before main, so a process started with the variable set never gets as
  // far as the tests. Only the variable's presence counts, not its value; in an ordinary run it is
  // unset and the lambda returns at once.
  if (!std::getenv("TVX_LAB_HOLD")) return 0;
  Netns ns("orphan");
  std::printf("%s\n", ns.name().c_str());
  // stdout is a pipe when the reaper test starts this process, hence fully buffered. Without the
  // flush the name would sit in the buffer while pause() blocks, and the parent would wait in
  // vain.
  std::fflush(stdout);
  ::pause();
  // Reached only if a handled signal ends pause(). _Exit runs no destructors, so even then ns does
  // not remove its namespace from inside this process.
  std::_Exit(0);
}();

// Polls every 20 ms, for effects that another process brings about and that give no signal when
// they are done.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so that a condition which came true during the final sleep
  // still counts, and a limit of zero still tests once.
  return done();
}

// The entry under /run/netns is a mount of the namespace's own file, so its inode number
// identifies the namespace. A process inside gets the same number from /proc/self/ns/net, which
// lets the two be compared as text.
std::string net_inode_of(const Netns& ns) {
  struct stat st {};
  ::stat(("/run/netns/" + ns.name()).c_str(), &st);
  return std::to_string(st.st_ino);
}

}  // namespace

TEST(LabNetns, CreatesNamedNamespaceWithLoopbackAndRemovesIt) {
  // Declared outside the block because the last check needs the name after ns has been destroyed.
  std::string name;
  {
    Netns ns("alpha");
    name = ns.name();
    EXPECT_TRUE(name.starts_with("tvx-" + std::to_string(::getpid()) + "-")) << name;
    EXPECT_TRUE(name.ends_with("-alpha")) << name;
    EXPECT_TRUE(netns_exists(name));
    // The flags of an active loopback read <LOOPBACK,UP,LOWER_UP>. Searching with the comma keeps
    // LOWER_UP from matching by itself.
    EXPECT_NE(ns.sh("ip -o link show lo").find(",UP"), std::string::npos);
    // Commands really run inside it.
    EXPECT_EQ(ns.sh("stat -L -c %i /proc/self/ns/net"), net_inode_of(ns) + "\n");
    auto own = own_namespaces();
    EXPECT_NE(std::find(own.begin(), own.end(), name), own.end());
  }
  EXPECT_FALSE(netns_exists(name));
}

TEST(LabNetns, NamesAreUniqueAndMovesKeepTheNamespace) {
  // The same label twice in one process: the label and the pid cannot tell the two apart, so
  // another part of the name has to.
  Netns a("x"), b("x");
  EXPECT_NE(a.name(), b.name());
  const std::string name = a.name();
  // The existence check below would fail if moving from a removed the namespace, or if both
  // objects went on owning it.
  Netns moved(std::move(a));
  EXPECT_EQ(moved.name(), name);
  EXPECT_TRUE(netns_exists(name));
  b = std::move(moved);  // b's own namespace goes, a's stays with b
  EXPECT_EQ(b.name(), name);
  EXPECT_TRUE(netns_exists(name));
}

TEST(LabNetns, ShThrowsWithCommandAndStderr) {
  Netns ns;
  // A plain EXPECT_THROW would not show the message. It has to carry the command, its stderr and
  // its exit status, since a failing set-up step is diagnosed from the exception alone.
  try {
    ns.sh("echo oops >&2; exit 4");
    FAIL() << "no exception";
  } catch (const LabError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("exit 4"), std::string::npos) << what;
    EXPECT_NE(what.find("oops"), std::string::npos) << what;
    EXPECT_NE(what.find("status 4"), std::string::npos) << what;
  }
}

TEST(LabNetns, SysctlsArePerNamespace) {
  Netns a, b;
  // Written in a only; b must still read 0 below, which shows that the write went to one namespace
  // and not to the host or to both.
  a.sysctl("net.ipv4.icmp_echo_ignore_all", "1");
  a.allow_ping_sockets(false);
  b.make_router();
  EXPECT_EQ(a.sysctl_get("net.ipv4.icmp_echo_ignore_all"), "1");
  EXPECT_EQ(b.sysctl_get("net.ipv4.icmp_echo_ignore_all"), "0");
  // A range whose lower end is above its upper end is empty, so no group may open ping sockets.
  // sysctl_get returns the value without the newline that cat prints in the check further down.
  EXPECT_EQ(a.sysctl_get("net.ipv4.ping_group_range"), "1\t0");
  EXPECT_EQ(b.sysctl_get("net.ipv4.ip_forward"), "1");
  EXPECT_EQ(b.sysctl_get("net.ipv4.icmp_ratelimit"), "0");
  EXPECT_EQ(a.sysctl_get("net.ipv4.ip_forward"), "0");
  // The value seen by commands inside agrees with the one written.
  EXPECT_EQ(a.sh("cat /proc/sys/net/ipv4/icmp_echo_ignore_all"), "1\n");
  // An unknown key must throw; a set-up that silently missed its setting would make later tests
  // pass or fail for the wrong reason.
  EXPECT_THROW(a.sysctl("net.ipv4.no_such_knob", "1"), LabError);
}

TEST(LabCleanup, DestructorKillsProcessesLeftInside) {
  long pid = 0;
  {
    Netns ns;
    // setsid: out of the run's process group, which run() kills on exit.
    std::string out = ns.sh("setsid sleep 1000 >/dev/null 2>&1 </dev/null & echo $!");
    // The shell's $! is also the pid of sleep: a background job of a non-interactive shell leads
    // no process group, so setsid need not fork and becomes sleep by exec. The redirections keep
    // sleep from holding the captured streams open. stol stops at the newline after the number.
    pid = std::stol(out);
    // Signal 0 only asks whether the process exists. Without this check a sleep that never started
    // would pass for one that was killed.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  }
  // A killed process stays a zombie until its parent reaps it, so both states count as gone: no
  // stat file, which reads as an empty string, or a line such as "1234 (sleep) Z 1 ...".
  auto gone = [pid] {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(st)), {});
    return s.empty() || s.find(") Z") != std::string::npos;
  };
  EXPECT_TRUE(wait_until(gone, 10s)) << "pid " << pid << " survived its namespace";
}

TEST(LabCleanup, SweepRemovesNamespacesOfDeadOrReplacedProcesses) {
  Netns live("live");
  // Forking a child that ends at once, and then reaping it, yields a pid that really was in use
  // and now has no process behind it. _Exit keeps the child from running the parent's exit
  // handlers or the destructor of live.
  pid_t dead = ::fork();
  if (dead == 0) std::_Exit(0);
  ::waitpid(dead, nullptr, 0);
  // Each name tests one decision. of_dead can be recognised by its pid alone; of_reused names a
  // running pid, so the field after the pid has to give it away; foreign starts with the letters
  // "tvx" too, so the sweep must match the dash as well.
  const std::string of_dead = "tvx-" + std::to_string(dead) + "-1-0-leftover";
  const std::string of_reused = "tvx-1-999999999999-0-leftover";  // pid 1 lives, but started otherwise
  const std::string foreign = "tvxnot-" + std::to_string(dead);   // not the lab's
  // Created with plain host commands, so no Netns object owns these and no destructor removes
  // them. That is why foreign, which the sweep must spare, is deleted by hand at the end.
  for (const auto& n : {of_dead, of_reused, foreign}) detail::host_cmd({"ip", "netns", "add", n});

  // Another test process may sweep them first: only the outcome counts.
  sweep_leftover_namespaces();
  EXPECT_FALSE(netns_exists(of_dead));
  EXPECT_FALSE(netns_exists(of_reused));
  EXPECT_TRUE(netns_exists(foreign));
  EXPECT_TRUE(netns_exists(live.name()));
  detail::host_cmd({"ip", "netns", "del", foreign});
}

TEST(LabCleanup, ReaperRemovesNamespacesOfAKilledProcess) {
  // Close-on-exec keeps these two descriptors out of programs started from here; the child gets
  // the write end only because the spec names it as its stdout.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Fd out_r(out[0]), out_w(out[1]);
  detail::SpawnSpec spec;
  spec.argv = {"/proc/self/exe"};
  spec.env = detail::make_env({{"TVX_LAB_HOLD", "1"}});
  spec.stdout_fd = out_w.get();
  // The exe link is read by the child after exec: resolve it here.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink adds no terminator, so the path is taken by its length n.
  ASSERT_GT(n, 0);
  spec.argv[0].assign(self, static_cast<size_t>(n));
  detail::Child holder = detail::spawn(spec);
  // With the parent's copy closed, the child holds the write end. If it dies before printing, the
  // pipe reports end of file instead of staying silent until the time limit.
  out_w.reset();

  std::string name;
  ASSERT_TRUE(wait_readable(out_r.get(), Clock::now() + 20s));
  char buf[256];
  ssize_t got = ::read(out_r.get(), buf, sizeof buf);
  ASSERT_GT(got, 0);
  name.assign(buf, static_cast<size_t>(got));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  // The name must exist before the kill, or its absence afterwards would prove nothing. SIGKILL
  // gives the holder no chance to run a destructor, so the removal has to come from outside it,
  // some time later; hence the polling.
  ASSERT_TRUE(netns_exists(name)) << name;

  ::kill(holder.pid, SIGKILL);
  ::waitpid(holder.pid, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return !netns_exists(name); }, 10s)) << name << " outlived its creator";
}

TEST(LabLinks, VethCarriesTrafficWithItsMtuAndNoIpv6) {
  Netns a("a"), b("b");
  // The positional fields are namespace, interface, IPv4 address, MAC and bridge. Neither end asks
  // for IPv6 here, which is why both must report it disabled below.
  add_veth({&a, "va", "203.0.113.1/24", "02:00:00:00:aa:01", ""}, {&b, "vb", "203.0.113.2/24", "", ""}, 1280);
  EXPECT_NE(a.sh("ip -o link show va").find("mtu 1280"), std::string::npos);
  EXPECT_NE(b.sh("ip -o link show vb").find("mtu 1280"), std::string::npos);
  EXPECT_NE(a.sh("ip -o link show va").find("02:00:00:00:aa:01"), std::string::npos);
  EXPECT_EQ(a.sysctl_get("net.ipv6.conf.va.disable_ipv6"), "1");
  EXPECT_EQ(b.sysctl_get("net.ipv6.conf.vb.disable_ipv6"), "1");

  // A socket belongs to the namespace it was created in, so the test thread can use rx and tx side
  // by side although they live in different namespaces.
  Fd rx = socket_in(b, AF_INET, SOCK_DGRAM, 0);
  auto any = sockaddr_of(0, 40000);
  ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  Fd tx = socket_in(a, AF_INET, SOCK_DGRAM, 0);
  send_to(tx.get(), {'h', 'i'}, ip4("203.0.113.2"), 40000);
  ASSERT_TRUE(wait_readable(rx.get(), Clock::now() + 5s));
  char buf[8];
  EXPECT_EQ(::recv(rx.get(), buf, sizeof buf, 0), 2);

  // A datagram over the MTU with don't-fragment set is refused locally.
  int pmtu = IP_PMTUDISC_DO;
  ASSERT_EQ(::setsockopt(tx.get(), IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu), 0);
  // With 20 bytes of IP header and 8 of UDP this makes 1328 bytes, over the 1280 of the link.
  // Without don't-fragment the kernel would split the datagram and the send would succeed.
  std::vector<uint8_t> big(1300);
  auto to = sockaddr_of(ip4("203.0.113.2"), 40000);
  EXPECT_LT(::sendto(tx.get(), big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(errno, EMSGSIZE);
}

// IPv6 ends: global and link-local addresses work the moment add_veth
// returns (no duplicate address detection), neighbour discovery runs between
// the kernels, and the link MTU holds for IPv6 too.
TEST(LabLinks, Ipv6EndsAreUsableAtOnce) {
  Netns a("a"), b("b"), c("c");
  add_veth({.ns = &a, .ifname = "va", .cidr6 = "2001:db8:1::1/64"},
           {.ns = &b, .ifname = "vb", .mac = "02:00:00:00:bb:01", .cidr6 = "2001:db8:1::2/64"}, 1280);
  // A second link from a, to c. It has no configured address, so the loop below must find just the
  // automatic fe80:: address on both of its ends.
  add_veth({.ns = &a, .ifname = "wa", .ipv6 = true}, {.ns = &c, .ifname = "wc", .ipv6 = true});  // link-local only
  for (auto [ns, ifname] : {std::pair{&a, "va"}, {&b, "vb"}, {&a, "wa"}, {&c, "wc"}}) {
    SCOPED_TRACE(ifname);
    const std::string conf = std::string("net.ipv6.conf.") + ifname + ".";
    EXPECT_EQ(ns->sysctl_get(conf + "accept_dad"), "0");
    // The kernel uses the larger of the "all" and the per-interface value, so both must be 0 for
    // duplicate address detection to be off. An address still under detection would be listed as
    // tentative and could not be used yet.
    EXPECT_EQ(ns->sysctl_get("net.ipv6.conf.all.accept_dad"), "0");
    EXPECT_EQ(ns->sysctl_get(conf + "accept_ra"), "0");
    EXPECT_EQ(ns->sysctl_get(conf + "router_solicitations"), "0");
    std::string addrs = ns->sh(std::string("ip -6 addr show dev ") + ifname);
    EXPECT_EQ(addrs.find("tentative"), std::string::npos) << addrs;
    EXPECT_NE(addrs.find("inet6 fe80::"), std::string::npos) << addrs;
  }
  EXPECT_EQ(c.sh("ip -6 -o addr show dev wc scope global"), "");

  Fd raw = icmp6_socket(a);
  struct Target {
    std::string addr;
    unsigned scope;
  };
  // A link-local address means nothing without an interface, so it comes with the index of the
  // sender's own end: va towards b, wa towards c. The global address is found by routing and takes
  // scope 0.
  const Target targets[] = {{"2001:db8:1::2", 0},
                            {ipv6_link_local(b, "vb"), ifindex_in(a, "va")},
                            {ipv6_link_local(c, "wc"), ifindex_in(a, "wa")}};
  for (const Target& t : targets) {
    SCOPED_TRACE(t.addr);
    send6_to(raw.get(), echo6_request(7, 1, {1, 2, 3}), t.addr, 0, t.scope);
    auto got = collect_icmp6(raw.get(), 1, 5s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type(), 129);
    EXPECT_EQ(got[0].src, t.addr);
  }
  // The entry comes from the echo exchange above. It must hold the MAC given to vb, which shows
  // that a real neighbour discovery took place.
  const std::string neigh = a.sh("ip -6 neigh show 2001:db8:1::2 dev va");
  EXPECT_NE(neigh.find("lladdr 02:00:00:00:bb:01"), std::string::npos) << neigh;

  // The 1280-byte MTU: a datagram that fills it leaves, one byte more is refused.
  EXPECT_EQ(a.sysctl_get("net.ipv6.conf.va.mtu"), "1280");
  Fd udp = socket_in(a, AF_INET6, SOCK_DGRAM, 0);
  int on = 1;
  ASSERT_EQ(::setsockopt(udp.get(), IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on), 0);
  auto to = sockaddr6_of("2001:db8:1::2", 9);
  // 40 bytes of IPv6 header and 8 of UDP leave 1232 bytes of payload at an MTU of 1280; the second
  // buffer has 1233. IPV6_DONTFRAG matters here, as the kernel would otherwise fragment the larger
  // one and report success.
  std::vector<uint8_t> fits(1280 - 48), over(1280 - 47);
  EXPECT_EQ(::sendto(udp.get(), fits.data(), fits.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(fits.size()));
  EXPECT_LT(::sendto(udp.get(), over.data(), over.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(errno, EMSGSIZE);

  // IPv6 cannot run below 1280: refused at set-up, not left half-working.
  EXPECT_THROW(add_veth({.ns = &a, .ifname = "xa", .ipv6 = true}, {.ns = &c, .ifname = "xc"}, 1200), LabError);
}

TEST(LabLinks, BridgeJoinsThreeNamespaces) {
  Netns sw("switch"), a("a"), c("c");
  add_bridge(sw, "br0", "", "2001:db8:5::2/64");
  // The switch's ends carry no address and only join br0. Both hosts can call their end eth0,
  // because interface names need to be unique only within a namespace.
  add_veth({&a, "eth0", "198.51.100.1/24", "", "", "2001:db8:5::1/64"}, {&sw, "pa", "", "", "br0"});
  add_veth({&c, "eth0", "198.51.100.3/24", "", "", "2001:db8:5::3/64"}, {&sw, "pc", "", "", "br0"});
  EXPECT_NE(sw.sh("ip -o link show pa").find("master br0"), std::string::npos);

  Fd rx = socket_in(c, AF_INET, SOCK_DGRAM, 0);
  auto any = sockaddr_of(0, 40001);
  ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  Fd tx = socket_in(a, AF_INET, SOCK_DGRAM, 0);
  send_to(tx.get(), {'x'}, ip4("198.51.100.3"), 40001);
  EXPECT_TRUE(wait_readable(rx.get(), Clock::now() + 5s));

  // IPv6 across the bridge, to the other port and to the bridge itself:
  // neighbour solicitations (multicast) reach every port.
  Fd raw = icmp6_socket(a);
  // The first address is c's, behind the other port; the second belongs to br0 itself, so the
  // switch's own kernel answers it.
  for (const char* to : {"2001:db8:5::3", "2001:db8:5::2"}) {
    send6_to(raw.get(), echo6_request(3, 1, {}), to);
    auto got = collect_icmp6(raw.get(), 1, 5s);
    ASSERT_EQ(got.size(), 1u) << to;
    EXPECT_EQ(got[0].src, to);
  }
}

TEST(LabLinks, ScopedNetnsRestoresTheThreadsNamespace) {
  Netns ns;
  // setns changes the calling thread alone, so the link of this thread is read rather than that of
  // the process. Its text holds the namespace's inode, so equal text means the same namespace.
  const std::string before = std::filesystem::read_symlink("/proc/thread-self/ns/net");
  {
    ScopedNetns in(ns);
    EXPECT_NE(std::filesystem::read_symlink("/proc/thread-self/ns/net").string(), before);
  }
  EXPECT_EQ(std::filesystem::read_symlink("/proc/thread-self/ns/net").string(), before);
}

// ---------------------------------------------------------------------------
// run()

struct RunCase {
  // Becomes the suffix of the test's name, so it must be unique and consist of letters, digits or
  // underscores.
  const char* name;
  RunOptions options;
  // The exit code, or 128 plus the signal number if a signal ended the command: 143 for SIGTERM,
  // 137 for SIGKILL.
  int status;
  bool timed_out;
  const char* out;  // expected stdout exactly, or nullptr
};

class LabRun : public testing::TestWithParam<RunCase> {};

TEST_P(LabRun, Behaves) {
  Netns ns;
  const RunCase& c = GetParam();
  RunResult r = run(ns, c.options);
  EXPECT_EQ(r.status, c.status) << r.describe();
  EXPECT_EQ(r.timed_out, c.timed_out) << r.describe();
  if (c.out) {
    EXPECT_EQ(r.out, c.out) << r.describe();
  }
}

std::vector<std::string> sh(const char* script) { return {"/bin/sh", "-c", script}; }

// The endless loops sleep only 20 ms at a time because a shell runs its trap after the current
// command has ended. In SecondSigint the first signal sets n to 1, prints int1 and goes on; the
// second makes it 2 and exits with 7. In StdinIsClosed cat must meet end of file at once and not
// run into its limit. HostsFile shows that giving hosts alone also yields an nsswitch.conf that
// uses files only. getent's status 2 means that the name was not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabRun,
    testing::Values(
        RunCase{"ExitCode", {.argv = sh("echo out; echo err >&2; exit 3")}, 3, false, "out\n"},
        RunCase{"KilledBySignal", {.argv = sh("kill -TERM $$")}, 128 + SIGTERM, false, ""},
        RunCase{"StdinIsClosed", {.argv = {"cat"}, .time_limit = 10s}, 0, false, ""},
        RunCase{"TimeLimitKills", {.argv = {"sleep", "30"}, .time_limit = 300ms}, 128 + SIGKILL, true, ""},
        RunCase{"SigintAfterDelay",
                {.argv = sh("trap 'echo got; exit 5' INT; echo up; while :; do sleep 0.02; done"),
                 .sigint_after = 300ms},
                5, false, "up\ngot\n"},
        RunCase{"SigintOnStdout",
                {.argv = sh("trap 'echo stopped; exit 6' INT; sleep 0.2; echo marker; while :; do sleep 0.02; done"),
                 .sigint_on_stdout = "marker"},
                6, false, "marker\nstopped\n"},
        RunCase{"SecondSigint",
                {.argv = sh("n=0; trap 'n=$((n+1)); echo int$n; [ $n = 2 ] && exit 7' INT; echo go; "
                            "while :; do sleep 0.02; done"),
                 .sigint_on_stdout = "go",
                 .second_sigint_after = 200ms},
                7, false, "go\nint1\nint2\n"},
        RunCase{"Unprivileged", {.argv = sh("id -u; id -g; id -G"), .unprivileged = true}, 0, false,
                "65534\n65534\n65534\n"},
        RunCase{"HostsFile",
                {.argv = sh("getent hosts far.example; getent hosts 192.0.2.2; cat /etc/nsswitch.conf"),
                 .hosts = "192.0.2.2 far.example\n"},
                0, false, "192.0.2.2       far.example\n192.0.2.2       far.example\nhosts: files\n"},
        RunCase{"ResolverFiles",
                {.argv = sh("cat /etc/nsswitch.conf /etc/resolv.conf"),
                 .nsswitch = "hosts: files dns\n",
                 .resolv_conf = "nameserver 192.0.2.53\n"},
                0, false, "hosts: files dns\nnameserver 192.0.2.53\n"},
        RunCase{"UnknownNamesFailWithHostsFile",
                {.argv = sh("getent hosts nowhere.invalid; echo $?"), .hosts = "192.0.2.2 far.example\n"}, 0, false,
                "2\n"},
        RunCase{"ExtraEnv",
                {.argv = sh("echo $TVX_EXTRA $LC_ALL"), .env = {{"TVX_EXTRA", "yes"}, {"LC_ALL", "POSIX"}}}, 0,
                false, "yes POSIX\n"}),
    [](const testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

TEST(LabRunStreams, BothStreamsAreCapturedWhole) {
  Netns ns;
  // Far more than a pipe holds, on both streams, stderr first: a runner that
  // reads one stream at a time deadlocks here.
  RunResult r = run(ns, sh("head -c 400000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"));
  // At most 200 characters of stderr go into the message, which would otherwise carry 400000
  // letters.
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 200);
  EXPECT_EQ(r.err, std::string(400000, 'e'));
  EXPECT_EQ(r.out, std::string(300000, 'o'));
}

// The command is caught sleeping in its first write, and none of the
// filler that held it there reaches the captured streams; a command that
// writes nothing is never inspected.
TEST(LabRunStreams, InspectedAtItsFirstWrite) {
  Netns ns;
  std::vector<std::string> seen;
  // The file begins with the number of the system call in which the process is blocked. For a
  // process that is running it holds a word instead, and the value stored then does not match
  // SYS_write.
  const auto syscall_of = [&seen](int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    in >> nr;
    seen.push_back(std::to_string(nr));
  };
  RunOptions o{.argv = sh("echo first; echo second >&2")};
  o.inspect_at_first_write = syscall_of;
  RunResult r = run(ns, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "first\n");
  EXPECT_EQ(r.err, "second\n");
  // One entry although the command writes twice, once to each stream: the hook is called for the
  // first write only.
  EXPECT_EQ(seen, std::vector<std::string>{std::to_string(SYS_write)});

  seen.clear();
  o.argv = {"true"};
  r = run(ns, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(seen.empty());
}

// A build under /root (mode 0700) is out of reach of uid 65534: the run
// executes a private copy instead.
TEST(LabRunStreams, UnprivilegedRunOfAProgramInAClosedDirectory) {
  Netns ns;
  // mkdtemp replaces the X's in place, so it needs the string's writable buffer, and dir holds the
  // real path afterwards.
  std::string dir = "/tmp/tvx-closed-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string program = dir + "/id";
  detail::host_cmd({"cp", "/usr/bin/id", program});
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  RunResult r = run(ns, {.argv = {program, "-u"}, .unprivileged = true});
  detail::host_cmd({"rm", "-rf", dir});
  EXPECT_EQ(r.status, 0) << r.describe();
  // Proves two things at once: the program could be started in spite of the closed directory, and
  // it ran as uid 65534.
  EXPECT_EQ(r.out, "65534\n");
}

TEST(LabRunStreams, HostsFileStaysPrivateAndMissingProgramThrows) {
  Netns ns;
  ::setenv("TVX_LEAK", "leaked", 1);
  // TVX_LEAK is set in the test's own environment just before; the shell prints "unset" only if
  // run() does not pass that environment on.
  RunResult r = run(ns, {.argv = sh("cat /etc/hosts; echo ${TVX_LEAK:-unset}"), .hosts = "192.0.2.9 only.here\n"});
  ::unsetenv("TVX_LEAK");
  EXPECT_EQ(r.out, "192.0.2.9 only.here\nunset\n");
  // Read by the test process itself: the line given to the command must not have reached the
  // host's real file.
  std::ifstream hosts("/etc/hosts");
  std::string real((std::istreambuf_iterator<char>(hosts)), {});
  EXPECT_EQ(real.find("only.here"), std::string::npos);
  // A program that cannot be started is an error of the test and throws. It is not reported as a
  // status, as a shell would do with 127.
  EXPECT_THROW(run(ns, {"/no/such/program"}), LabError);
}
