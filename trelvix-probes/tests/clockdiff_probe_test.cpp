// The clockdiff run against a scripted network: what is sent, what each wait
// does with datagrams that are not the reply, and what the run reports;
// every case once with the answers already queued and once with them
// arriving later.
#include <cerrno>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "trelvix/probes/clockdiff/probe.hpp"
#include "run_events.hpp"
#include "scripted_transport.hpp"
#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/protocol/icmp.hpp"

namespace trelvix::probes::clockdiff {
namespace {

using namespace std::chrono_literals;

using test_support::Delivery;
using Datagram = test_support::ScriptedDatagram;

const core::IpAddr kTarget = test_support::kScriptedPeer;
const core::IpAddr kStranger = asio::ip::make_address("203.0.113.9");
constexpr std::uint16_t kIdent = 0x4242;

struct Request {
  std::uint16_t ident, seq;
  std::uint32_t originate;
};

// A timestamp message as a raw socket delivers it (IPv4 header first).
Datagram ts_message(std::uint8_t type, std::uint16_t ident, std::uint16_t seq, std::uint32_t originate,
                    std::uint32_t stamp, core::IpAddr from = kTarget) {
  std::vector<std::uint8_t> b(40, 0);
  b[0] = 0x45;
  b[9] = 1;
  auto icmp = std::span(b).subspan(20);
  icmp[0] = type;
  core::store_be16(icmp, 4, ident);
  core::store_be16(icmp, 6, seq);
  core::store_be32(icmp, 8, originate);
  core::store_be32(icmp, 12, stamp);
  core::store_be32(icmp, 16, stamp);
  core::store_be16(icmp, 2, core::internet_checksum(icmp));
  return {std::move(b), from};
}

// The true reply of a target whose clock is `ahead_ms` ahead of ours.
Datagram true_reply(const Request& r, std::uint32_t ahead_ms = 0) {
  return ts_message(14, r.ident, r.seq, r.originate, (r.originate + ahead_ms) % 86'400'000);
}

// Each send asks `respond` for the datagrams it makes readable; a receive
// with nothing readable (or on its way) ends as its timeout would, at once.
// `fail_send` makes a send fail. After `max_sends` sends it stops the run,
// so a run that does not end by itself fails its test instead of hanging
// it.
struct ScriptedNetwork {
  std::function<std::vector<Datagram>(const Request&)> respond;
  std::function<bool(std::uint16_t seq)> fail_send;
  std::shared_ptr<test_support::ScriptedLink> link = std::make_shared<test_support::ScriptedLink>();
  std::vector<Request> sent;
  std::vector<core::IpAddr> destinations;
  std::uint64_t max_sends = 1000;
  core::RunningHandle running;
};

std::unique_ptr<transport::Transport> scripted(std::shared_ptr<ScriptedNetwork> st) {
  auto link = st->link;
  return std::make_unique<test_support::ScriptedTransport>(
      link,
      [st](std::span<const std::uint8_t> message,
           transport::SocketAddr destination) -> std::expected<std::vector<Datagram>, core::Error> {
        auto h = core::IcmpTimestampHeader::from_bytes(message);
        EXPECT_TRUE(h.has_value());
        EXPECT_EQ(core::internet_sum(message), 0xFFFF);
        Request r{h->get_identifier(), h->get_sequence(), h->get_originate()};
        if (st->fail_send && st->fail_send(r.seq)) return std::unexpected(core::Error::io(ENETUNREACH));
        st->sent.push_back(r);
        st->destinations.push_back(destination.ip);
        if (st->sent.size() >= st->max_sends) st->running->stop();
        if (!st->respond) return std::vector<Datagram>{};
        return st->respond(r);
      });
}

using Outcome = test_support::RunEvents;

class ClockdiffRun : public ::testing::TestWithParam<Delivery> {
 protected:
  void SetUp() override { net->link->delivery = GetParam(); }

  std::shared_ptr<ScriptedNetwork> net = std::make_shared<ScriptedNetwork>();

