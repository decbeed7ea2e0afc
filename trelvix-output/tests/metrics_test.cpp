#include "trelvix/output/metrics.hpp"

#include <atomic>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trelvix::output {
namespace {

namespace ev = core::event;
using core::IpAddr;
using core::ProbeEvent;
using namespace std::chrono_literals;

IpAddr ip(const char* text) { return asio::ip::make_address(text); }

// Every sample of an exposition, by its name and labels as written.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// web1 and its twin (same name, same address) share their series; the
// third name holds an escape and a right-to-left override.
const ProbeEvent kTargets = ev::TargetList{std::make_shared<const std::vector<core::Target>>(std::vector<core::Target>{
    {"web1", ip("198.51.100.7")},
    {"v6\x1b\xe2\x80\xae.example", ip("2001:db8::7")},
    {"web1", ip("198.51.100.7")},
    {"silent", ip("203.0.113.9")}})};

const std::string kWeb1 = R"({address="198.51.100.7",family="ipv4",target="web1"})";
const std::string kSix = R"({address="2001:db8::7",family="ipv6",target="v6\\x1b\\xe2\\x80\\xae.example"})";
const std::string kSilent = R"({address="203.0.113.9",family="ipv4",target="silent"})";

ev::Received reply(std::uint16_t seq, std::uint64_t rtt_us, core::TargetIndex target) {
  return {.seq = seq, .rtt_us = rtt_us, .ttl = 64, .size = 64, .from = ip("198.51.100.7"), .target = target};
}

// A run's events as the loop hands them over: each counts in its own
// series, and the histogram's count and sum follow the replies received.
TEST(PingMetrics, EventsCountInTheirTargetsSeries) {
  PingMetrics metrics({.buckets = {0.001, 0.01}, .interval = 250ms});
  const std::vector<ProbeEvent> run = {
      kTargets,
      ev::Sent{1, 64, 0},
      ev::Sent{1, 64, 1},
      ev::Sent{1, 64, 2},
      reply(1, 500, 0),
      reply(1, 2000, 2),
      ev::Timeout{1, 1},
      ev::Sent{2, 64, 0},
      reply(2, 20000, 0),
      ev::Timeout{2, 1, true}, // never sent
      ev::IcmpError{2, 3, 1, "Destination Host Unreachable", 3},
      ev::IcmpError{3, 3, 0, "Destination Net Unreachable", 3},
      ev::IcmpError{4, 11, 0, "Time to live exceeded", 3},
      ev::IcmpError{5, 3, 0, "Time to live exceeded", 1}, // ICMPv6 type 3
      ev::LateReply{reply(1, 1'500'000, 1)},
      ev::DuplicateReply{reply(1, 600, 0)},
      ev::TargetSummary{},
      ev::RunTotals{},
  };
  for (const auto& e : run) metrics.observe(e);
  // Enough CPU time for the process's figure to show some (it counts in
  // ticks of 10 ms).
  while (std::clock() < CLOCKS_PER_SEC / 20) {
  }
  const auto got = samples(metrics.text());

  const std::map<std::string, std::string> want = {
      {"trelvix_ping_targets", "4"},
      {"trelvix_ping_interval_seconds", "0.25"},
      {"trelvix_ping_requests_sent_total" + kWeb1, "3"},
      {"trelvix_ping_requests_sent_total" + kSix, "1"},
      {"trelvix_ping_requests_sent_total" + kSilent, "0"},
      {"trelvix_ping_replies_received_total" + kWeb1, "3"},
      {"trelvix_ping_replies_received_total" + kSix, "0"},
      {"trelvix_ping_requests_lost_total" + kSix, "1"},
      {"trelvix_ping_requests_lost_total" + kWeb1, "0"},
      {"trelvix_ping_send_failures_total" + kSix, "1"},
      {"trelvix_ping_late_replies_total" + kSix, "1"},
      {"trelvix_ping_duplicate_replies_total" + kWeb1, "1"},
      {"trelvix_ping_duplicate_replies_total" + kSix, "0"},
      {R"(trelvix_ping_rtt_seconds_bucket{address="198.51.100.7",family="ipv4",target="web1",le="0.001"})", "1"},
      {R"(trelvix_ping_rtt_seconds_bucket{address="198.51.100.7",family="ipv4",target="web1",le="0.01"})", "2"},
      {R"(trelvix_ping_rtt_seconds_bucket{address="198.51.100.7",family="ipv4",target="web1",le="+Inf"})", "3"},
      {"trelvix_ping_rtt_seconds_count" + kWeb1, "3"},
      {"trelvix_ping_rtt_seconds_sum" + kWeb1, "0.0225"},
      {"trelvix_ping_rtt_seconds_count" + kSix, "0"},
      {R"(trelvix_ping_icmp_errors_total{address="203.0.113.9",family="ipv4",target="silent",kind="destination_unreachable"})",
       "2"},
      {R"(trelvix_ping_icmp_errors_total{address="203.0.113.9",family="ipv4",target="silent",kind="time_exceeded"})", "1"},
      {R"(trelvix_ping_icmp_errors_total{address="2001:db8::7",family="ipv6",target="v6\\x1b\\xe2\\x80\\xae.example",kind="time_exceeded"})",
       "1"},
  };
  for (const auto& [series, value] : want) {
    ASSERT_TRUE(got.contains(series)) << series << "\n" << metrics.text();
    EXPECT_EQ(got.at(series), value) << series;
  }
  // Kinds never seen add no series.
  for (const auto& [series, value] : got) {
    if (series.starts_with("trelvix_ping_icmp_errors_total")) {
      EXPECT_NE(value, "0") << series;
    }
  }
  // The process's own figures, as every client names them.
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_start_time_seconds", "process_open_fds", "process_max_fds"}) {
    ASSERT_TRUE(got.contains(name)) << name;
    EXPECT_GT(std::stod(got.at(name)), 0) << name;
  }
}

