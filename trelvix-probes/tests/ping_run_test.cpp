// The ping run against a scripted network: a fake transport that answers
// each request with a list of datagrams the test chooses, every case once
// with the answers already queued and once with them arriving later.
#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "trelvix/probes/ping/probe.hpp"
#include "run_events.hpp"
#include "scripted_transport.hpp"
#include "trelvix/core/log.hpp"
#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/protocol/icmp.hpp"

namespace {

using namespace std::chrono_literals;
using trelvix::core::Error;
using trelvix::core::IpAddr;
using trelvix::core::ProbeEvent;
using trelvix::probes::ping::PingConfig;
using trelvix::probes::ping::PingProbe;
using trelvix::transport::RecvResult;
using trelvix::transport::SocketAddr;
namespace ev = trelvix::core::event;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

using trelvix::probes::test_support::Delivery;
using Datagram = trelvix::probes::test_support::ScriptedDatagram;

const IpAddr kDest = trelvix::probes::test_support::kScriptedPeer;
const IpAddr kOther = asio::ip::make_address("203.0.113.9");
constexpr std::uint16_t kId = 0x7777;

// What the fake network saw and does; shared with the test because the
// probe (and the transport inside it) is gone when the run returns.
struct Network {
  std::function<std::vector<Datagram>(const Bytes& request)> answer;
  IpAddr destination = kDest;
  bool sends_fail = false;
  std::vector<Bytes> requests;
  std::vector<Clock::time_point> send_times;
  std::shared_ptr<trelvix::probes::test_support::ScriptedLink> link =
      std::make_shared<trelvix::probes::test_support::ScriptedLink>();
};

std::unique_ptr<trelvix::transport::Transport> scripted(std::shared_ptr<Network> net) {
  auto link = net->link;
  return std::make_unique<trelvix::probes::test_support::ScriptedTransport>(
      link,
      [net](std::span<const std::uint8_t> message,
            SocketAddr destination) -> std::expected<std::vector<Datagram>, Error> {
        net->send_times.push_back(Clock::now());
        if (net->sends_fail) return std::unexpected(Error::io(101));
        EXPECT_EQ(destination.ip, net->destination);
        net->requests.emplace_back(message.begin(), message.end());
        if (!net->answer) return std::vector<Datagram>{};
        return net->answer(net->requests.back());
      });
}

// The raw kind's view of an ICMP message: a 20-byte IPv4 header first.
Bytes with_ip_header(const Bytes& icmp) {
  Bytes out(20, 0);
  out[0] = 0x45;
  out[9] = 1;
  out.insert(out.end(), icmp.begin(), icmp.end());
  return out;
}

// The request turned into its reply, optionally altered first.
Bytes reply_to(const Bytes& request, const std::function<void(Bytes&)>& alter = {}) {
  Bytes icmp = request;
  icmp[0] = 0;
  if (alter) alter(icmp);
  trelvix::core::store_be16(icmp, 2, 0);
  trelvix::core::store_be16(icmp, 2, trelvix::core::internet_checksum(icmp));
  return with_ip_header(icmp);
}

std::uint16_t seq_of(const Bytes& request) { return trelvix::core::load_be16(request, 6); }

PingConfig config(std::uint64_t count) {
  PingConfig c;
  c.target = "far.example";
  c.destination = kDest;
  c.count = count;
  c.interval = 0s;
  c.timeout = 1s;
  return c;
}

using Outcome = trelvix::probes::test_support::RunEvents;

const trelvix::core::RawSummary& summary_of(const Outcome& o) { return std::get<ev::Summary>(o.events.back()).summary; }

Outcome run(PingProbe probe) {
  asio::io_context io;
  Outcome got;
  trelvix::probes::test_support::spawn_run(io, std::move(probe), got);
  io.run();
  EXPECT_TRUE(got.result.has_value()) << "the run never returned";
  return got;
}

PingProbe make_probe(std::shared_ptr<Network> net, PingConfig cfg) {
  return PingProbe(std::move(cfg), scripted(std::move(net)), false, kId);
}

class PingRun : public ::testing::TestWithParam<Delivery> {
 protected:
  std::shared_ptr<Network> network() const {
    auto net = std::make_shared<Network>();
    net->link->delivery = GetParam();
    return net;
  }
};

// Before the reply, the network delivers everything a receive step must pass
// over; the reply still counts, once, for the right request.
TEST_P(PingRun, PassesOverEverythingButTheCurrentReply) {
  auto net = network();
  net->answer = [](const Bytes& req) {
    const auto seq = seq_of(req);
    std::vector<Datagram> out;
    out.push_back({with_ip_header(req)}); // our own request, as on loopback
    out.push_back({reply_to(req, [](Bytes& m) { m[4] ^= 0x01; })});
    out.push_back({reply_to(req, [seq](Bytes& m) { trelvix::core::store_be16(m, 6, seq - 1); })});
    Bytes bad = reply_to(req);
    bad.back() ^= 0xFF;
    out.push_back({bad});
    Bytes short_one = reply_to(req);
    short_one.resize(27);
    out.push_back({short_one});
    out.push_back({reply_to(req), kOther});
    out.push_back({reply_to(req)});
    out.push_back({reply_to(req)}); // a duplicate: left for the next step, which passes it over
    return out;
  };
  auto o = run(make_probe(net, config(3)));
  ASSERT_TRUE(o.result.value().has_value());
  ASSERT_EQ(o.events.size(), 1u + 3 * 2 + 1);
  EXPECT_TRUE(std::holds_alternative<ev::DnsResolved>(o.events.front()));
  const auto received = o.all<ev::Received>();
  ASSERT_EQ(received.size(), 3u);
  for (std::uint16_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::holds_alternative<ev::Sent>(o.events[1 + 2 * i]));
    EXPECT_EQ(received[i].seq, i + 1);
    EXPECT_EQ(received[i].ttl, 63);
    EXPECT_EQ(received[i].size, 64u);
  }
  EXPECT_EQ(summary_of(o).transmitted, 3u);
  EXPECT_EQ(summary_of(o).received, 3u);
}

