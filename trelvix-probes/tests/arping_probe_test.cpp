// The arping engine: its reply filter, how it picks its source, and how it
// counts and paces rounds. Runs as root in a private network namespace
// holding one veth pair whose far end nobody answers on.
#include "trelvix/probes/arping/probe.hpp"

#include <linux/if_packet.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "lab.hpp"
#include "trelvix/core/log.hpp"

namespace trelvix::probes::arping {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address_v4;
using Bytes = std::vector<std::uint8_t>;

const auto kTarget = make_address_v4("192.0.2.2");
const core::MacAddr kStationMac(core::MacAddr::Bytes{0x02, 0, 0, 0, 0xbb, 0x02});

// ---------------------------------------------------------------------------
// Reply filter

const auto kSource = make_address_v4("192.0.2.1");
const core::MacAddr kLocalMac(core::MacAddr::Bytes{0x02, 0, 0, 0, 0xbb, 0x01});
const ArpingProbe::ReplyMatch kMatch{kTarget, kSource, kLocalMac};

// A reply from `sender` at kStationMac to kSource at kLocalMac, with opcode
// `op`, cut or filled to `len`.
Bytes arp(std::uint16_t op, asio::ip::address_v4 sender, std::size_t len = 28) {
  const auto req = core::ArpPacket::request(kStationMac, sender, kSource).to_bytes();
  Bytes b(req.begin(), req.end());
  b[6] = static_cast<std::uint8_t>(op >> 8);
  b[7] = static_cast<std::uint8_t>(op);
  std::copy(kLocalMac.bytes().begin(), kLocalMac.bytes().end(), b.begin() + 18);
  b.resize(len, 0);
  return b;
}

Bytes reply_with(std::size_t at, std::initializer_list<std::uint8_t> bytes) {
  Bytes b = arp(2, kTarget);
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

struct FilterCase {
  const char* what;
  Bytes data;
  bool accepted;
  std::uint8_t packet_type = PACKET_HOST;
};

TEST(ArpingReplyFilter, AcceptsOnlyRepliesFromTheTargetToThisHost) {
  const FilterCase cases[] = {
      {"reply from the target", arp(2, kTarget), true},
      {"broadcast reply from the target", arp(2, kTarget), true, PACKET_BROADCAST},
      {"reply filled to the Ethernet minimum", arp(2, kTarget, 46), true},
      {"reply with foreign hardware/protocol types", reply_with(0, {0, 6, 0x08, 0x01}), true},
      {"request from the target", arp(1, kTarget), false},
      {"RARP reply from the target", arp(4, kTarget), false},
      {"unknown opcode", arp(7, kTarget), false},
      {"reply from another address", arp(2, make_address_v4("192.0.2.3")), false},
      {"reply cut to 27 bytes", arp(2, kTarget, 27), false},
      {"empty frame", {}, false},
      // Meant for another host.
      {"frame for another host (promiscuous)", arp(2, kTarget), false, PACKET_OTHERHOST},
      {"multicast frame", arp(2, kTarget), false, PACKET_MULTICAST},
      {"our own frame", arp(2, kTarget), false, PACKET_OUTGOING},
      {"reply to another address", reply_with(24, {192, 0, 2, 9}), false},
      {"reply to another hardware address", reply_with(18, {0x02, 0, 0, 0, 0xbb, 0x09}), false},
      // Other lengths: the addresses would be read from the wrong places.
      {"hardware length 8", reply_with(4, {8}), false},
      {"protocol length 16", reply_with(5, {16}), false},
  };
  for (const auto& c : cases) {
    const auto got = ArpingProbe::validate_arp_reply(c.data, c.packet_type, kMatch);
    EXPECT_EQ(got.has_value(), c.accepted) << c.what;
    if (got) {
      EXPECT_EQ(got->sender_mac(), kStationMac) << c.what;
    }
  }
}

// Duplicate address detection asks as 0.0.0.0; the defender answers to it.
TEST(ArpingReplyFilter, DadRepliesAreAddressedToTheUnspecifiedSource) {
  const auto dad = core::ArpPacket::request(kStationMac, kTarget, asio::ip::address_v4::any()).to_bytes();
  Bytes b(dad.begin(), dad.end());
  b[7] = 2;
  std::copy(kLocalMac.bytes().begin(), kLocalMac.bytes().end(), b.begin() + 18);
  const ArpingProbe::ReplyMatch asked_as_any{kTarget, asio::ip::address_v4::any(), kLocalMac};
  EXPECT_TRUE(ArpingProbe::validate_arp_reply(b, PACKET_HOST, asked_as_any).has_value());
  EXPECT_FALSE(ArpingProbe::validate_arp_reply(b, PACKET_HOST, kMatch).has_value());
}

// ---------------------------------------------------------------------------
// Reply filter over IPv6

const auto kTarget6 = asio::ip::make_address_v6("2001:db8::2");
constexpr int kIfindex = 7;
const ArpingProbe::NeighbourMatch kMatch6{kTarget6, kIfindex};

// An advertisement for 2001:db8::2 with flags S and O and the target
// link-layer address option kStationMac, as the raw socket delivers it.
Bytes advert() {
  Bytes b = {136, 0, 0, 0, 0x60, 0, 0, 0};
  const auto t = kTarget6.to_bytes();
  b.insert(b.end(), t.begin(), t.end());
  b.insert(b.end(), {2, 1});
  b.insert(b.end(), kStationMac.bytes().begin(), kStationMac.bytes().end());
  return b;
}

Bytes advert_with(std::size_t at, std::initializer_list<std::uint8_t> bytes) {
  Bytes b = advert();
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

Bytes advert_cut(std::size_t len) {
  Bytes b = advert();
  b.resize(len);
  return b;
}

struct AdvertCase {
  const char* what;
  Bytes data;
  bool accepted;
  std::optional<std::uint8_t> hop_limit = 255;
  std::optional<int> ifindex = kIfindex;
};

TEST(ArpingReplyFilter, AcceptsOnlyAdvertisementsForTheTargetFromTheLink) {
  Bytes other_option_first = advert_cut(24);
  other_option_first.insert(other_option_first.end(), {1, 1, 2, 0, 0, 0, 0, 9}); // a source link-layer option
  const Bytes rest = advert();
  other_option_first.insert(other_option_first.end(), rest.begin() + 24, rest.end());
  Bytes long_lladdr = advert_with(25, {2}); // 16 bytes: the address of another kind of link
  long_lladdr.resize(long_lladdr.size() + 8, 0);
  const AdvertCase cases[] = {
      {"advertisement for the target", advert(), true},
      {"another option before the link-layer address", other_option_first, true},
      {"hop limit 64: crossed a router", advert(), false, 64},
      {"hop limit 254", advert(), false, 254},
      {"hop limit unknown", advert(), false, std::nullopt},
      {"arrived on another interface", advert(), false, 255, kIfindex + 1},
      {"arrival interface unknown", advert(), false, 255, std::nullopt},
      {"for another address", advert_with(23, {3}), false},
      {"code 1", advert_with(1, {1}), false},
      {"a solicitation", advert_with(0, {135}), false},
      {"option cut short", advert_cut(28), false},
      {"option of length 0", advert_with(25, {0}), false},
      {"without the target link-layer address option", advert_cut(24), false},
      {"link-layer address option of another link's length", long_lladdr, false},
      {"cut to 23 bytes", advert_cut(23), false},
  };
  for (const auto& c : cases) {
    const transport::NeighbourMessage meta{c.data.size(), {}, c.hop_limit, c.ifindex};
    const auto got = ArpingProbe::validate_neighbour_advertisement(c.data, meta, kMatch6);
    EXPECT_EQ(got.has_value(), c.accepted) << c.what;
    if (got) {
      EXPECT_EQ(got->target_link_layer, kStationMac) << c.what;
      EXPECT_TRUE(got->solicited && got->override && !got->router) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------
// Runs on a real link

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's (g++ 12 ships no header declaring it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes of heap in use (under ASan its allocator replaces malloc's).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// One lab namespace per test process: "ap0" (02:00:00:00:bb:01, with
// 192.0.2.1/24) is the probe's end, "ap1" (no address) the silent far end,
// "ap2"/"ap3" a second pair without any IPv4 address.
class ArpingLink : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ns_ = new lab::Netns("arping");
    lab::add_veth({.ns = ns_, .ifname = "ap0", .cidr = "192.0.2.1/24", .mac = "02:00:00:00:bb:01"},
                  {.ns = ns_, .ifname = "ap1", .mac = "02:00:00:00:bb:02"});
    lab::add_veth({.ns = ns_, .ifname = "ap2"}, {.ns = ns_, .ifname = "ap3"});
  }
  static void TearDownTestSuite() {
    delete ns_;
    ns_ = nullptr;
  }
  static void exec(const std::string& cmd) { ns_->sh(cmd); }

  void SetUp() override { in_ns_.emplace(*ns_); }
  void TearDown() override {
    in_ns_.reset();
    exec("ip link set up ap0");
  }

  static ArpingConfig config(std::string interface) {
    ArpingConfig c;
    c.interface = std::move(interface);
    c.target = kTarget;
    return c;
  }

  // What a run reported, tallied as it streams by (long runs stay small),
  // and the heap in use as the requests went out: at the first, and the
  // most at any (the channel holds at most 100 events, so the probe is
  // still running, its state alive, when a Sent is taken).
  struct Tally {
    std::uint64_t sent = 0, timeouts = 0, replies = 0, others = 0;
    std::optional<std::uint16_t> first_seq, last_seq;
    std::optional<core::event::Summary> summary;
    std::size_t heap_at_first_sent = 0, heap_peak_at_sent = 0;
    bool ended = false;
  };

  // Runs the probe to its end; `watchdog` stops it if it does not end by
  // itself, so a run that would never end fails instead of hanging.
  Tally run(ArpingProbe probe, std::chrono::seconds watchdog = 60s) {
    Tally t;
    auto channel = core::make_event_channel(ctx_.get_executor());
    auto running = probe.stop_handle();
    asio::co_spawn(
        ctx_,
        [](ArpingProbe p, core::EventSender tx) -> asio::awaitable<void> {
          auto outcome = co_await ArpingProbe::run(std::move(p), tx);
          co_await tx.finish(std::move(outcome));
        }(std::move(probe), core::EventSender(channel)),
        asio::detached);
    asio::steady_timer dog(ctx_, watchdog);
    dog.async_wait([running](asio::error_code ec) {
      if (!ec) running->stop();
    });
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto next = co_await channel->receive();
            if (!next || std::holds_alternative<core::StreamEnd>(*next)) break;
            const auto& item = *next;
            if (std::holds_alternative<core::Notice>(item)) continue;
            std::visit(
                [&](const auto& ev) {
                  using T = std::decay_t<decltype(ev)>;
                  if constexpr (std::is_same_v<T, core::event::Sent>) {
                    ++t.sent;
                    const std::size_t heap = heap_in_use();
                    if (!t.first_seq) t.heap_at_first_sent = heap;
                    t.heap_peak_at_sent = std::max(t.heap_peak_at_sent, heap);
                    if (!t.first_seq) t.first_seq = ev.seq;
                    t.last_seq = ev.seq;
                  } else if constexpr (std::is_same_v<T, core::event::Timeout>) {
                    ++t.timeouts;
                  } else if constexpr (std::is_same_v<T, core::event::ArpReceived>) {
                    ++t.replies;
                  } else if constexpr (std::is_same_v<T, core::event::Summary>) {
                    t.summary = ev;
                  } else {
                    ++t.others;
                  }
                },
                std::get<core::ProbeEvent>(item));
          }
          t.ended = true;
          dog.cancel();
        },
        asio::detached);
    ctx_.run();
    return t;
  }

