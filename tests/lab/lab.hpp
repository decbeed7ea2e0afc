// Network test lab: private network namespaces wired with veth pairs,
// bridges and kernel routers, a way to run any command inside them, and a
// scripted peer (trelvix_lab_peer) that answers ARP, ICMP echo, ICMP
// timestamp and UDP probes by itself and misbehaves on request.
//
// Everything happens inside namespaces this process creates; the host's own
// interfaces are never touched. Only 192.0.2.0/24, 198.51.100.0/24,
// 203.0.113.0/24, 198.18.0.0/15, 2001:db8::/32 and link-local addresses are
// used on lab links. IPv6 is off on a link end unless asked for.
//
// Every member of the option structs has a default, so designated
// initializers may leave any out (g++ 12 warns about members without one).
//
// Set-up failures throw LabError: gtest reports an escaped exception as a
// failure of the test that hit it, with the failing command in the message.
// See docs/network-tests.md for a worked example.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelvix::lab {

struct LabError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Path of the product binary and of the peer, baked in by the build.
// trelvix_bin() exists in test executables built with TRELVIX_BIN defined
// (every tests/e2e/*_test.cpp is).
#ifdef TRELVIX_BIN
inline std::string trelvix_bin() { return TRELVIX_BIN; }
#endif
std::string peer_bin();

// ---------------------------------------------------------------------------
// Namespaces

// A named network namespace ("tvx-<pid>-<start>-<n>-<tag>") with loopback
// up. Deleted on destruction (every process still inside it is killed
// first). If this process dies without unwinding, a reaper process started
// with the first namespace deletes its namespaces, and every new process
// sweeps namespaces left by dead processes before creating its own.
class Netns {
public:
  explicit Netns(std::string_view tag = "ns");
  ~Netns();
  Netns(Netns&& other) noexcept;
  Netns& operator=(Netns&& other) noexcept;
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }

  // Runs `sh -c cmd` inside the namespace as root; returns its stdout.
  // Throws LabError (with the command, status and stderr) on a non-zero exit.
  std::string sh(const std::string& cmd) const;

  // Writes a sysctl of this namespace, e.g. sysctl("net.ipv4.ip_forward", "1").
  void sysctl(std::string_view key, std::string_view value) const;
  std::string sysctl_get(std::string_view key) const;

  // Routes, as `ip route add <prefix> via <gateway>` / `... dev <ifname>`.
  void route(std::string_view prefix, std::string_view gateway) const;
  void route_dev(std::string_view prefix, std::string_view ifname) const;
  // IPv6 routes, as `ip -6 route add <prefix> via <gateway> [dev <ifname>]`
  // (a link-local gateway needs the interface) / `... dev <ifname>`.
  void route6(std::string_view prefix, std::string_view gateway, std::string_view ifname = {}) const;
  void route6_dev(std::string_view prefix, std::string_view ifname) const;

  // Makes this namespace an IPv4 and IPv6 router: ip_forward=1,
  // net.ipv6.conf.all.forwarding=1, and no ICMP error rate limit
  // (icmp_ratelimit=0, net.ipv6.icmp.ratelimit=0, and the namespace's
  // ICMP budget shared by both families, icmp_msgs_per_sec/icmp_msgs_burst,
  // raised), so repeated traces never lose hops.
  void make_router() const;

  // Lets every group send ICMP datagram ("unprivileged ping") sockets, or none.
  void allow_ping_sockets(bool allowed = true) const;
  // Lets only the group of unprivileged runs (65534) send them: a root run
  // then takes the raw kind, so a test covers both kinds.
  void allow_ping_sockets_to_unprivileged_only() const;

private:
  std::string name_{};
};

// Cleans up namespaces of processes that no longer exist. Called by the
// first Netns of a process; callable directly (the self-tests do).
// Returns how many were removed.
int sweep_leftover_namespaces();

// Every namespace name of this process currently present in /run/netns.
std::vector<std::string> own_namespaces();

// ---------------------------------------------------------------------------
// Links

// One end of a link. `cidr` empty = no address (the kernel stays silent on
// IPv4 there; that is how the peer's end is configured). `mac` empty = the
// kernel's choice. `bridge` non-empty = enslave the end to that bridge
// (created with add_bridge) instead of configuring an address on it.
//
// IPv6 is disabled on a link end unless `cidr6` (e.g. "2001:db8::1/64") or
// `ipv6` (link-local address only) asks for it, so links carry no IPv6
// chatter by default. An IPv6 end is set up by enable_ipv6 (no duplicate
// address detection, no router solicitations) and its addresses, the
// link-local one included, are usable as soon as add_veth returns.
struct End {
  const Netns* ns = nullptr;
  std::string ifname{};
  std::string cidr{};
  std::string mac{};
  std::string bridge{};
  std::string cidr6{};
  bool ipv6 = false;
};