  Outcome run(std::uint32_t count, bool stop_first = false) {
    ClockdiffProbe probe(ClockdiffConfig{kTarget.to_string(), 1s, 0ms, count}, scripted(net), kIdent);
    net->running = probe.stop_handle();
    if (stop_first) net->running->stop();
    asio::io_context io;
    Outcome out;
    test_support::spawn_run(io, std::move(probe), out);
    io.run();
    return out;
  }
};

TEST_P(ClockdiffRun, ForeignDatagramsAreSkippedAndTheWaitGoesOn) {
  // Everything a raw socket may see before the reply, in one wait each time.
  net->respond = [](const Request& r) {
    return std::vector<Datagram>{
        ts_message(13, r.ident, r.seq, r.originate, 0),                        // our request, looped back
        ts_message(0, r.ident, r.seq, r.originate, 0),                         // someone's echo reply
        ts_message(14, r.ident ^ 1, r.seq, r.originate, r.originate + 9000),   // another program's reply
        ts_message(14, r.ident, r.seq - 1, r.originate, r.originate + 9000),   // a late reply
        ts_message(14, r.ident, r.seq, r.originate, r.originate + 9000, kStranger), // spoofed sender
        {{0x45, 0, 0, 24}, kTarget},                                           // too short
        true_reply(r, 3000),
    };
  };
  const auto out = run(4);
  ASSERT_TRUE(out.result.has_value() && out.result->has_value());
  EXPECT_TRUE(out.all<core::event::Timeout>().empty());
  EXPECT_TRUE(net->link->empty());
  const auto results = out.all<core::event::ClockdiffResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].samples, 4u);
  // The true offset is 3 s; the replies arrive at once, so only clock ticks
  // between send and receive blur it (a foreign reply would say 9 s).
  ASSERT_TRUE(results[0].offset_us && results[0].delay_us);
  EXPECT_NEAR(static_cast<double>(*results[0].offset_us), 3'000'000.0, 2'000.0);
  EXPECT_LE(*results[0].delay_us, 2'000u);
}

TEST_P(ClockdiffRun, SilentTargetGivesTimeoutsAndAnEmptyResult) {
  const auto out = run(3);
  ASSERT_EQ(out.events.size(), 1u + 3 * 2 + 1);
  const auto* dns = std::get_if<core::event::DnsResolved>(&out.events.front());
  ASSERT_NE(dns, nullptr);
  EXPECT_EQ(dns->hostname, kTarget.to_string());
  EXPECT_EQ(dns->addresses, std::vector<core::IpAddr>{kTarget});
  for (std::uint16_t seq = 0; seq < 3; ++seq) {
    const auto* sent = std::get_if<core::event::Sent>(&out.events[1 + 2 * seq]);
    const auto* timeout = std::get_if<core::event::Timeout>(&out.events[2 + 2 * seq]);
    ASSERT_NE(sent, nullptr);
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(sent->seq, seq);
    EXPECT_EQ(sent->size, 20u);
    EXPECT_EQ(timeout->seq, seq);
    EXPECT_EQ(net->sent[seq].ident, kIdent);
    EXPECT_EQ(net->destinations[seq], kTarget);
  }
  const auto* result = std::get_if<core::event::ClockdiffResult>(&out.events.back());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->samples, 0u);
  EXPECT_EQ(result->offset_us, std::nullopt);
  EXPECT_EQ(result->delay_us, std::nullopt);
}

TEST_P(ClockdiffRun, NothingIsSentForCountZeroOrAStopBeforeTheStart) {
  for (const bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped before start" : "count 0");
    net->sent.clear();
    const auto out = run(stop_first ? 5 : 0, stop_first);
    EXPECT_TRUE(net->sent.empty());
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<core::event::DnsResolved>(out.events[0]));
    const auto* result = std::get_if<core::event::ClockdiffResult>(&out.events[1]);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->samples, 0u);
  }
}

// A failed send is a lost request: a Timeout without a Sent, and the user
// hears of the failure once.
TEST_P(ClockdiffRun, FailedSendIsALostRequestToldOnce) {
  net->fail_send = [](std::uint16_t seq) { return seq == 1 || seq == 2; };
  net->respond = [](const Request& r) { return std::vector<Datagram>{true_reply(r)}; };
  const auto out = run(4);
  std::vector<std::uint16_t> sent_seqs;
  for (const auto& s : out.all<core::event::Sent>()) sent_seqs.push_back(s.seq);
  EXPECT_EQ(sent_seqs, (std::vector<std::uint16_t>{0, 3}));
  std::vector<std::uint16_t> lost;
  for (const auto& t : out.all<core::event::Timeout>()) lost.push_back(t.seq);
  EXPECT_EQ(lost, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(out.notices, std::vector<std::string>{"sendto: Network is unreachable"});
  EXPECT_EQ(out.all<core::event::ClockdiffResult>().at(0).samples, 2u);
}

TEST_P(ClockdiffRun, CountAboveTheSequenceSpaceEnds) {
  // 65 537 requests: the sequence number wraps once and the run still stops
  // at the count.
  constexpr std::uint32_t kCount = 65'537;
  net->max_sends = kCount + 10;
  net->respond = [](const Request& r) { return std::vector<Datagram>{true_reply(r)}; };
  const auto out = run(kCount);
  EXPECT_EQ(net->sent.size(), kCount);
  const auto sent = out.all<core::event::Sent>();
  ASSERT_EQ(sent.size(), kCount);
  EXPECT_EQ(sent[65'535].seq, 65'535);
  EXPECT_EQ(sent.back().seq, 0);
  EXPECT_EQ(out.all<core::event::ClockdiffResult>().at(0).samples, kCount);
}

// A receive that fails ends the wait as its timeout would: the request is
// still reported as not answered, and the run goes on.
TEST_P(ClockdiffRun, ReceiveErrorIsAnUnansweredRequest) {
  net->respond = [](const Request& r) {
    if (r.seq == 1) return std::vector<Datagram>{{.bytes = {}, .recv_errno = ENETDOWN}};
    return std::vector<Datagram>{true_reply(r)};
  };
  const auto out = run(3);
  std::vector<std::uint16_t> unanswered;
  for (const auto& t : out.all<core::event::Timeout>()) unanswered.push_back(t.seq);
  EXPECT_EQ(unanswered, std::vector<std::uint16_t>{1});
  EXPECT_EQ(out.all<core::event::Sent>().size(), 3u);
  EXPECT_EQ(out.all<core::event::ClockdiffResult>().at(0).samples, 2u);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, ClockdiffRun, ::testing::Values(Delivery::Queued, Delivery::Later),
                         [](const auto& info) { return test_support::delivery_name(info.param); });

} // namespace
} // namespace trelvix::probes::clockdiff
