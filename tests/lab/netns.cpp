// Namespaces and links of the lab.
//
// Names are "tvx-<pid>-<start>-<n>-<tag>": the creating process's pid and
// its start time (field 22 of /proc/<pid>/stat), so a namespace whose creator
// is gone can be recognised even after the pid has been reused. Three layers
// of cleanup: ~Netns; a reaper (a shell in its own session reading a pipe
// whose only writer is this process, so it sees EOF when the process dies
// however it dies); and a sweep of dead creators' namespaces before a
// process creates its first one.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "lab.hpp"
#include "process.hpp"

namespace trelvix::lab {

using detail::Fd;
using detail::host_cmd;

namespace {

constexpr const char* kNetnsDir = "/run/netns";
constexpr const char* kPrefix = "tvx-";

// Start time of a process in clock ticks since boot, or empty if it is gone.
std::optional<unsigned long long> start_time(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Field 3 (state) is the first after the command name; start time is 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  return std::stoull(field);
}

std::string own_prefix() {
  static const std::string prefix = [] {
    auto st = start_time(::getpid());
    return std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(st.value_or(0)) + "-";
  }();
  return prefix;
}

std::vector<std::string> lab_namespaces() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(kNetnsDir);
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    if (std::strncmp(e->d_name, kPrefix, std::strlen(kPrefix)) == 0) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

// Every process (other than this one) whose network namespace is `name`.
std::vector<long> pids_in(const std::string& name) {
  std::vector<long> pids;
  struct stat ns {};
  if (::stat((std::string(kNetnsDir) + "/" + name).c_str(), &ns) != 0) return pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    struct stat st {};
    std::string path = "/proc/" + std::string(e->d_name) + "/ns/net";
    if (::stat(path.c_str(), &st) == 0 && st.st_ino == ns.st_ino && st.st_dev == ns.st_dev)
      pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

// Kills what runs inside, then removes the name (what `ip netns del` does).
bool delete_namespace(const std::string& name) {
  for (long pid : pids_in(name)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  std::string path = std::string(kNetnsDir) + "/" + name;
  ::umount2(path.c_str(), MNT_DETACH);
  return ::unlink(path.c_str()) == 0;
}

// Serialises `ip netns add` between processes: the first one also sets up
// the /run/netns mount, and two doing that at once stack mounts.
class CreationLock {
public:
  CreationLock() : fd_(::open("/run/trelvix-lab.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_) ::flock(fd_.get(), LOCK_EX);
  }
  ~CreationLock() {
    if (fd_) ::flock(fd_.get(), LOCK_UN);
  }

private:
  Fd fd_;
};

void start_reaper() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw LabError("pipe2: " + std::string(std::strerror(errno)));
  // The write end stays open in this process for its whole life (leaked on
  // purpose); it is close-on-exec, so no child keeps the reaper waiting.
  const int read_end = p[0];
  const std::string script =
      "trap '' INT HUP TERM QUIT; cat >/dev/null; "
      "for f in /run/netns/" + own_prefix() + "*; do "
      "[ -e \"$f\" ] || continue; n=${f##*/}; "
      "ip netns pids \"$n\" 2>/dev/null | xargs -r kill -9 2>/dev/null; "
      "ip netns del \"$n\" 2>/dev/null; done";
  const pid_t pid = ::fork();
  if (pid < 0) throw LabError("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // Own session: a kill of the test's process group must not take it down.
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(read_end, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0U, 0);
    // Double fork, so the reaper is not a child the test could reap by accident.
    if (::fork() != 0) ::_exit(0);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(read_end);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

void process_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    sweep_leftover_namespaces();
    start_reaper();
  });
}

std::string sanitize(std::string_view tag) {
  std::string out;
  for (char c : tag) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += c;
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  }
  return out.empty() ? "ns" : out.substr(0, 24);
}

std::string sysctl_path(std::string_view key) {
  std::string path = "/proc/sys/";
  for (char c : key) path += (c == '.') ? '/' : c;
  return path;
}

}  // namespace

int sweep_leftover_namespaces() {
  int removed = 0;
  for (const auto& name : lab_namespaces()) {
    // tvx-<pid>-<start>-...
    long pid = 0;
    unsigned long long start = 0;
    if (std::sscanf(name.c_str(), "tvx-%ld-%llu-", &pid, &start) != 2) continue;
    auto now = start_time(pid);
    bool alive = now && *now == start;
    bool own_earlier = pid == ::getpid() && !name.starts_with(own_prefix());
    if ((!alive || own_earlier) && delete_namespace(name)) ++removed;
  }
  return removed;
}

std::vector<std::string> own_namespaces() {
  std::vector<std::string> out;
  for (auto& n : lab_namespaces()) {
    if (n.starts_with(own_prefix())) out.push_back(std::move(n));
  }
  return out;
}

Netns::Netns(std::string_view tag) {
  process_setup();
  static std::atomic<unsigned> counter{0};
  name_ = own_prefix() + std::to_string(counter++) + "-" + sanitize(tag);
  {
    CreationLock lock;
    host_cmd({"ip", "netns", "add", name_});
  }
  try {
    host_cmd({"ip", "-n", name_, "link", "set", "lo", "up"});
  } catch (...) {
    delete_namespace(name_);
    throw;
  }
}

Netns::~Netns() {
  if (!name_.empty()) delete_namespace(name_);
}

Netns::Netns(Netns&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }

Netns& Netns::operator=(Netns&& other) noexcept {
  if (this != &other) {
    if (!name_.empty()) delete_namespace(name_);
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

std::string Netns::sh(const std::string& cmd) const {
  RunOptions o;
  o.argv = {"/bin/sh", "-c", cmd};
  RunResult r = run(*this, o);
  if (r.status != 0 || r.timed_out)
    throw LabError("in " + name_ + ": `" + cmd + "` failed: " + r.describe());
  return r.out;
}

void Netns::sysctl(std::string_view key, std::string_view value) const {
  ScopedNetns in(*this);
  const std::string path = sysctl_path(key);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd || ::write(fd.get(), value.data(), value.size()) < 0)
    throw LabError("sysctl " + std::string(key) + "=" + std::string(value) + " in " + name_ + ": " +
                   std::strerror(errno));
}

std::string Netns::sysctl_get(std::string_view key) const {
  ScopedNetns in(*this);
  std::string path = sysctl_path(key);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw LabError("sysctl " + std::string(key) + " in " + name_ + ": " + std::strerror(errno));
  char buf[256];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0) throw LabError("read " + path + ": " + std::strerror(errno));
  std::string v(buf, static_cast<size_t>(n));
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

void Netns::route(std::string_view prefix, std::string_view gateway) const {
  host_cmd({"ip", "-n", name_, "route", "add", std::string(prefix), "via", std::string(gateway)});
}

void Netns::route_dev(std::string_view prefix, std::string_view ifname) const {
  host_cmd({"ip", "-n", name_, "route", "add", std::string(prefix), "dev", std::string(ifname)});
}

void Netns::route6(std::string_view prefix, std::string_view gateway, std::string_view ifname) const {
  std::vector<std::string> argv = {"ip", "-n", name_, "-6", "route", "add", std::string(prefix), "via",
                                   std::string(gateway)};
  if (!ifname.empty()) argv.insert(argv.end(), {"dev", std::string(ifname)});
  host_cmd(argv);
}

void Netns::route6_dev(std::string_view prefix, std::string_view ifname) const {
  host_cmd({"ip", "-n", name_, "-6", "route", "add", std::string(prefix), "dev", std::string(ifname)});
}

void Netns::make_router() const {
  sysctl("net.ipv4.ip_forward", "1");
  sysctl("net.ipv4.icmp_ratelimit", "0");
  // The namespace's global ICMP budget, which ICMPv6 errors draw on too.
  sysctl("net.ipv4.icmp_msgs_per_sec", "100000");
  sysctl("net.ipv4.icmp_msgs_burst", "100000");
  // all.forwarding also sets default.forwarding and every interface's.
  sysctl("net.ipv6.conf.all.forwarding", "1");
  sysctl("net.ipv6.icmp.ratelimit", "0");
}

void Netns::allow_ping_sockets(bool allowed) const {
  // "1 0" is the kernel's own "nobody" setting.
  sysctl("net.ipv4.ping_group_range", allowed ? "0 2147483647" : "1 0");
}

void Netns::allow_ping_sockets_to_unprivileged_only() const { sysctl("net.ipv4.ping_group_range", "65534 65534"); }

ScopedNetns::ScopedNetns(const Netns& ns) {
  Fd saved(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!saved) throw LabError("open own netns: " + std::string(std::strerror(errno)));
  Fd target = detail::open_netns(ns.name());
  if (::setns(target.get(), CLONE_NEWNET) != 0)
    throw LabError("setns " + ns.name() + ": " + std::strerror(errno));
  saved_fd_ = saved.release();
}

ScopedNetns::~ScopedNetns() {
  if (saved_fd_ >= 0) {
    ::setns(saved_fd_, CLONE_NEWNET);
    ::close(saved_fd_);
  }
}

void in_fresh_netns(std::string_view label, const std::function<void()>& body, int lo_mtu) {
  Netns ns(label);
  if (lo_mtu != 65536) set_mtu(ns, "lo", lo_mtu);
  ScopedNetns in(ns);
  body();
}

void let_receive_stamps_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

namespace {

constexpr int kIpv6MinMtu = 1280;

bool wants_ipv6(const End& e) { return e.ipv6 || !e.cidr6.empty(); }

void configure_end(const End& e, int mtu) {
  const std::string& ns = e.ns->name();
  host_cmd({"ip", "-n", ns, "link", "set", e.ifname, "mtu", std::to_string(mtu)});
  if (!e.mac.empty()) host_cmd({"ip", "-n", ns, "link", "set", e.ifname, "address", e.mac});
  if (wants_ipv6(e)) {
    enable_ipv6(*e.ns, e.ifname, e.cidr6);
  } else {
    e.ns->sysctl("net.ipv6.conf." + e.ifname + ".disable_ipv6", "1");
  }
  if (!e.bridge.empty()) host_cmd({"ip", "-n", ns, "link", "set", e.ifname, "master", e.bridge});
  if (!e.cidr.empty()) host_cmd({"ip", "-n", ns, "addr", "add", e.cidr, "dev", e.ifname});
  host_cmd({"ip", "-n", ns, "link", "set", e.ifname, "up"});
}

void check_end(const End& e, int mtu) {
  if (!e.ns) throw LabError("add_veth: both ends need a namespace");
  if (!wants_ipv6(e)) return;
  if (mtu < kIpv6MinMtu)
    throw LabError("add_veth: " + e.ifname + " has IPv6, which needs an MTU of at least 1280, not " +
                   std::to_string(mtu));
  if (!e.bridge.empty())
    throw LabError("add_veth: " + e.ifname + " is a bridge port: give the bridge the IPv6 address");
}

// "... inet6 fe80::1/64 scope link ..." -> the address, if not tentative.
std::optional<std::string> usable_link_local(const Netns& ns, const std::string& ifname) {
  std::istringstream lines(host_cmd({"ip", "-n", ns.name(), "-6", "-o", "addr", "show", "dev", ifname, "scope", "link"}));
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("inet6 ");
    if (at == std::string::npos || line.find("tentative") != std::string::npos) continue;
    at += 6;
    return line.substr(at, line.find('/', at) - at);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Until the interface's operational state is up (carrier noted, its
// queue in place).
void wait_until_running(const Netns& ns, const std::string& ifname) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    const std::string state = host_cmd({"ip", "-n", ns.name(), "-o", "link", "show", "dev", ifname});
    if (state.find("state UP") != std::string::npos) return;
    if (std::chrono::steady_clock::now() >= deadline)
      throw LabError("link " + ifname + " in " + ns.name() + " never came up:\n" + state);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void add_veth(const End& a, const End& b, int mtu) {
  check_end(a, mtu);
  check_end(b, mtu);
  host_cmd({"ip", "-n", a.ns->name(), "link", "add", a.ifname, "type", "veth", "peer", "name",
            b.ifname, "netns", b.ns->name()});
  configure_end(a, mtu);
  configure_end(b, mtu);
  // The kernel notes the carrier a moment after both ends are up, and
  // until then drops every frame sent (a busy machine makes the moment
  // long); the link-local address appears only then too. Wait for both, so
  // the link is usable at once.
  for (const End* e : {&a, &b}) {
    wait_until_running(*e->ns, e->ifname);
    if (wants_ipv6(*e)) ipv6_link_local(*e->ns, e->ifname);
  }
}

void add_bridge(const Netns& ns, std::string_view name, std::string_view cidr, std::string_view cidr6) {
  const std::string br(name);
  host_cmd({"ip", "-n", ns.name(), "link", "add", "name", br, "type", "bridge", "mcast_snooping", "0"});
  if (cidr6.empty()) {
    ns.sysctl("net.ipv6.conf." + br + ".disable_ipv6", "1");
  } else {
    enable_ipv6(ns, br, cidr6);
  }
  if (!cidr.empty()) host_cmd({"ip", "-n", ns.name(), "addr", "add", std::string(cidr), "dev", br});
  host_cmd({"ip", "-n", ns.name(), "link", "set", br, "up"});
}

void enable_ipv6(const Netns& ns, std::string_view ifname, std::string_view cidr6) {
  const std::string ifn(ifname);
  // DAD stays off only if both "all" and the interface say so; "default"
  // covers interfaces created later in this namespace.
  ns.sysctl("net.ipv6.conf.all.accept_dad", "0");
  ns.sysctl("net.ipv6.conf.default.accept_dad", "0");
  const std::string conf = "net.ipv6.conf." + ifn + ".";
  ns.sysctl(conf + "accept_dad", "0");
  ns.sysctl(conf + "dad_transmits", "0");
  ns.sysctl(conf + "accept_ra", "0");
  ns.sysctl(conf + "router_solicitations", "0");
  ns.sysctl(conf + "disable_ipv6", "0");
  if (!cidr6.empty()) host_cmd({"ip", "-n", ns.name(), "-6", "addr", "add", std::string(cidr6), "dev", ifn, "nodad"});
}

std::string ipv6_link_local(const Netns& ns, std::string_view ifname) {
  const std::string ifn(ifname);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    if (auto a = usable_link_local(ns, ifn)) return *a;
    if (std::chrono::steady_clock::now() >= deadline)
      throw LabError("no usable link-local address on " + ifn + " in " + ns.name() + ":\n" +
                     host_cmd({"ip", "-n", ns.name(), "-6", "addr", "show", "dev", ifn}));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void set_mtu(const Netns& ns, std::string_view ifname, int mtu) {
  host_cmd({"ip", "-n", ns.name(), "link", "set", std::string(ifname), "mtu", std::to_string(mtu)});
}

PeerLink::PeerLink(int mtu) : PeerLink(PeerLinkOptions{.mtu = mtu}) {}

PeerLink::PeerLink(const PeerLinkOptions& options) : host("host"), far("peer"), ipv6(options.ipv6) {
  End h{.ns = &host, .ifname = kHostIf, .cidr = std::string(kHostIp) + "/24"};
  if (ipv6) h.cidr6 = std::string(kHostIp6) + "/64";
  add_veth(h, {.ns = &far, .ifname = kPeerIf}, options.mtu);
  host.route(kFarNet, kPeerIp);
  if (ipv6) host.route6(kFarNet6, kPeerIp6);
}

RouterChain::RouterChain(const RouterChainOptions& options) : host("host"), r1("r1"), r2("r2"), dest("dest") {
  const auto& mtu = options.mtus;
  if (options.ipv6) {
    add_veth({.ns = &host, .ifname = "h0", .cidr6 = "2001:db8:1::1/64"},
             {.ns = &r1, .ifname = "r1a", .cidr6 = "2001:db8:1::2/64"}, mtu[0]);
    add_veth({.ns = &r1, .ifname = "r1b", .cidr6 = "2001:db8:2::1/64"},
             {.ns = &r2, .ifname = "r2a", .cidr6 = "2001:db8:2::2/64"}, mtu[1]);
    add_veth({.ns = &r2, .ifname = "r2b", .cidr6 = "2001:db8:3::1/64"},
             {.ns = &dest, .ifname = "d0", .cidr6 = "2001:db8:3::2/64"}, mtu[2]);
    host.route6("2001:db8::/32", "2001:db8:1::2");
    r1.route6("2001:db8:3::/64", "2001:db8:2::2");
    r2.route6("2001:db8:1::/64", "2001:db8:2::1");
    dest.route6("2001:db8::/32", "2001:db8:3::1");
    dest_ip = "2001:db8:3::2";
  } else {
    add_veth({&host, "h0", "198.51.100.1/30"}, {&r1, "r1a", "198.51.100.2/30"}, mtu[0]);
    add_veth({&r1, "r1b", "198.51.100.5/30"}, {&r2, "r2a", "198.51.100.6/30"}, mtu[1]);
    add_veth({&r2, "r2b", "198.51.100.9/30"}, {&dest, "d0", "198.51.100.10/30"}, mtu[2]);
    host.route("198.51.100.0/24", "198.51.100.2");
    r1.route("198.51.100.8/30", "198.51.100.6");
    r2.route("198.51.100.0/30", "198.51.100.5");
    dest.route("198.51.100.0/24", "198.51.100.9");
    dest_ip = "198.51.100.10";
  }
  for (const Netns* r : {&r1, &r2}) {
    if (options.forwarding_only) {
      r->sysctl(options.ipv6 ? "net.ipv6.conf.all.forwarding" : "net.ipv4.ip_forward", "1");
    } else {
      r->make_router();
    }
  }
}

PeerOptions PeerLink::peer_options() const {
  PeerOptions o;
  o.ifname = kPeerIf;
  o.ip = kPeerIp;
  if (ipv6) o.ip6 = {kPeerIp6};
  return o;
}

}  // namespace trelvix::lab
