#include "trelvix/probes/arping/probe.hpp"

#include <linux/if_packet.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <spdlog/logger.h>

#include "common/emit.hpp"
#include "common/send_failures.hpp"
#include "trelvix/probes/common/stats.hpp"
#include "trelvix/core/log.hpp"
#include "trelvix/core/runtime/pause.hpp"
#include "trelvix/core/types/duration.hpp"
#include "trelvix/core/types/events.hpp"
#include "trelvix/core/types/metrics.hpp"

namespace trelvix::probes::arping {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecvBuffer = 256;
constexpr std::uint64_t kRequestSize = core::ArpPacket::kSize;

} // namespace

struct ArpingProbe::RunState {
  std::shared_ptr<spdlog::logger> log = core::logger("trelvix_probes::arping::probe");
  SummaryAccumulator stats;
  ReplyMatch match;
  core::IpAddr target_ip;
  SendFailureNotes send_failures;
  // Every request is the same 28 bytes; only its time differs.
  core::ArpPacket::Bytes request{};
  std::array<std::uint8_t, kRecvBuffer> buffer{};
  std::uint16_t seq = 0; // wraps at 16 bits; `attempted` does the counting
  std::uint64_t attempted = 0;
};

// One round's bookkeeping shared by the window and the caller.
struct ArpingProbe::Round {
  std::uint16_t seq = 0;
  Clock::time_point sent_at;
  bool answered = false;
};

std::expected<ArpingProbe, core::Error> ArpingProbe::create(const asio::any_io_executor& ex, ArpingConfig config) {
  auto socket = transport::PacketSocket::new_arp(ex, config.interface);
  if (!socket) return std::unexpected(std::move(socket.error()));

  auto mac = transport::get_interface_mac(config.interface);
  if (!mac) return std::unexpected(std::move(mac.error()));

  asio::ip::address_v4 source;
  if (config.source) {
    source = *config.source;
  } else if (!config.dad) {
    auto own = transport::get_interface_ipv4(config.interface);
    if (!own) return std::unexpected(std::move(own.error()));
    source = *own;
  } // DAD without an explicit source asks as 0.0.0.0

  return ArpingProbe(std::move(config), std::move(*socket), *mac, source);
}

std::optional<core::ArpPacket> ArpingProbe::validate_arp_reply(std::span<const std::uint8_t> data,
                                                               std::uint8_t packet_type, const ReplyMatch& match) {
  // Another host's frame (promiscuous mode), or one we sent ourselves.
  if (packet_type != PACKET_HOST && packet_type != PACKET_BROADCAST) return std::nullopt;
  if (data.size() < core::ArpPacket::kSize) return std::nullopt;
  auto packet = core::ArpPacket::from_bytes(data);
  if (!packet) return std::nullopt;
  // Other lengths lay the addresses out elsewhere: the fields below would be misread.
  if (packet->hardware_len() != core::MacAddr::kSize || packet->protocol_len() != 4) return std::nullopt;
  auto op = packet->get_operation();
  if (!op || *op != core::ArpOperation::Reply) return std::nullopt;
  if (packet->sender_ip() != match.target) return std::nullopt;
  if (packet->target_ip() != match.source || packet->target_mac() != match.local_mac) return std::nullopt;
  return *packet;
}

asio::awaitable<void> ArpingProbe::listen(RunState& state, Round& round, Clock::time_point until,
                                          core::EventSender& events) {
  // The window closes at its deadline: a frame queued by then but not read
  // is left to the next round's window (a zero timeout reads nothing).
  transport::Deadline deadline(until);
  while (Clock::now() < until) {
    auto got = co_await socket_.recv_arp(state.buffer, deadline, running_.get());
    const transport::ArpFrame* frame = got.datagram();
    if (!frame) {
      if (const auto* failure = got.failure()) state.log->warn("Receive error: {}", failure->display());
      co_return;
    }
    const std::size_t len = std::min(frame->len, state.buffer.size());
    auto reply = validate_arp_reply(std::span<const std::uint8_t>(state.buffer).first(len), frame->packet_type,
                                    state.match);
    if (!reply) continue;

    const std::string from_mac = reply->sender_mac().to_string();
    if (round.answered) {
      core::event::ArpDuplicate dup{round.seq, from_mac, state.target_ip};
      co_await emit(events, std::move(dup));
      continue;
    }
    round.answered = true;
    const std::uint64_t rtt_us = core::whole_us(Clock::now() - round.sent_at);
    state.stats.add(core::ProbeSample{round.seq, core::SampleStatus::replied(), rtt_us, std::uint8_t{0}, len});
    core::event::ArpReceived received{round.seq, rtt_us, from_mac, state.target_ip};
    co_await emit(events, std::move(received));
    if (config_.quit_on_reply) {
      running_->stop();
      co_return;
    }
  }
}

asio::awaitable<core::Duration> ArpingProbe::round(RunState& state, core::EventSender& events) {
  Round round{state.seq, Clock::now(), false};
  auto sent = co_await socket_.send_arp(state.request, core::MacAddr::broadcast());
  ++state.attempted;
  auto interval = config_.interval;
  if (!sent) {
    // Lost like an unanswered request, and told once per kind of failure.
    state.log->warn("Failed to send ARP packet: {}", sent.error().display());
    if (auto note = state.send_failures.first("sendto", sent.error())) (void)co_await events.note(std::move(*note));
    interval = std::max(interval, core::Duration(kMinPauseAfterFailure));
  } else {
    core::event::Sent sent_event{round.seq, kRequestSize};
    co_await emit(events, sent_event);
    // The window runs to its deadline (later replies are duplicates).
    co_await listen(state, round, core::saturating_deadline(Clock::now(), config_.timeout), events);
  }
  if (!round.answered) {
    state.stats.add(core::ProbeSample{round.seq, core::SampleStatus::timed_out(), std::nullopt, std::nullopt, 0});
    core::event::Timeout timeout{round.seq};
    co_await emit(events, timeout);
  }
  co_return interval;
}

asio::awaitable<core::RunOutcome> ArpingProbe::run(ArpingProbe probe, core::EventSender events) {
  const ArpingConfig& cfg = probe.config_;
  auto& running = *probe.running_;
  running.start();
  const auto start = Clock::now();
  RunState state;
  state.match = ReplyMatch{cfg.target, probe.source_ip_, probe.local_mac_};
  state.target_ip = core::IpAddr(cfg.target);
  state.request = core::ArpPacket::request(probe.local_mac_, probe.source_ip_, cfg.target).to_bytes();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto count_reached = [&] { return cfg.count != 0 && state.attempted >= cfg.count; };

  while (running.is_running() && !count_reached()) {
    const auto interval = co_await probe.round(state, events);
    if (!running.is_running()) break;
    ++state.seq;
    if (count_reached()) break;
    if (interval > core::Duration::zero()) {
      (void)co_await core::pause_until(pause, core::saturating_deadline(Clock::now(), interval), running);
    }
  }

  core::event::Summary summary{state.stats.summary(Clock::now() - start), cfg.target.to_string()};
  co_await emit(events, std::move(summary));
  co_return core::RunOutcome{};
}

} // namespace trelvix::probes::arping