// Creates a veth pair between two namespaces (or within one), sets the MTU
// on both ends, the addresses/MACs/bridges given, and brings both ends up.
// An end with IPv6 needs mtu >= 1280 (LabError otherwise).
void add_veth(const End& a, const End& b, int mtu = 1500);

// Creates a bridge (up) in a namespace, optionally with an IPv4 address
// and an IPv6 one (which turns IPv6 on for the bridge). Multicast snooping
// is off, so neighbour solicitations reach every port.
void add_bridge(const Netns& ns, std::string_view name, std::string_view cidr = {},
                std::string_view cidr6 = {});

// Turns IPv6 on for an existing interface: duplicate address detection off
// for it and for the namespace (accept_dad=0 on the interface, all and
// default), no router advertisements or solicitations (accept_ra=0,
// router_solicitations=0); then adds `cidr6` (if given) with nodad. The
// link-local address comes when the link is up, usable at once.
void enable_ipv6(const Netns& ns, std::string_view ifname, std::string_view cidr6 = {});

// The interface's link-local address ("fe80::..."), without "%if"; waits up
// to 5 s for it to be assigned and not tentative (LabError otherwise).
std::string ipv6_link_local(const Netns& ns, std::string_view ifname);

// Sets the MTU of an existing interface (IPv4 and IPv6 alike; an interface
// with IPv6 needs >= 1280).
void set_mtu(const Netns& ns, std::string_view ifname, int mtu);

// ---------------------------------------------------------------------------
// Running commands

// What the private copy of an unprivileged run's program is given, the way
// network tools are installed for ordinary users.
enum class CopyPrivilege {
  None,
  NetRaw,      // the file capability cap_net_raw+ep
  SetUidRoot,  // owner root, mode 4755
};

struct RunOptions {
  std::vector<std::string> argv{};  // argv[0] is a path or a name found in PATH

  // Run as uid/gid 65534 with supplementary groups cleared. A program given
  // by absolute path runs as a copy on a tmpfs private to the run, since
  // that user may not reach the build tree.
  bool unprivileged = false;
  // With `unprivileged` and a program given by path: the privilege of that
  // copy. Its tmpfs (mounted without nosuid, which is checked) lives in the
  // run's own mount namespace, so nothing privileged appears on the host.
  // The kernel clears the parent-death signal of such an exec: if the test
  // process dies, the command goes with its namespace.
  CopyPrivilege copy_privilege = CopyPrivilege::None;

  // Killed (SIGKILL to its process group) after this; timed_out is then true.
  std::chrono::milliseconds time_limit{30000};

  // SIGINT after this delay from start...
  std::optional<std::chrono::milliseconds> sigint_after{};
  // ...or as soon as stdout contains this text (whichever comes first).
  std::optional<std::string> sigint_on_stdout{};
  // A second SIGINT this long after the first.
  std::optional<std::chrono::milliseconds> second_sigint_after{};

  // Called once with the command's pid as soon as stdout contains
  // `inspect_on_stdout` (before a SIGINT for the same text), e.g. to read
  // /proc/PID while the command runs; it may have ended by itself meanwhile.
  std::optional<std::string> inspect_on_stdout{};
  std::function<void(int pid)> inspect{};
  // Called once with the command's pid while it is blocked in its first
  // write to stdout or stderr (both pipes are filled before it starts, and
  // drained of that filler afterwards), e.g. to see what it still holds
  // when it first says anything. Not called if it ends without writing.
  std::function<void(int pid)> inspect_at_first_write{};

  // Content for /etc/hosts, seen only by this run (private mount namespace
  // with an overlay over /etc, so the file need not exist on the host),
  // with an nsswitch.conf of "hosts: files" so no resolver is ever asked.
  std::optional<std::string> hosts{};
  // The same for /etc/nsswitch.conf (replacing "hosts: files") and
  // /etc/resolv.conf; only tests of resolver behaviour set these.
  std::optional<std::string> nsswitch{};
  std::optional<std::string> resolv_conf{};

  // Resource limits for the program, (RLIMIT_* resource, value) pairs, each
  // set as both soft and hard limit right before exec (after the switch to
  // uid 65534, so RLIMIT_NPROC binds that user).
  std::vector<std::pair<int, long>> limits{};

  // The environment is PATH, LC_ALL=C and the sanitizer option variables of
  // this process, plus these.
  std::vector<std::pair<std::string, std::string>> env{};
};

struct RunResult {
  int status = -1;  // exit code, or 128 + signal number
  bool timed_out = false;
  std::string out{};
  std::string err{};

  // Everything a failed expectation should show.
  std::string describe() const;
};

// Runs a command inside a namespace, stdin from /dev/null, capturing both
// streams fully. Throws LabError only when the command cannot be started.
RunResult run(const Netns& ns, const RunOptions& options);