  static inline lab::Netns* ns_ = nullptr;
  std::optional<lab::ScopedNetns> in_ns_;
  asio::io_context ctx_;
};

struct SourceCase {
  const char* what;
  const char* interface;
  std::optional<const char*> source;
  bool dad;
  std::string expected; // the source address, or the error's display text
};

TEST_F(ArpingLink, PicksItsSource) {
  const std::string no_ipv4 =
      "Configuration error: ioctl request 0x8915 failed for 'ap2': Cannot assign requested address (os error 99)";
  const SourceCase cases[] = {
      {"interface address", "ap0", std::nullopt, false, "192.0.2.1"},
      {"explicit source", "ap0", "198.51.100.7", false, "198.51.100.7"},
      {"DAD asks as 0.0.0.0", "ap0", std::nullopt, true, "0.0.0.0"},
      {"explicit source wins over DAD", "ap0", "198.51.100.7", true, "198.51.100.7"},
      // The interface's IPv4 address is only queried when it is needed.
      {"DAD on an interface without IPv4", "ap2", std::nullopt, true, "0.0.0.0"},
      {"explicit source on an interface without IPv4", "ap2", "203.0.113.5", false, "203.0.113.5"},
      {"interface without IPv4", "ap2", std::nullopt, false, no_ipv4},
      {"missing interface", "nosuch0", std::nullopt, true,
       "Configuration error: ioctl request 0x8933 failed for 'nosuch0': No such device (os error 19)"},
  };
  for (const auto& c : cases) {
    auto cfg = config(c.interface);
    if (c.source) cfg.source = make_address_v4(*c.source);
    cfg.dad = c.dad;
    auto probe = ArpingProbe::create(ctx_.get_executor(), cfg);
    EXPECT_EQ(probe ? probe->source_ip().to_string() : probe.error().display(), c.expected) << c.what;
  }
}

