/*
 * Runs request rounds against one target and turns the outcome into events and statistics. create
 * opens the Link for the target's address family, then run repeats round until the count is
 * reached or the running flag is cleared. Each round sends one request and has listen read answers
 * until a deadline. The link filters datagrams itself, so the loop handles only replies that
 * already matched. RunState lasts for the whole run, while Round is shared just between one round
 * and its listen.
 */
#include "trelvix/probes/arping/probe.hpp"

#include <linux/if_packet.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <spdlog/logger.h>

#include "arping/link.hpp"
#include "common/emit.hpp"
#include "common/send_failures.hpp"
#include "trelvix/probes/common/stats.hpp"
#include "trelvix/core/log.hpp"
#include "trelvix/core/runtime/pause.hpp"
#include "trelvix/core/types/duration.hpp"
#include "trelvix/core/types/events.hpp"
#include "trelvix/core/types/metrics.hpp"
#include "trelvix/transport/packet_socket.hpp"

namespace trelvix::probes::arping {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecvBuffer = 256;

// ARP over the interface's packet socket: a broadcast request, replies
// through validate_arp_reply.
class ArpLink final : public Link {
 public:
  // The request takes its sender fields from the same match that replies are checked against, so
  // the addresses asked from are the ones an answer must name.
  ArpLink(transport::PacketSocket socket, ArpingProbe::ReplyMatch match)
      : socket_(std::move(socket)), match_(match),
        request_(core::ArpPacket::request(match.local_mac, match.source, match.target).to_bytes()) {}

  core::IpAddr source() const override { return match_.source; }
  std::uint64_t request_size() const override { return core::ArpPacket::kSize; }
  std::string_view request_name() const override { return "ARP packet"; }

  asio::awaitable<std::expected<std::size_t, core::Error>> send_request() override {
    return socket_.send_arp(request_, core::MacAddr::broadcast());
  }

  asio::awaitable<LinkReceive> receive(transport::Deadline& deadline, core::RunningFlag* stop) override {
    auto got = co_await socket_.recv_arp(buffer_, deadline, stop);
    LinkReceive out = link_receive(got, [this](const transport::ArpFrame& frame) -> std::optional<LinkReply> {
      // The view is capped at the buffer: a reported length of 300 would give 256 bytes, never a
      // read past the array.
      const std::size_t len = std::min(frame.len, buffer_.size());
      auto reply = ArpingProbe::validate_arp_reply(std::span<const std::uint8_t>(buffer_).first(len),
                                                   frame.packet_type, match_);
      if (!reply) return std::nullopt;
      return LinkReply{reply->sender_mac().to_string(), std::nullopt, len};
    });
    co_return out;
  }

 private:
  transport::PacketSocket socket_;
  ArpingProbe::ReplyMatch match_;
  // Every request is the same 28 bytes; only its time differs.
  core::ArpPacket::Bytes request_{};
  std::array<std::uint8_t, kRecvBuffer> buffer_{};
};

std::expected<std::unique_ptr<Link>, core::Error> open_arp_link(const asio::any_io_executor& ex,
                                                                const ArpingConfig& config) {
  auto socket = transport::PacketSocket::new_arp(ex, config.interface);
  if (!socket) return std::unexpected(std::move(socket.error()));

  auto mac = transport::get_interface_mac(config.interface);
  if (!mac) return std::unexpected(std::move(mac.error()));

  asio::ip::address_v4 source;
  if (config.source) {
    // The source must be IPv4 like the target, since to_v4 throws on an IPv6 address.
    source = config.source->to_v4();
  } else if (!config.dad) {
    auto own = transport::get_interface_ipv4(config.interface);
    if (!own) return std::unexpected(std::move(own.error()));
    source = *own;
  } // DAD without an explicit source asks as 0.0.0.0

  const ArpingProbe::ReplyMatch match{config.target.to_v4(), source, *mac};
  return std::make_unique<ArpLink>(std::move(*socket), match);
}

} // namespace

struct ArpingProbe::RunState {
  std::shared_ptr<spdlog::logger> log = core::logger("trelvix_probes::arping::probe");
  SummaryAccumulator stats;
  core::IpAddr target_ip;
  SendFailureNotes send_failures;
  std::uint16_t seq = 0; // wraps at 16 bits; `attempted` does the counting
  std::uint64_t attempted = 0;
};

// One round's bookkeeping shared by the window and the caller.
struct ArpingProbe::Round {
  std::uint16_t seq = 0;
  Clock::time_point sent_at;
  bool answered = false;
};

ArpingProbe::ArpingProbe(ArpingConfig config, std::unique_ptr<Link> link)
    : config_(std::move(config)), link_(std::move(link)), running_(core::make_running_flag()) {}
ArpingProbe::ArpingProbe(ArpingProbe&&) noexcept = default;
ArpingProbe& ArpingProbe::operator=(ArpingProbe&&) noexcept = default;
ArpingProbe::~ArpingProbe() = default;

core::IpAddr ArpingProbe::source_ip() const { return link_->source(); }

std::expected<ArpingProbe, core::Error> ArpingProbe::create(const asio::any_io_executor& ex, ArpingConfig config) {
  auto link = config.target.is_v6() ? open_neighbour_link(ex, config) : open_arp_link(ex, config);
  if (!link) return std::unexpected(std::move(link.error()));
  return ArpingProbe(std::move(config), std::move(*link));
}

