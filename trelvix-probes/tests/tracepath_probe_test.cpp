// The path tracer against the real kernel stack, each case inside a fresh
// network namespace of the lab's (which goes away with its descriptors).
//
// Cases run against a scripted path behind a TUN device: the test reads every
// probe the kernel routes into it and writes back what routers and the destination
// would answer (time exceeded, fragmentation needed, port unreachable,
// silence, unrelated errors first), so the engine meets a misbehaving path
// deterministically and every probe on the wire can be checked.
#include "trelvix/probes/tracepath/probe.hpp"
#include "run_events.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "lab.hpp"
#include "trelvix/core/log.hpp"
#include "trelvix/core/protocol/icmp.hpp"

namespace trelvix::probes::tracepath {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail_os(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::uint32_t ip4(const char* text) { return asio::ip::make_address_v4(text).to_uint(); }

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2);
}

// An IPv4 datagram carrying an ICMP message (checksums filled in).
Bytes icmp_datagram(std::uint32_t src, std::uint32_t dst, std::uint8_t type, std::uint8_t code, std::uint16_t mtu,
                    const Bytes& quoted) {
  Bytes d(28, 0);
  d[0] = 0x45;
  d[8] = 64;
  d[9] = 1;
  put32(d, 12, src);
  put32(d, 16, dst);
  d[20] = type;
  d[21] = code;
  put16(d, 26, mtu);
  d.insert(d.end(), quoted.begin(), quoted.end());
  put16(d, 2, static_cast<std::uint16_t>(d.size()));
  put16(d, 10, core::internet_checksum(std::span(d).first(20)));
  put16(d, 22, core::internet_checksum(std::span(d).subspan(20)));
  return d;
}

// Runs `fn` inside a new network namespace of the lab's, loopback up; the
// namespace goes away afterwards, with the path's device and every socket.
void in_private_netns(const std::function<void()>& fn) {
  lab::Netns ns("tpprobe");
  lab::ScopedNetns in(ns);
  fn();
}

// ---------------------------------------------------------------------------
// A scripted path behind a TUN device

constexpr const char* kTun = "tvxtp0";
const std::uint32_t kLocal = ip4("198.18.0.1");
const char* const kDestText = "198.18.9.9";
const std::uint32_t kDest = ip4(kDestText);

struct Router {
  const char* addr;
  bool silent = false;
  std::uint16_t next_mtu = 0; // MTU of the link behind it; 0 = unlimited
  std::optional<std::uint16_t> reported_mtu{}; // what its fragmentation needed says (default next_mtu)
  bool stale = false;         // answers quoting the probe before the one it got
};

struct Script {
  std::vector<Router> routers;   // hop k answers TTL k
  int tun_mtu = 1500;
  std::uint8_t dest_code = 3;    // destination's unreachable code
  bool foreign_first = false;    // an unrelated port unreachable precedes every answer
};