// Shorthand: argv with default options.
RunResult run(const Netns& ns, std::vector<std::string> argv);

// Makes the calling thread enter a namespace for its lifetime, e.g. to open
// a plain socket there; sockets keep the namespace they were created in.
class ScopedNetns {
public:
  explicit ScopedNetns(const Netns& ns);
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

private:
  int saved_fd_ = -1;
};

// Runs `body` on the calling thread inside a new namespace (named after
// `label`) whose loopback is up with `lo_mtu`; the namespace goes away
// afterwards, with every socket still open in it.
void in_fresh_netns(std::string_view label, const std::function<void()>& body, int lo_mtu = 65536);

// The kernel turns receive stamps on for the whole system from a work queue
// when the first socket asks: a datagram received at once may carry none.
void let_receive_stamps_settle();

// ---------------------------------------------------------------------------
// The scripted peer

// Options of trelvix_lab_peer; args() renders them to its command line.
// Reply kinds follow the request: arp, ndp (neighbour solicitations), echo
// (ICMP and ICMPv6), ts (timestamp) and udp (IPv4 and IPv6); the emulated
// path's errors use the knobs of the datagram they answer.
// Misbehave holds the knobs of one kind. Ordinal lists ("0,2,5-7") count the
// requests of that kind the peer has received, from 0 (echo and udp: both
// families together).
struct Misbehave {
  bool silent = false;            // never answer
  std::string drop{};             // ordinals left unanswered
  std::string select{};           // ordinals the knobs below apply to (empty = all)
  int delay_ms = 0;               // hold each reply this long
  int dup = 0;                    // extra copies of each reply
  bool bad_checksum = false;      // corrupt the ICMP checksum
  std::optional<int> id_xor{};    // xor the echoed identifier with this
  int seq_offset = 0;             // add this to the echoed sequence number
  std::optional<int> type{};      // ICMP type of the reply
  std::string from{};             // IPv4 source of the reply (ARP: sender IP)
  std::string from6{};            // IPv6 source of the reply (NDP: of the advertisement)
  std::optional<int> truncate{};  // cut the ICMP message (ARP: payload) to N bytes
  bool ip_options = false;        // reply IP header carries options (IHL 6); IPv4 only
  std::optional<int> ttl{};       // TTL / hop limit of the reply (default 64 less the hops; NDP 255)
  bool error_first = false;       // an unrelated ICMP error goes out first
  int flood = 0;                  // this many unrelated ICMP messages go out first
  bool also_real = false;         // after a garbled reply, send the true one too
};

// A hop (1-based) answering fragmentation needed (IPv4, don't-fragment
// datagrams only) / packet too big (IPv6) to datagrams longer than `mtu`,
// or to every datagram when `mtu` is 0. The message carries `reported`
// (default: `mtu`), which may be anything from 0 (old routers) to 65535.
struct HopMtu {
  int hop = 0;
  int mtu = 0;
  std::optional<int> reported{};
};

struct PeerOptions {
  std::string ifname{};         // interface in the peer's namespace (no address on it)
  std::string ip{};             // the IPv4 address the peer owns (empty: none, IPv6 only)
  std::vector<std::string> ip6{};  // IPv6 addresses it owns, global and/or fe80::
  std::string mac{};            // empty = the interface's own address
  int lifetime_s = 60;

  // Neighbour discovery: solicitations for ip6 and hops6 are answered;
  // ndp_proxy answers them for any target (not for duplicate address
  // detection of others). Knobs: silent, drop, select, delay_ms, dup,
  // bad_checksum, from6, ttl.
  Misbehave ndp{};
  bool ndp_proxy = false;
  std::vector<std::string> ndp_dup_macs{};  // further stations advertising too
  // Junk advertisements first: "other-target" (for another address),
  // "truncated-option" (its link-layer address option cut short),
  // "no-lladdr" (without the target link-layer address option).
  std::string ndp_junk{};

  // ARP
  Misbehave arp{};
  std::vector<std::string> arp_dup_macs{};  // further stations answering too
  // Junk frames first: "truncated,opcode,other-ip,request", and replies from
  // the asked address meant for other hosts: "to-other-ip,to-other-mac,
  // hlen,otherhost" (another target address, another target hardware
  // address, hardware length 8, an Ethernet destination of another station).
  std::string arp_junk{};

  // ICMP echo (and ICMPv6 echo) and timestamp
  Misbehave echo{};
  Misbehave ts{};
  long ts_offset_ms = 0;      // peer clock minus true clock
  long ts_turnaround_ms = 0;  // transmit stamp minus receive stamp