// With nothing but garbage arriving, the step ends in a timeout.
TEST_P(PingRun, GarbageOnlyEndsInTimeout) {
  auto net = network();
  net->answer = [](const Bytes& req) { return std::vector<Datagram>{{with_ip_header(req)}, {reply_to(req), kOther}}; };
  auto o = run(make_probe(net, config(2)));
  EXPECT_EQ(o.all<ev::Timeout>().size(), 2u);
  for (const auto& lost : o.all<ev::Timeout>()) EXPECT_FALSE(lost.unsent) << "request " << lost.seq;
  EXPECT_TRUE(o.all<ev::Received>().empty());
  EXPECT_EQ(summary_of(o).transmitted, 2u);
  EXPECT_EQ(summary_of(o).received, 0u);
  EXPECT_EQ(summary_of(o).loss_percent, 100.0);
}

// A flood of datagrams that are not the reply, faster than they are read,
// cannot hold a wait open past its deadline: the request times out while
// the flood is still going.
TEST_P(PingRun, FloodCannotHoldTheWaitOpen) {
  auto net = network();
  const auto flood_ends = Clock::now() + 5s;
  bool flood_over = false;
  net->link->flood = [&]() -> std::optional<Datagram> {
    flood_over = Clock::now() >= flood_ends;
    if (flood_over) return std::nullopt;
    return Datagram{reply_to(net->requests.back()), kOther};
  };
  PingConfig c = config(1);
  c.timeout = 20ms;
  auto o = run(make_probe(net, c));
  EXPECT_FALSE(flood_over);
  EXPECT_EQ(o.all<ev::Timeout>().size(), 1u);
  EXPECT_EQ(summary_of(o).transmitted, 1u);
  EXPECT_EQ(summary_of(o).received, 0u);
}