// What the path saw of one probe.
struct SeenProbe {
  int ttl;
  std::size_t len;
  bool operator==(const SeenProbe&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SeenProbe& p) { return os << "{ttl " << p.ttl << ", " << p.len << "}"; }

class FakePath {
 public:
  FakePath(Script script, std::function<void(int ttl)> on_probe = {})
      : script_(std::move(script)), on_probe_(std::move(on_probe)) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) fail_os("/dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kTun, IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &ifr) < 0) fail_os("TUNSETIFF");
    configure();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePath() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::vector<SeenProbe> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Wire faults found in any probe (empty when every probe was well formed).
  std::string faults() {
    std::lock_guard lock(mu_);
    return faults_.str();
  }
  // Set by the test after the path's thread has started.
  std::atomic<std::uint16_t> expect_sport{0};
  std::atomic<std::uint16_t> expect_dport{33434};

 private:
  void configure() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, kTun, IFNAMSIZ - 1);
    ifr.ifr_mtu = script_.tun_mtu;
    if (::ioctl(s, SIOCSIFMTU, &ifr) < 0) fail_os("SIOCSIFMTU");
    auto set_addr = [&](unsigned long req, std::uint32_t a, const char* what) {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(a);
      std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
      if (::ioctl(s, req, &ifr) < 0) fail_os(what);
    };
    set_addr(SIOCSIFADDR, kLocal, "SIOCSIFADDR");
    set_addr(SIOCSIFNETMASK, 0xFFFFFFFF, "SIOCSIFNETMASK");
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) < 0) fail_os("SIOCGIFFLAGS");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) < 0) fail_os("SIOCSIFFLAGS");
    rtentry rt{};
    auto set = [](sockaddr& sa, std::uint32_t a) {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(a);
      std::memcpy(&sa, &sin, sizeof sin);
    };
    set(rt.rt_dst, ip4("198.18.0.0"));
    set(rt.rt_genmask, ip4("255.254.0.0"));
    rt.rt_flags = RTF_UP;
    char dev[IFNAMSIZ] = {};
    std::strncpy(dev, kTun, IFNAMSIZ - 1);
    rt.rt_dev = dev;
    if (::ioctl(s, SIOCADDRT, &rt) < 0) fail_os("SIOCADDRT");
    ::close(s);
  }

  void answer(std::uint32_t from, std::uint8_t type, std::uint8_t code, std::uint16_t mtu, const Bytes& probe) {
    const std::size_t ihl = (probe[0] & 0x0F) * 4u;
    Bytes quoted(probe.begin(), probe.begin() + static_cast<long>(std::min(probe.size(), ihl + 8)));
    if (script_.foreign_first) {
      Bytes other = quoted;
      put16(other, ihl, static_cast<std::uint16_t>(get16(quoted, ihl) + 1));
      send(icmp_datagram(kDest, kLocal, 3, 3, 0, other));
    }
    send(icmp_datagram(from, kLocal, type, code, mtu, quoted));
  }

  void send(const Bytes& d) {
    if (::write(fd_, d.data(), d.size()) != static_cast<ssize_t>(d.size())) {
      std::lock_guard lock(mu_);
      faults_ << "tun write failed: " << std::strerror(errno) << "; ";
    }
  }

  void handle(const Bytes& p) {
    if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17 || get32(p, 16) != kDest) return;
    const Bytes previous = std::exchange(previous_, p);
    const int ttl = p[8];
    const std::size_t ihl = (p[0] & 0x0F) * 4u;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({ttl, p.size()});
      if ((get16(p, 6) & 0x4000) == 0) faults_ << "DF clear at ttl " << ttl << "; ";
      if (ihl != 20) faults_ << "IP options at ttl " << ttl << "; ";
      if (get16(p, 20) != expect_sport) faults_ << "source port " << get16(p, 20) << "; ";
      if (get16(p, 22) != expect_dport) faults_ << "destination port " << get16(p, 22) << "; ";
      if (get16(p, 24) != p.size() - 20) faults_ << "UDP length " << get16(p, 24) << "; ";
      if (!std::all_of(p.begin() + 28, p.end(), [](std::uint8_t b) { return b == 0; }))
        faults_ << "non-zero payload at ttl " << ttl << "; ";
    }
    if (on_probe_) on_probe_(ttl);
    const auto& routers = script_.routers;
    for (std::size_t k = 1; k <= routers.size(); ++k) {
      const Router& r = routers[k - 1];
      if (ttl == static_cast<int>(k)) {
        if (r.stale && !previous.empty()) answer(ip4(r.addr), 11, 0, 0, previous);
        else if (!r.silent && !r.stale) answer(ip4(r.addr), 11, 0, 0, p);
        return;
      }
      if (r.next_mtu != 0 && p.size() > r.next_mtu) {
        if (!r.silent) answer(ip4(r.addr), 3, 4, r.reported_mtu.value_or(r.next_mtu), p);
        return;
      }
    }
    answer(kDest, 3, script_.dest_code, 0, p);
  }

  void serve() {
    Bytes buf(70000);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) handle(Bytes(buf.begin(), buf.begin() + n));
    }
  }

  Script script_;
  std::function<void(int)> on_probe_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<SeenProbe> seen_;
  std::ostringstream faults_;
  Bytes previous_;
};