// The count bounds requests in 64 bits: the 16-bit sequence number wraps
// back to 0 after 65535 and must not keep the run going. The statistics of
// so long a run are running sums: the heap does not grow with the requests.
TEST_F(ArpingLink, CountAbove65536EndsInConstantMemory) {
  auto cfg = config("ap0");
  cfg.count = 65537;
  cfg.timeout = 0ns;
  cfg.interval = 0ns;
  auto probe = ArpingProbe::create(ctx_.get_executor(), cfg);
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  const auto t = run(std::move(*probe), 240s); // generous: sanitizer builds are slow
  ASSERT_TRUE(t.ended);
  ASSERT_TRUE(t.summary.has_value());
  EXPECT_EQ(t.sent, 65537u);
  EXPECT_EQ(t.timeouts, 65537u);
  EXPECT_EQ(t.first_seq, 0);
  EXPECT_EQ(t.last_seq, 0); // request 65537 carries the wrapped number
  EXPECT_EQ(t.summary->summary.transmitted, 65537u);
  EXPECT_EQ(t.summary->summary.received, 0u);
  EXPECT_EQ(t.summary->destination, "192.0.2.2");
  // Keeping every sample would take at least this much more.
  const std::size_t per_request_store = 65537 * sizeof(core::ProbeSample);
  EXPECT_LT(t.heap_peak_at_sent, t.heap_at_first_sent + per_request_store / 2)
      << "heap grew from " << t.heap_at_first_sent << " to " << t.heap_peak_at_sent << " bytes";
}