  // Emulated routed path for every datagram reaching the peer's MAC: with
  // TTL (hop limit) k <= hops, hop k answers time-exceeded; past the last
  // hop UDP gets port-unreachable from the datagram's destination address.
  // IPv4 datagrams take `hops`, IPv6 ones `hops6`; the other settings name
  // hops by number and serve both families.
  std::vector<std::string> hops{};
  std::vector<std::string> hops6{};
  std::vector<int> silent_hops{};  // 1-based hop numbers
  std::vector<HopMtu> hop_mtus{};
  // (hop k, code): hop k has no route onward and answers every datagram
  // reaching it (TTL >= k) with destination unreachable of that code:
  // ICMP (1 host, 13 administratively prohibited, ...) for IPv4, ICMPv6
  // (1 administratively prohibited, 3 address unreachable, ...) for IPv6.
  std::vector<std::pair<int, int>> hop_unreach{};
  std::vector<std::pair<int, int>> hop6_unreach{};
  std::optional<int> dest_unreach_code{};   // code of the UDP answer at the end (3)
  std::optional<int> dest6_unreach_code{};  // the same for IPv6 (4)
  Misbehave udp{};

  int flood_pps = 0;  // background unrelated ICMP to the last requester

  std::vector<std::string> extra{};  // further raw peer arguments

  std::vector<std::string> args() const;
};

// Counters the peer prints when it exits (-1 when it died without them).
struct PeerStats {
  long arp_requests = 0;
  long echo_requests = 0;
  long ts_requests = 0;
  long udp_datagrams = 0;
  long other_frames = 0;
  long sent_frames = 0;
  long ndp_solicitations = 0;  // for addresses it answers
  long echo6_requests = 0;
  long udp6_datagrams = 0;
};

// Starts the peer inside `ns` and waits until it reports "ready".
// The destructor stops it (SIGTERM, then SIGKILL); it also stops by itself
// after lifetime_s.
class Peer {
public:
  Peer(const Netns& ns, PeerOptions options);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Stops the peer now and returns its counters (idempotent).
  PeerStats stop();
  // The peer's log (one line per frame received or sent); complete after stop().
  std::string log() const;
  int pid() const { return pid_; }

private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string log_path_{};
  std::optional<PeerStats> stats_{};
};

// ---------------------------------------------------------------------------
// Ready-made layout: a probe namespace ("host", interface "veth0",
// 192.0.2.1/24) linked to a peer namespace whose end ("veth1") has no
// address. The peer owns 192.0.2.2; 198.18.0.0/15 is routed through it,
// so emulated hops and far destinations live there.
//
// With `ipv6`, veth0 also has 2001:db8::1/64 (and a link-local address),
// the peer owns 2001:db8::2 (veth1 keeps IPv6 off: the peer answers
// neighbour solicitations itself) and 2001:db8:ff::/48 is routed through
// it, the IPv6 home of emulated hops and far destinations.
struct PeerLinkOptions {
  int mtu = 1500;
  bool ipv6 = false;
};

struct PeerLink {
  static constexpr const char* kHostIp = "192.0.2.1";
  static constexpr const char* kPeerIp = "192.0.2.2";
  static constexpr const char* kFarNet = "198.18.0.0/15";
  static constexpr const char* kHostIp6 = "2001:db8::1";
  static constexpr const char* kPeerIp6 = "2001:db8::2";
  static constexpr const char* kFarNet6 = "2001:db8:ff::/48";
  static constexpr const char* kHostIf = "veth0";
  static constexpr const char* kPeerIf = "veth1";

  explicit PeerLink(int mtu = 1500);
  explicit PeerLink(const PeerLinkOptions& options);

  // Options with ifname and ip (and ip6 with IPv6) already filled in.
  PeerOptions peer_options() const;

  Netns host{};
  Netns far{};
  bool ipv6 = false;
};

// ---------------------------------------------------------------------------
// Ready-made layout: two kernel routers between a host and a destination,
// one family, one /30 (IPv4) or /64 (IPv6) per link:
//
//   IPv4: host 198.51.100.1 -- .2 r1 .5 -- .6 r2 .9 -- .10 dest
//   IPv6: host 2001:db8:1::1 -- ::2 r1 2001:db8:2::1 -- ::2 r2
//         2001:db8:3::1 -- ::2 dest
//
// Interfaces h0, r1a / r1b, r2a / r2b, d0; routes both ways. The routers
// are made with make_router(), or only forward with `forwarding_only` (the
// kernel's ICMP error rate limits then stay).
struct RouterChainOptions {
  bool ipv6 = false;
  std::array<int, 3> mtus{1500, 1500, 1500};  // host-r1, r1-r2, r2-dest
  bool forwarding_only = false;
};

struct RouterChain {
  explicit RouterChain(const RouterChainOptions& options = {});

  Netns host{}, r1{}, r2{}, dest{};
  std::string dest_ip{};  // 198.51.100.10 or 2001:db8:3::2
};

}  // namespace trelvix::lab
