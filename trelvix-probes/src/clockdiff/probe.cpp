#include "trelvix/probes/clockdiff/probe.hpp"

#include <chrono>
#include <random>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "trelvix/probes/common/resolve.hpp"
#include "common/send_failures.hpp"
#include "trelvix/core/log.hpp"
#include "trelvix/core/protocol/icmp.hpp"
#include "trelvix/transport/raw_socket.hpp"
#include "trelvix/core/runtime/pause.hpp"
#include "trelvix/core/types/duration.hpp"

namespace trelvix::probes::clockdiff {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRequestSize = core::IcmpTimestampHeader::kSize;

std::shared_ptr<spdlog::logger> probe_log() { return core::logger("trelvix_probes::clockdiff::probe"); }

asio::awaitable<void> pause(asio::steady_timer& timer, core::Duration interval, core::RunningFlag& running) {
  if (interval <= core::Duration::zero()) co_return;
  (void)co_await core::pause_until(timer, core::saturating_deadline(Clock::now(), interval), running);
}

} // namespace

std::expected<ClockdiffProbe, core::Error> ClockdiffProbe::create(const asio::any_io_executor& ex,
                                                                  ClockdiffConfig config) {
  auto socket = transport::RawSocketTransport::new_icmp_raw(ex);
  if (!socket) return std::unexpected(socket.error());
  // Timestamp replies only: the raw socket would see every ICMP message.
  if (auto filtered = socket->accept_only({core::icmpv4::kTimestampReply}); !filtered)
    return std::unexpected(filtered.error());
  auto transport = std::make_unique<transport::RawSocketTransport>(std::move(*socket));
  std::random_device rd;
  const auto identifier = static_cast<std::uint16_t>(rd());
  return ClockdiffProbe(std::move(config), std::move(transport), identifier);
}

ClockdiffProbe::ClockdiffProbe(ClockdiffConfig config, std::unique_ptr<transport::Transport> transport,
                               std::uint16_t identifier)
    : config_(std::move(config)),
      transport_(std::move(transport)),
      running_(core::make_running_flag()),
      identifier_(identifier),
      buffer_(std::make_unique<std::array<std::uint8_t, 1500>>()) {}

asio::awaitable<core::RunOutcome> ClockdiffProbe::run(ClockdiffProbe probe, core::EventSender events) {
  // Started before the look-up, so that an interrupt abandons it. ICMP
  // timestamps exist for IPv4 only: an IPv6 literal is refused (never
  // answered with a result that measured nothing), and a name takes its
  // IPv4 address.
  probe.running_->start();
  if (auto literal = parse_ip_literal(probe.config_.target); literal && literal->is_v6()) {
    auto failure = core::failed(core::Error::config(kNotOverIpv6));
    co_return failure;
  }
  auto destination = co_await resolve_for_run(probe.config_.target, std::nullopt, Family::V4, *probe.running_);
  if (!destination) {
    auto outcome = std::move(destination.error());
    co_return outcome;
  }
  {
    core::ProbeEvent ev = core::event::DnsResolved{probe.config_.target, {*destination}};
    co_await events.send(std::move(ev));
  }

  auto log = probe_log();
  auto& running = *probe.running_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const transport::SocketAddr to{*destination, 0};
  Totals totals;
  SendFailureNotes send_failures;
  // Counted in full: the 16-bit sequence number wraps, the request count must not.
  std::uint64_t requests = 0;
  const std::uint64_t count = probe.config_.count;

  while (running.is_running() && requests < count) {
    const auto seq = static_cast<std::uint16_t>(requests);
    const std::uint32_t originate = get_ms_since_midnight();
    const auto request =
        core::IcmpTimestampHeader::timestamp_request(probe.identifier_, seq, originate).to_bytes_with_checksum();
    log->debug("Sending timestamp request seq={} originate={}", seq, originate);

    auto sent = co_await probe.transport_->send(request, to);
    ++requests;
    if (!sent) {
      // Lost like an unanswered request, and told once per kind of failure.
      log->warn("Failed to send timestamp request: {}", sent.error().display());
      if (auto note = send_failures.first("sendto", sent.error())) (void)co_await events.note(std::move(*note));
      {
        core::ProbeEvent ev = core::event::Timeout{seq};
        co_await events.send(std::move(ev));
      }
      co_await pause(timer, std::max(probe.config_.interval, core::Duration(kMinPauseAfterFailure)), running);
      continue;
    }
    {
      core::ProbeEvent ev = core::event::Sent{seq, kRequestSize};
      co_await events.send(std::move(ev));
    }
    co_await probe.handle_recv(seq, *destination, events, totals);
    if (requests < count) co_await pause(timer, probe.config_.interval, running);
  }

  // Without a sample the offset and delay stay empty: nothing was measured.
  core::event::ClockdiffResult result;
  if (totals.samples > 0) {
    result.offset_us = totals.offset_us / static_cast<std::int64_t>(totals.samples);
    result.delay_us = totals.delay_us / totals.samples;
    result.samples = totals.samples;
  }
  core::ProbeEvent ev = result;
  co_await events.send(std::move(ev));
  co_return core::RunOutcome{};
}

asio::awaitable<void> ClockdiffProbe::handle_recv(std::uint16_t seq, const core::IpAddr& destination,
                                                  core::EventSender& events, Totals& totals) {
  auto log = probe_log();
  // One deadline for the whole wait: datagrams that are not our reply use up
  // none of the time that is left for the real one.
  transport::Deadline deadline(core::saturating_deadline(Clock::now(), config_.timeout));
  for (;;) {
    // A stop ends the wait as its timeout would.
    auto received = co_await transport_->receive(*buffer_, deadline, running_.get());
    const transport::RecvResult* got = received.datagram();
    if (!got) {
      // Not answered, whether the wait ran out or the socket failed.
      if (const auto* failure = received.failure()) {
        log->warn("Receive error: {}", failure->display());
      } else {
        log->debug("Timeout waiting for timestamp reply seq={}", seq);
      }
      core::ProbeEvent ev = core::event::Timeout{seq};
      co_await events.send(std::move(ev));
      co_return;
    }
    // The kernel's receive stamp when it gave one: the wake-up and the read
    // that follow it are not part of the trip.
    const std::uint32_t local = got->stamp ? ms_since_midnight(*got->stamp) : get_ms_since_midnight();
    const auto sample =
        validate_timestamp_reply(*buffer_, got->len, seq, local, identifier_, got->from.ip, destination);
    if (!sample) continue;
    log->debug("Received reply seq={} offset={}us delay={}us", seq, sample->offset_us, sample->delay_us);
    totals.offset_us += sample->offset_us;
    totals.delay_us += sample->delay_us;
    ++totals.samples;
    co_return;
  }
}

} // namespace trelvix::probes::clockdiff