// A send that fails (the interface went down) is a lost request: a Timeout
// without a Sent, counted in the summary, logged, and followed by the usual
// pause rather than an immediate retry.
TEST_F(ArpingLink, FailedSendIsALostRequestAndPauses) {
  auto cfg = config("ap0");
  cfg.count = 3;
  cfg.interval = 200ms;
  cfg.timeout = 5s; // never reached: no window opens without a send
  auto probe = ArpingProbe::create(ctx_.get_executor(), cfg);
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  exec("ip link set down ap0");

  core::set_log_filter("trelvix_probes::arping::probe=warn");
  testing::internal::CaptureStdout();
  const auto t = run(std::move(*probe), 30s);
  core::logger("trelvix_probes::arping::probe")->flush();
  const std::string log = testing::internal::GetCapturedStdout();
  core::set_log_filter("");

  ASSERT_TRUE(t.ended);
  ASSERT_TRUE(t.summary.has_value());
  EXPECT_EQ(t.sent + t.replies + t.others, 0u);
  EXPECT_EQ(t.timeouts, 3u);
  EXPECT_EQ(t.summary->summary.transmitted, 3u);
  EXPECT_EQ(t.summary->summary.received, 0u);
  const std::string line = "Failed to send ARP packet: I/O error: Network is down (os error 100)";
  std::size_t seen = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++seen;
  EXPECT_EQ(seen, 3u) << log;
  // Two pauses separate the three attempts (none after the last).
  EXPECT_GE(t.summary->summary.time_ms, 400u);
}

} // namespace
} // namespace trelvix::probes::arping