// The count is of requests, not sequence numbers: past 65535 the sequence
// wraps to 0 and the run still stops at the count.
TEST_P(PingRun, CountAbove65535EndsWhileSequenceWraps) {
  auto net = network();
  net->answer = [](const Bytes& req) { return std::vector<Datagram>{{reply_to(req)}}; };
  auto o = run(make_probe(net, config(70'000)));
  ASSERT_EQ(net->requests.size(), 70'000u);
  EXPECT_EQ(seq_of(net->requests[65'534]), 65'535);
  EXPECT_EQ(seq_of(net->requests[65'535]), 0);
  EXPECT_EQ(seq_of(net->requests.back()), 70'000 - 65'536);
  EXPECT_EQ(summary_of(o).transmitted, 70'000u);
  EXPECT_EQ(summary_of(o).received, 70'000u);
}

// Every request: identifier, sequence, checksum, and the payload stamp.
TEST_P(PingRun, RequestsOnTheWire) {
  auto net = network();
  auto cfg = config(2);
  cfg.size = 20;
  auto o = run(make_probe(net, cfg));
  ASSERT_EQ(net->requests.size(), 2u);
  for (std::uint16_t i = 0; i < 2; ++i) {
    const Bytes& r = net->requests[i];
    ASSERT_EQ(r.size(), 28u);
    auto header = trelvix::core::IcmpEchoPacket::verified_header(r);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->type(), 8);
    EXPECT_EQ(header->get_identifier(), kId);
    EXPECT_EQ(header->get_sequence(), i + 1);
    EXPECT_EQ(trelvix::core::load_be16(r, 8 + 12), i + 1);
  }
  const auto sent = o.all<ev::Sent>();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size, 28u);
}

// A failed send is a lost request (a Timeout marked unsent, without a
// Sent), told once, and followed by a pause of at least 10 ms even without
// an interval.
TEST_P(PingRun, FailedSendsAreLostRequestsAndNeverSpin) {
  for (auto interval : {0ms, 40ms}) {
    auto net = network();
    net->sends_fail = true;
    auto cfg = config(3);
    cfg.interval = interval;
    auto o = run(make_probe(net, cfg));
    ASSERT_EQ(net->send_times.size(), 3u);
    for (std::size_t i = 1; i < net->send_times.size(); ++i) {
      EXPECT_GE(net->send_times[i] - net->send_times[i - 1], std::max(interval, 10ms)) << "request " << i + 1;
    }
    EXPECT_TRUE(o.all<ev::Sent>().empty());
    EXPECT_EQ(o.all<ev::Timeout>().size(), 3u);
    for (const auto& lost : o.all<ev::Timeout>()) EXPECT_TRUE(lost.unsent) << "request " << lost.seq;
    EXPECT_EQ(summary_of(o).transmitted, 3u);
    EXPECT_EQ(summary_of(o).received, 0u);
    EXPECT_EQ(o.notices, std::vector<std::string>{"sendto: Network is unreachable"});
  }
}

// A router's error about the request in flight ends its wait: an IcmpError
// event, counted as not answered. Errors about other datagrams are passed
// over. Both socket kinds: the raw one sees the error as a datagram, the
// datagram kind reads it from the error queue.
TEST_P(PingRun, IcmpErrorsAboutOurRequest) {
  const IpAddr router = asio::ip::make_address("198.51.100.1");
  // An ICMP error from `router` quoting `request` (sent to `to`), as the
  // raw kind receives it: outer IPv4 header, ICMP error, quoted datagram.
  const auto error_about = [&](const Bytes& request, std::uint8_t type, std::uint8_t code, IpAddr to) {
    Bytes quoted(20, 0);
    quoted[0] = 0x45;
    quoted[9] = 1;
    trelvix::core::store_be32(quoted, 16, to.to_v4().to_uint());
    quoted.insert(quoted.end(), request.begin(), request.begin() + 8);
    Bytes icmp = {type, code, 0, 0, 0, 0, 0, 0};
    icmp.insert(icmp.end(), quoted.begin(), quoted.end());
    trelvix::core::store_be16(icmp, 2, trelvix::core::internet_checksum(icmp));
    Bytes out(20, 0);
    out[0] = 0x45;
    out[9] = 1;
    trelvix::core::store_be32(out, 12, router.to_v4().to_uint());
    out.insert(out.end(), icmp.begin(), icmp.end());
    return out;
  };

  auto net = network();
  net->answer = [&](const Bytes& req) {
    const auto seq = seq_of(req);
    std::vector<Datagram> out;
    out.push_back({error_about(req, 11, 0, kOther), router}); // about a datagram to someone else
    Bytes older = req;
    trelvix::core::store_be16(older, 6, seq - 1);
    out.push_back({error_about(older, 11, 0, kDest), router}); // about an earlier request
    out.push_back({error_about(req, seq == 1 ? 11 : 3, seq == 1 ? 0 : 1, kDest), router});
    return out;
  };
  auto o = run(make_probe(net, config(2)));
  const auto errors = o.all<ev::IcmpError>();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].seq, 1);
  EXPECT_EQ(errors[0].icmp_type, 11);
  EXPECT_EQ(errors[0].message, "Time to live exceeded (from 198.51.100.1)");
  EXPECT_EQ(errors[1].icmp_type, 3);
  EXPECT_EQ(errors[1].icmp_code, 1);
  EXPECT_EQ(errors[1].message, "Destination Host Unreachable (from 198.51.100.1)");
  EXPECT_TRUE(o.all<ev::Timeout>().empty());
  EXPECT_EQ(summary_of(o).transmitted, 2u);
  EXPECT_EQ(summary_of(o).received, 0u);

  // The datagram kind: the error queue holds our request's ICMP part.
  auto dnet = network();
  dnet->answer = [&](const Bytes& req) {
    Bytes other = req;
    trelvix::core::store_be16(other, 6, seq_of(req) + 7);
    return std::vector<Datagram>{
        {other, kDest, trelvix::transport::QueuedIcmpError{3, 0, 0, router}},
        {req, kDest, trelvix::transport::QueuedIcmpError{3, 0, 0, router}},
    };
  };
  auto datagram_probe = PingProbe(config(1), scripted(dnet), true, kId);
  auto d = run(std::move(datagram_probe));
  const auto derrors = d.all<ev::IcmpError>();
  ASSERT_EQ(derrors.size(), 1u);
  EXPECT_EQ(derrors[0].message, "Destination Net Unreachable (from 198.51.100.1)");
  EXPECT_EQ(summary_of(d).received, 0u);
}

// Runs that end before their first request still close with a summary.
TEST_P(PingRun, NoRequestWhenStoppedOrPastDeadline) {
  for (int variant = 0; variant < 2; ++variant) {
    auto net = network();
    auto cfg = config(0);
    if (variant == 0) cfg.deadline = 0;
    auto probe = make_probe(net, cfg);
    if (variant == 1) probe.stop_handle()->stop(); // before the run starts: must not be lost
    auto o = run(std::move(probe));
    EXPECT_TRUE(net->requests.empty()) << variant;
    ASSERT_EQ(o.events.size(), 2u) << variant;
    EXPECT_EQ(summary_of(o).transmitted, 0u);
    EXPECT_EQ(std::get<ev::Summary>(o.events.back()).destination, "far.example");
  }
}

// An IPv6 destination is refused before any event.
// A payload no datagram of the destination's family carries is refused once
// the destination is known, as a settings failure (the command words it as a
// usage error); the largest one that fits goes out.
TEST_P(PingRun, OversizedPayloadRefusedBeforeAnyEvent) {
  struct Case {
    const char* destination;
    std::uint64_t size;
    const char* refusal; // nullptr: sent
  };
  const Case cases[] = {
      {"192.0.2.2", 65508,
       "packet size 65508 is too large: at most 65507 data bytes fit in one IPv4 datagram"},
      {"2001:db8::2", 65528,
       "packet size 65528 is too large: at most 65527 data bytes fit in one IPv6 datagram"},
      {"2001:db8::2", 65527, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.destination) + " " + std::to_string(c.size));
    auto net = network();
    auto other = network(); // the other family's socket sees nothing
    auto cfg = config(1);
    cfg.destination = asio::ip::make_address(c.destination);
    cfg.size = c.size;
    net->destination = *cfg.destination;
    const bool v6 = cfg.destination->is_v6();
    PingProbe::Socket s4{scripted(v6 ? other : net), false, std::nullopt};
    PingProbe::Socket s6{scripted(v6 ? net : other), false, std::nullopt};
    auto o = run(PingProbe(cfg, PingProbe::Sockets{std::move(s4), std::move(s6)}, kId));
    EXPECT_TRUE(other->send_times.empty());
    if (c.refusal == nullptr) {
      EXPECT_TRUE(o.result.value().has_value());
      EXPECT_EQ(net->send_times.size(), 1u);
      continue;
    }
    ASSERT_FALSE(o.result.value().has_value());
    EXPECT_EQ(o.result.value().error().stage, trelvix::core::Failure::Stage::Settings);
    EXPECT_EQ(o.result.value().error().error.display(), c.refusal);
    EXPECT_TRUE(o.events.empty());
    EXPECT_TRUE(net->send_times.empty());
  }
}

// A receive that fails is not an answer, but the request it ended is still
// counted: transmitted, not answered, with its Timeout, and the failure is
// logged once. The next request goes on as usual.
TEST_P(PingRun, ReceiveErrorLeavesTheRequestCounted) {
  auto net = network();
  net->answer = [](const Bytes& req) {
    if (seq_of(req) == 1) return std::vector<Datagram>{{.bytes = {}, .recv_errno = ENETDOWN}};
    return std::vector<Datagram>{{reply_to(req)}};
  };
  trelvix::core::set_log_filter("trelvix_probes::ping::probe=warn");
  testing::internal::CaptureStdout();
  auto o = run(make_probe(net, config(2)));
  trelvix::core::logger("trelvix_probes::ping::probe")->flush();
  const std::string log = testing::internal::GetCapturedStdout();
  trelvix::core::set_log_filter("");

  ASSERT_TRUE(o.result.value().has_value());
  ASSERT_EQ(o.events.size(), 1u + 2 * 2 + 1);
  EXPECT_EQ(std::get<ev::Sent>(o.events[1]).seq, 1);
  EXPECT_EQ(std::get<ev::Timeout>(o.events[2]).seq, 1);
  EXPECT_EQ(std::get<ev::Received>(o.events[4]).seq, 2);
  EXPECT_EQ(summary_of(o).transmitted, 2u);
  EXPECT_EQ(summary_of(o).received, 1u);
  EXPECT_EQ(summary_of(o).loss_percent, 50.0);
  const std::string line = "Receive error: I/O error: Network is down (os error 100)";
  const auto first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Deliveries, PingRun, ::testing::Values(Delivery::Queued, Delivery::Later),
                         [](const auto& info) { return trelvix::probes::test_support::delivery_name(info.param); });

} // namespace