// One line per event, without round-trip times (checked separately).
std::string render(const core::ProbeEvent& ev) {
  std::ostringstream os;
  if (auto* d = std::get_if<core::event::DnsResolved>(&ev)) {
    os << "dns " << d->hostname;
    for (const auto& a : d->addresses) os << " " << a.to_string();
  } else if (auto* h = std::get_if<core::event::TracepathHop>(&ev)) {
    os << int{h->ttl} << ": " << (h->addr ? h->addr->to_string() : "-");
    if (h->reached) os << " reached";
    if (h->pmtu) os << " pmtu " << *h->pmtu;
    if (h->hostname) os << " name " << *h->hostname;
    if (h->asymm) os << " asymm " << *h->asymm;
    if (h->icmp_type || h->icmp_code)
      os << " icmp " << int{h->icmp_type.value_or(0)} << "/" << int{h->icmp_code.value_or(0)};
    if (h->addr.has_value() != h->rtt_us.has_value()) os << " rtt mismatch";
  } else if (auto* m = std::get_if<core::event::PmtuDiscovered>(&ev)) {
    os << "pmtu " << m->pmtu << " " << int{m->hops} << " " << int{m->back};
  } else {
    os << "unexpected " << core::event_tag(ev);
  }
  return os.str();
}

struct TraceOutcome {
  std::vector<std::string> events;
  std::vector<SeenProbe> probes;
  std::string faults;
  std::optional<core::Error> error;
};

// Runs one trace against the scripted path. `stop_at` asks for a stop when
// the probe with that TTL reaches the path; `stop_first` before run begins.
TraceOutcome trace(Script script, TracepathConfig config, int stop_at = 0, bool stop_first = false) {
  TraceOutcome out;
  if (const char* filter = std::getenv(core::kLogEnvVar)) core::set_log_filter(filter);
  in_private_netns([&] {
    asio::io_context io;
    config.numeric = true;
    if (config.timeout == std::chrono::seconds(1)) config.timeout = 300ms;
    auto probe = TracepathProbe::create(io.get_executor(), config);
    if (!probe) throw std::runtime_error(probe.error().display());
    auto handle = probe->stop_handle();
    if (stop_first) handle->stop();
    // The path runs on a thread of its own; a stop belongs on the runtime's
    // thread, as the driver's would be. The path answers only once the stop
    // has run there: the probe may be anywhere between its send and its
    // wait, but never past the answer.
    FakePath path(std::move(script), [&](int ttl) {
      if (ttl != stop_at) return;
      auto ran = std::make_shared<std::promise<void>>();
      auto stopped = ran->get_future();
      asio::post(io, [handle, ran] {
        handle->stop();
        ran->set_value();
      });
      stopped.wait_for(5s);
    });
    path.expect_sport = probe->local_port();
    path.expect_dport = config.port;

    test_support::RunEvents got;
    test_support::spawn_run(io, std::move(*probe), got);
    io.run();
    for (const auto& ev : got.events) out.events.push_back(render(ev));
    if (got.result && !*got.result) out.error = got.result->error().error;
    out.probes = path.seen();
    out.faults = path.faults();
  });
  return out;
}

TracepathConfig dest_config(std::uint64_t packet_len = 65535) {
  TracepathConfig c;
  c.target = kDestText;
  c.packet_len = packet_len;
  return c;
}

struct TraceCase {
  const char* name;
  Script script;
  TracepathConfig config;
  std::vector<std::string> events;
  std::vector<SeenProbe> probes;
  int stop_at = 0;
  bool stop_first = false;
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class TraceTable : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceTable, EventsAndWire) {
  const auto& c = GetParam();
  auto out = trace(c.script, c.config, c.stop_at, c.stop_first);
  EXPECT_FALSE(out.error) << out.error->display();
  EXPECT_EQ(out.events, c.events);
  EXPECT_EQ(out.probes, c.probes);
  EXPECT_EQ(out.faults, "");
}

const std::string kDns = std::string("dns ") + kDestText + " " + kDestText;