// Twenty buckets from 50 us doubling, the last at about 26 s.
TEST(PingMetrics, DefaultBucketsDoubleFrom50us) {
  const auto bounds = default_rtt_buckets();
  ASSERT_EQ(bounds.size(), 20u);
  EXPECT_DOUBLE_EQ(bounds.front(), 50e-6);
  EXPECT_DOUBLE_EQ(bounds.back(), 26.2144);
  PingMetrics metrics({.interval = 1s});
  metrics.observe(kTargets);
  metrics.observe(reply(1, 70, 0));
  const auto got = samples(metrics.text());
  EXPECT_EQ(got.at(R"(trelvix_ping_rtt_seconds_bucket{address="198.51.100.7",family="ipv4",target="web1",le="5e-05"})"), "0");
  EXPECT_EQ(got.at(R"(trelvix_ping_rtt_seconds_bucket{address="198.51.100.7",family="ipv4",target="web1",le="0.0001"})"), "1");
  EXPECT_EQ(got.at(R"(trelvix_ping_rtt_seconds_bucket{address="198.51.100.7",family="ipv4",target="web1",le="26.2144"})"), "1");
}

// A scrape while replies keep coming shows each reply in the received
// counter, the histogram's count and its sum alike: the writer runs until
// the reader has collected many times in the middle of it.
TEST(PingMetrics, AScrapeDuringRepliesShowsThemAgreeing) {
  PingMetrics metrics({.buckets = {0.001, 0.01}, .interval = 1s});
  metrics.observe(kTargets);
  constexpr int kReads = 300;
  std::atomic<int> reads{0};
  std::thread writer([&] {
    for (std::uint16_t seq = 0; reads.load() < kReads; ++seq) metrics.observe(reply(seq, seq % 2 ? 500 : 2000, 0));
  });
  int disagreeing = 0;
  std::string first;
  for (; reads.load() < kReads; ++reads) {
    const std::string text = metrics.text();
    const auto got = samples(text);
    const auto received = std::stoull(got.at("trelvix_ping_replies_received_total" + kWeb1));
    const auto count = std::stoull(got.at("trelvix_ping_rtt_seconds_count" + kWeb1));
    const auto le_1ms = std::stoull(
        got.at(R"(trelvix_ping_rtt_seconds_bucket{address="198.51.100.7",family="ipv4",target="web1",le="0.001"})"));
    // Replies alternate 2 ms and 0.5 ms, starting with 2 ms.
    const auto sum_us = std::llround(std::stod(got.at("trelvix_ping_rtt_seconds_sum" + kWeb1)) * 1e6);
    if (received != count || le_1ms != count / 2 || sum_us != static_cast<long long>(count / 2 * 500 + (count - count / 2) * 2000)) {
      if (++disagreeing == 1) first = text;
    }
  }
  writer.join();
  EXPECT_EQ(disagreeing, 0) << "of " << kReads << " scrapes; the first:\n" << first;
}

// Events before the target list, or about targets it does not hold, count
// nowhere (and break nothing).
TEST(PingMetrics, EventsAboutNoListedTargetCountNowhere) {
  PingMetrics metrics({.interval = 1s});
  metrics.observe(ev::Sent{1, 64, 0});
  metrics.observe(ev::IcmpError{1, 3, 1, "", 0});
  metrics.observe(kTargets);
  metrics.observe(ev::Sent{1, 64, 7});
  metrics.observe(ev::Timeout{1, core::kSingleTarget});
  for (const auto& [series, value] : samples(metrics.text())) {
    if (series.starts_with("trelvix_ping_") && !series.starts_with("trelvix_ping_interval") &&
        !series.starts_with("trelvix_ping_targets")) {
      EXPECT_EQ(value, "0") << series;
    }
  }
}

} // namespace
} // namespace trelvix::output