std::optional<core::ArpPacket> ArpingProbe::validate_arp_reply(std::span<const std::uint8_t> data,
                                                               std::uint8_t packet_type, const ReplyMatch& match) {
  // Another host's frame (promiscuous mode), or one we sent ourselves.
  if (packet_type != PACKET_HOST && packet_type != PACKET_BROADCAST) return std::nullopt;
  // Longer frames pass, because Ethernet pads a 28-byte ARP packet to 46 bytes of payload; shorter
  // ones are dropped before any field is decoded.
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

// Reports its result through round.answered. Returns at the deadline, on a stop, on a receive
// failure, or after the first reply when quit_on_reply is set.
asio::awaitable<void> ArpingProbe::listen(RunState& state, Round& round, Clock::time_point until,
                                          core::EventSender& events) {
  // The window closes at its deadline: a frame queued by then but not read
  // is left to the next round's window (a zero timeout reads nothing).
  transport::Deadline deadline(until);
  while (Clock::now() < until) {
    auto got = co_await link_->receive(deadline, running_.get());
    const std::optional<LinkReply>* datagram = got.datagram();
    // No datagram means expiry, stop or failure; just the failure is logged, and each of them
    // closes the window.
    if (!datagram) {
      if (const auto* failure = got.failure()) state.log->warn("Receive error: {}", failure->display());
      co_return;
    }
    // A frame that answers nothing keeps the window open, and the loop condition still bounds it
    // when such frames keep coming.
    if (!*datagram) continue;
    const LinkReply& reply = **datagram;

    // Duplicates are emitted but not added to the statistics, so a round contributes a single
    // sample.
    if (round.answered) {
      core::event::ArpDuplicate dup{round.seq, reply.from_mac, state.target_ip, reply.flags};
      co_await emit(events, std::move(dup));
      continue;
    }
    round.answered = true;
    const std::uint64_t rtt_us = core::whole_us(Clock::now() - round.sent_at);
    // Neither ARP nor an advertisement's hop limit (always 255) says how far it came.
    state.stats.add(core::ProbeSample{round.seq, core::SampleStatus::replied(), rtt_us, std::uint8_t{0}, reply.size});
    core::event::ArpReceived received{round.seq, rtt_us, reply.from_mac, state.target_ip, reply.flags};
    co_await emit(events, std::move(received));
    // Clears the same flag an outside stop uses, so run leaves its loop without another pause.
    // round.answered is already set, so no Timeout follows.
    if (config_.quit_on_reply) {
      running_->stop();
      co_return;
    }
  }
}

asio::awaitable<core::Duration> ArpingProbe::round(RunState& state, core::EventSender& events) {
  // The clock is read before the send, so the round-trip time includes the time the send itself
  // takes.
  Round round{state.seq, Clock::now(), false};
  auto sent = co_await link_->send_request();
  // Failed sends count as well: with a count of 3 and one failure, the run still ends after three
  // attempts.
  ++state.attempted;
  auto interval = config_.interval;
  if (!sent) {
    // Lost like an unanswered request, and told once per kind of failure.
    state.log->warn("Failed to send {}: {}", link_->request_name(), sent.error().display());
    if (auto note = state.send_failures.first("sendto", sent.error())) (void)co_await events.note(std::move(*note));
    // Without this minimum, an interval of zero would make run retry a failing send immediately.
    interval = std::max(interval, core::Duration(kMinPauseAfterFailure));
  } else {
    // Emitted before the deadline is computed, so time spent waiting on the event channel does not
    // shorten the listening window.
    core::event::Sent sent_event{round.seq, link_->request_size()};
    co_await emit(events, sent_event);
    // The window runs to its deadline (later replies are duplicates).
    co_await listen(state, round, core::saturating_deadline(Clock::now(), config_.timeout), events);
  }
  // Covers a failed send, a silent window, a receive failure and a stop alike, so each round adds
  // exactly one sample, answered or timed out.
  if (!round.answered) {
    state.stats.add(core::ProbeSample{round.seq, core::SampleStatus::timed_out(), std::nullopt, std::nullopt, 0});
    core::event::Timeout timeout{round.seq};
    co_await emit(events, timeout);
  }
  co_return interval;
}

// The probe is taken by value, so the coroutine owns it and the references to its config and flag
// stay valid across every suspension.
asio::awaitable<core::RunOutcome> ArpingProbe::run(ArpingProbe probe, core::EventSender events) {
  const ArpingConfig& cfg = probe.config_;
  auto& running = *probe.running_;
  running.start();
  const auto start = Clock::now();
  RunState state;
  state.target_ip = cfg.target;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // A count of 0 means no limit. With a count of 2, attempted is 1 after the first round, which
  // pauses, and 2 after the second, which goes straight to the summary.
  const auto count_reached = [&] { return cfg.count != 0 && state.attempted >= cfg.count; };

  while (running.is_running() && !count_reached()) {
    const auto interval = co_await probe.round(state, events);
    // Checked before the pause so that a stop during the round goes directly to the summary, which
    // is emitted however the loop ends.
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