INSTANTIATE_TEST_SUITE_P(
    Paths, TraceTable,
    ::testing::Values(
        // The default 65535 bytes meet a 1500-byte link: EMSGSIZE, the route
        // MTU, then one 1500-byte probe per hop; a silent hop in between.
        TraceCase{"EveryHopAndTheDestination",
                  {.routers = {{"198.18.1.1"}, {"198.18.1.2", true}, {"198.18.1.3"}}},
                  dest_config(),
                  {kDns, "pmtu 1500 1 1", "1: 198.18.1.1 pmtu 1500", "2: - pmtu 1500", "3: 198.18.1.3 pmtu 1500",
                   "4: 198.18.9.9 reached pmtu 1500", "pmtu 1500 4 4"},
                  {{1, 1500}, {2, 1500}, {3, 1500}, {4, 1500}}},
        // Hop 2 forwards onto a 1400-byte link: its fragmentation-needed
        // shrinks the probes and TTL 3 is asked again. Unrelated errors
        // (port unreachable for another port) precede every answer.
        TraceCase{"FragmentationNeededMidPath",
                  {.routers = {{"198.18.1.1"}, {"198.18.1.2", false, 1400}, {"198.18.1.3"}}, .foreign_first = true},
                  dest_config(1500),
                  {kDns, "1: 198.18.1.1", "2: 198.18.1.2", "pmtu 1400 3 3", "3: 198.18.1.3 pmtu 1400",
                   "4: 198.18.9.9 reached pmtu 1400", "pmtu 1400 4 4"},
                  {{1, 1500}, {2, 1500}, {3, 1500}, {3, 1400}, {4, 1400}}},
        // Local EMSGSIZE, then two router MTU steps on consecutive hops.
        TraceCase{"ThreeMtuSteps",
                  {.routers = {{"198.18.1.1", false, 1400}, {"198.18.1.2", false, 1300}}},
                  dest_config(),
                  {kDns, "pmtu 1500 1 1", "1: 198.18.1.1 pmtu 1500", "pmtu 1400 2 2", "2: 198.18.1.2 pmtu 1400",
                   "pmtu 1300 3 3", "3: 198.18.9.9 reached pmtu 1300", "pmtu 1300 3 3"},
                  {{1, 1500}, {2, 1500}, {2, 1400}, {3, 1400}, {3, 1300}}},
        // A next-hop MTU below the probe floor cannot be met: one retry at
        // the floor, then the answer stands as the hop.
        TraceCase{"MtuBelowTheSmallestProbe",
                  {.routers = {{"198.18.1.1", false, 80}}},
                  [] { auto c = dest_config(200); c.max_hops = 3; return c; }(),
                  {kDns, "1: 198.18.1.1", "pmtu 80 2 2", "2: 198.18.1.1 pmtu 80", "3: 198.18.1.1 pmtu 80",
                   "pmtu 80 3 3"},
                  {{1, 200}, {2, 200}, {2, 92}, {3, 92}}},
        TraceCase{"LengthAbove65535IsCut",
                  {.routers = {{"198.18.1.1"}}},
                  dest_config(std::uint64_t{1} << 40),
                  {kDns, "pmtu 1500 1 1", "1: 198.18.1.1 pmtu 1500", "2: 198.18.9.9 reached pmtu 1500",
                   "pmtu 1500 2 2"},
                  {{1, 1500}, {2, 1500}}},
        // With nothing learned, the closing MTU is the largest probe sent.
        TraceCase{"TinyLengthSendsTheMinimumPayload", {}, dest_config(20),
                  {kDns, "1: 198.18.9.9 reached", "pmtu 92 1 1"}, {{1, 92}}},
        // Another unreachable code from the destination itself also ends the
        // trace, and names the code.
        TraceCase{"DestinationAnswersProhibited", {.routers = {{"198.18.1.1"}}, .dest_code = 13}, dest_config(600),
                  {kDns, "1: 198.18.1.1", "2: 198.18.9.9 reached icmp 3/13", "pmtu 600 2 2"},
                  {{1, 600}, {2, 600}}},
        // Next-hop MTU 0 says nothing: the size walks down RFC 1191's
        // plateaus, asking TTL 2 again each time, until a probe passes.
        TraceCase{"MtuZeroWalksThePlateaus",
                  {.routers = {{"198.18.1.1", false, 1400, 0}}},
                  [] { auto c = dest_config(1500); c.max_hops = 2; return c; }(),
                  {kDns, "1: 198.18.1.1", "pmtu 1492 2 2", "pmtu 1006 2 2", "2: 198.18.9.9 reached pmtu 1006",
                   "pmtu 1006 2 2"},
                  {{1, 1500}, {2, 1500}, {2, 1492}, {2, 1006}}},
        // Answers quoting an earlier probe (here the one before, which got
        // none in time) are dropped, even after a silent first hop.
        TraceCase{"AnswersToEarlierProbesAreDropped",
                  {.routers = {{"198.18.1.1", true}, {"198.18.1.2", false, 0, {}, true}, {"198.18.1.3"}}},
                  [] { auto c = dest_config(600); c.max_hops = 3; return c; }(),
                  {kDns, "1: -", "2: -", "3: 198.18.1.3", "pmtu 600 3 3"},
                  {{1, 600}, {2, 600}, {3, 600}}},
        TraceCase{"NoHops", {.routers = {{"198.18.1.1"}}},
                  [] { auto c = dest_config(); c.max_hops = 0; return c; }(), {kDns, "pmtu 65535 1 1"}, {}},
        TraceCase{"HopLimitUsedUp", {.routers = {{"198.18.1.1"}, {"198.18.1.2"}, {"198.18.1.3"}}},
                  [] { auto c = dest_config(600); c.max_hops = 2; return c; }(),
                  {kDns, "1: 198.18.1.1", "2: 198.18.1.2", "pmtu 600 2 2"}, {{1, 600}, {2, 600}}},
        // A stop during hop 2 lets it finish as a no-reply hop; the closing
        // event names TTL 2, the last one probed.
        TraceCase{"StopDuringAHop", {.routers = {{"198.18.1.1"}, {"198.18.1.2"}, {"198.18.1.3"}}}, dest_config(600),
                  {kDns, "1: 198.18.1.1", "2: -", "pmtu 600 2 2"}, {{1, 600}, {2, 600}}, 2},
        // A stop that lands before the run starts is kept: nothing is sent.
        TraceCase{"StopBeforeTheRun", {.routers = {{"198.18.1.1"}}}, dest_config(600), {kDns, "pmtu 65535 1 1"}, {},
                  0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Under -4 an IPv6 literal has no address of the family: the run fails at
// resolution, before any event or probe, in the look-up's own words.
TEST(TracepathProbe, LiteralOfTheOtherFamilyFailsResolution) {
  auto c = dest_config();
  c.target = "2001:db8::1";
  c.family = Family::V4;
  auto out = trace({}, c);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), core::Error::Kind::DnsResolution);
  EXPECT_NE(out.error->display().find("No IPv4 address found"), std::string::npos) << out.error->display();
  EXPECT_TRUE(out.events.empty());
  EXPECT_TRUE(out.probes.empty());
}

TEST(TracepathProbe, PayloadLengths) {
  EXPECT_EQ(probe_payload_len(1500, 48), 1452u);
  EXPECT_EQ(probe_payload_len(1280, 48), 1232u);
  EXPECT_EQ(probe_payload_len(100, 48), 64u);
  EXPECT_EQ(probe_payload_len(0), 64u);
  EXPECT_EQ(probe_payload_len(92), 64u);
  EXPECT_EQ(probe_payload_len(93), 65u);
  EXPECT_EQ(probe_payload_len(1500), 1472u);
  EXPECT_EQ(probe_payload_len(65535), 65507u);
  EXPECT_EQ(probe_payload_len(~std::uint64_t{0}), 65507u);
}

TEST(TracepathProbe, PlateauBelow) {
  const std::pair<std::uint64_t, std::optional<std::uint32_t>> cases[] = {
      {65535, 32000}, {65536, 65535}, {32000, 17914}, {17914, 8166}, {8166, 4352}, {4352, 2002},
      {2002, 1492},   {1500, 1492},   {1492, 1006},   {1006, 508},   {1000, 508},  {508, 296},
      {300, 296},     {296, 92},      {93, 92},
      // Never below the smallest probe.
      {92, std::nullopt}, {68, std::nullopt}, {0, std::nullopt}};
  for (const auto& [size, next] : cases) EXPECT_EQ(plateau_below(size), next) << size;
  // IPv6 never goes below its minimum MTU.
  const std::pair<std::uint64_t, std::optional<std::uint32_t>> v6[] = {
      {1500, 1492}, {1492, 1280}, {1300, 1280}, {1281, 1280}, {1280, std::nullopt}, {600, std::nullopt}};
  for (const auto& [size, next] : v6) EXPECT_EQ(plateau_below(size, 1280), next) << size;
}

TEST(TracepathProbe, ReturnHopsFromTheReceivedTtl) {
  const std::pair<std::uint8_t, int> cases[] = {{64, 1},   {63, 2},   {61, 4},  {1, 64},  {0, 65},
                                                {65, 64},  {128, 1},  {120, 9}, {129, 127}, {254, 2},
                                                {255, 1}};
  for (const auto& [ttl, hops] : cases) EXPECT_EQ(return_hops(ttl), hops) << int{ttl};
}

} // namespace
} // namespace trelvix::probes::tracepath
