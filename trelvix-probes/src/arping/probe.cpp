#include "trelvix/probes/arping/probe.hpp"

#include <linux/if_packet.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

// One round's bookkeeping shared by the window and the caller.
struct Round {
  std::uint16_t seq = 0;
  Clock::time_point sent_at;
  bool answered = false;
};

} // namespace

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

asio::awaitable<core::RunOutcome> ArpingProbe::run(ArpingProbe probe, core::EventSender events) {
  const auto log = core::logger("trelvix_probes::arping::probe");
  const ArpingConfig& cfg = probe.config_;
  auto& socket = probe.socket_;
  auto& running = *probe.running_;
  const core::IpAddr target_ip(cfg.target);

  running.start();
  const auto start = Clock::now();
  SummaryAccumulator stats;
  const ReplyMatch match{cfg.target, probe.source_ip_, probe.local_mac_};
  SendFailureNotes send_failures;
  // Every request is the same 28 bytes; only its time differs.
  const auto request = core::ArpPacket::request(probe.local_mac_, probe.source_ip_, cfg.target).to_bytes();
  std::array<std::uint8_t, kRecvBuffer> buffer{};
  asio::steady_timer pause(co_await asio::this_coro::executor);

  std::uint16_t seq = 0;
  std::uint64_t attempted = 0;
  while (running.is_running() && (cfg.count == 0 || attempted < cfg.count)) {
    Round round{seq, Clock::now(), false};
    auto sent = co_await socket.send_arp(request, core::MacAddr::broadcast());
    ++attempted;
    auto interval = cfg.interval;

    if (!sent) {
      // Lost like an unanswered request, and told once per kind of failure.
      log->warn("Failed to send ARP packet: {}", sent.error().display());
      if (auto note = send_failures.first("sendto", sent.error())) (void)co_await events.note(std::move(*note));
      interval = std::max(interval, core::Duration(kMinPauseAfterFailure));
    } else {
      core::ProbeEvent sent_ev = core::event::Sent{round.seq, kRequestSize};
      (void)co_await events.send(std::move(sent_ev));

      // The window runs to its deadline (later replies are duplicates); a
      // stop ends it at once.
      const auto deadline = core::saturating_deadline(Clock::now(), cfg.timeout);
      for (;;) {
        auto got = co_await socket.recv_arp(buffer, deadline, &running);
        if (!got) {
          if (got.error().kind() != core::Error::Kind::Timeout) {
            log->warn("Receive error: {}", got.error().display());
          }
          break;
        }
        const std::size_t len = std::min(got->len, buffer.size());
        auto reply = validate_arp_reply(std::span<const std::uint8_t>(buffer).first(len), got->packet_type, match);
        if (!reply) continue;

        const std::string from_mac = reply->sender_mac().to_string();
        if (round.answered) {
          core::ProbeEvent dup = core::event::ArpDuplicate{round.seq, from_mac, target_ip};
          (void)co_await events.send(std::move(dup));
          continue;
        }
        round.answered = true;
        const std::uint64_t rtt_us = core::whole_us(Clock::now() - round.sent_at);
        stats.add(core::ProbeSample{round.seq, core::SampleStatus::replied(), rtt_us, std::uint8_t{0}, len});
        core::ProbeEvent received = core::event::ArpReceived{round.seq, rtt_us, from_mac, target_ip};
        (void)co_await events.send(std::move(received));
        if (cfg.quit_on_reply) {
          running.stop();
          break;
        }
      }
    }

    if (!sent || !round.answered) {
      stats.add(core::ProbeSample{round.seq, core::SampleStatus::timed_out(), std::nullopt, std::nullopt, 0});
      core::ProbeEvent timeout = core::event::Timeout{round.seq};
      (void)co_await events.send(std::move(timeout));
    }

    if (!running.is_running()) break;
    ++seq; // wraps at 16 bits; `attempted` does the counting
    if (cfg.count != 0 && attempted >= cfg.count) break;
    if (interval > core::Duration::zero()) {
      (void)co_await core::pause_until(pause, core::saturating_deadline(Clock::now(), interval), running);
    }
  }

  core::ProbeEvent summary = core::event::Summary{stats.summary(Clock::now() - start), cfg.target.to_string()};
  (void)co_await events.send(std::move(summary));
  co_return core::RunOutcome{};
}

} // namespace trelvix::probes::arping
