/*
 * Sends ICMP echo requests to one destination, one at a time, and reports each result as an event,
 * with a summary at the end. A probe is created with a socket for each permitted address family,
 * because the destination's family is known only after run has looked it up; choose_socket then
 * keeps the matching one. The loop in run calls exchange, which sends a request and hands over to
 * await_answer, and that reads datagrams until answer_of recognises one or the wait ends. RunState
 * carries the buffers, the expected match and the statistics through these calls. The transport
 * pointer is set by choose_socket, so that must succeed before the first exchange.
 */
#include "trelvix/probes/ping/probe.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <random>
#include <utility>

#include <sys/socket.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <spdlog/logger.h>

#include "trelvix/probes/common/resolve.hpp"
#include "trelvix/probes/common/rtt.hpp"
#include "common/emit.hpp"
#include "common/send_failures.hpp"
#include "echo.hpp"
#include "trelvix/core/log.hpp"
#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/protocol/icmp.hpp"
#include "trelvix/core/protocol/icmpv6.hpp"
#include "trelvix/core/protocol/ip.hpp"
#include "trelvix/transport/raw_socket.hpp"
#include "trelvix/core/runtime/pause.hpp"
#include "trelvix/core/types/duration.hpp"

namespace trelvix::probes::ping {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMinRecvBuffer = 1500;
constexpr int kManyReceiveBuffer = 4 << 20;

} // namespace

// What one run changes as it goes. It lives in the frame of run, which awaits each coroutine it
// lends the state to, so the references they hold stay valid.
struct PingProbe::RunState {
  transport::SocketAddr to;
  // Not owned. Set by run before the first exchange, which dereferences it unchecked.
  const core::IpFamily* family = nullptr; // the destination's
  // Fixed for the run except for its sequence, which exchange sets after each successful send.
  ReplyMatch match;
  SummaryAccumulator stats;
  std::vector<std::uint8_t> request; // ICMP header and payload
  std::vector<std::uint8_t> buffer;
  std::optional<Clock::time_point> deadline_at; // -w
  SendFailureNotes send_failures;
  bool told_user_clock = false;
  // Wraps from 65535 to 0, so it says which request is awaited but not how many were made.
  std::uint16_t seq = 1;
  // Counted in full: the 16-bit sequence number wraps, the request count must not.
  std::uint64_t requests = 0;

  // The end of a wait that would otherwise end at `t`.
  Clock::time_point bounded(Clock::time_point t) const { return deadline_at ? std::min(t, *deadline_at) : t; }
  // Reaching the deadline exactly counts as past it; without a deadline this stays false.
  bool past_deadline() const { return deadline_at && Clock::now() >= *deadline_at; }
};

namespace {

// One family's ICMP socket with the options ping needs.
PingProbe::Socket open_socket(const asio::any_io_executor& ex, const core::IpFamily& family,
                              const PingConfig& config) {
  // A failure travels inside the Socket, so that open_sockets can keep one family's error while
  // another family works. A null transport is what marks a socket as unusable.
  PingProbe::Socket out;
  auto socket = transport::RawSocketTransport::create(ex, family);
  if (!socket) {
    out.error = std::move(socket.error());
    return out;
  }
  // Replies and the errors that can be about a request; nothing else wakes us.
  const auto& errors = family.error_types;
  auto filtered = socket->accept_only({family.echo_reply, errors[0], errors[1], errors[2], errors[3]});
  if (!filtered) {
    out.error = std::move(filtered.error());
    return out;
  }
  // A TTL that cannot be set makes the socket unusable, while the result of enlarging the receive
  // buffer further down is ignored.
  if (config.ttl) {
    if (auto set = socket->set_ttl(*config.ttl); !set) {
      out.error = std::move(set.error());
      return out;
    }
  }
  // Thousands of replies may be on their way at once in a run of many.
  if (config.many) socket->set_receive_buffer(kManyReceiveBuffer);
  // Read before the next statement moves the socket away.
  out.is_datagram = socket->is_datagram();
  out.transport = std::make_unique<transport::RawSocketTransport>(std::move(*socket));
  return out;
}

} // namespace

// Succeeds if at least one family opened. The error of a family that failed stays in its slot, and
// becomes the run's outcome only if the destination turns out to belong to it.
std::expected<PingProbe::Sockets, core::Error> PingProbe::open_sockets(const asio::any_io_executor& ex,
                                                                        const PingConfig& config) {
  Sockets sockets;
  std::optional<core::Error> first_failure;
  for (const core::IpFamily* family : core::kIpFamilies) {
    // A family left out here has neither transport nor error in its slot; choose_socket reports
    // EAFNOSUPPORT for it.
    if (!allows(config.family, *family)) continue;
    Socket& socket = sockets[family->index] = open_socket(ex, *family, config);
    // Copied, not moved: choose_socket may still need the error in the slot.
    if (socket.error && !first_failure) first_failure = socket.error;
  }
  // Without a socket of any family we may use, the run could not send.
  if (std::ranges::none_of(sockets, [](const Socket& s) { return s.transport != nullptr; }))
    return std::unexpected(std::move(*first_failure));
  return sockets;
}

std::uint16_t PingProbe::draw_identifier() {
  std::random_device rd;
  return static_cast<std::uint16_t>(rd() & 0xFFFF);
}

std::expected<PingProbe, core::Error> PingProbe::create(const asio::any_io_executor& ex, PingConfig config) {
  auto sockets = open_sockets(ex, config);
  if (!sockets) return std::unexpected(std::move(sockets.error()));
  return PingProbe(std::move(config), std::move(*sockets), draw_identifier());
}

// Puts the given transport in slot 0 and an unsupported-family error in slot 1, so a run succeeds
// only for destinations of the family whose index is 0.
PingProbe::PingProbe(PingConfig config, std::unique_ptr<transport::Transport> transport, bool is_datagram,
                     std::uint16_t identifier)
    : PingProbe(std::move(config),
                Sockets{Socket{std::move(transport), is_datagram, std::nullopt},
                        Socket{nullptr, false, core::Error::io(EAFNOSUPPORT)}},
                identifier) {}

PingProbe::PingProbe(PingConfig config, Sockets sockets, std::uint16_t identifier)
    : config_(std::move(config)),
      sockets_(std::move(sockets)),
      running_(core::make_running_flag()),
      identifier_(identifier),
      log_(core::logger("trelvix_probes::ping::probe")) {}

// Layout, big-endian: seconds in bytes 0 to 7, microseconds in 8 to 11, sequence in 12 and 13,
// zeros after that. A payload under 16 bytes is all zeros. The zero fill comes first because the
// same buffer serves each request.
void PingProbe::write_payload(std::span<std::uint8_t> payload, std::uint16_t seq,
                              std::chrono::system_clock::time_point now) {
  std::fill(payload.begin(), payload.end(), std::uint8_t{0});
  if (payload.size() < 16) return;
  // Before the epoch the stamp has no meaning: it stays zero.
  const auto since_epoch = std::max(now.time_since_epoch(), std::chrono::system_clock::duration::zero());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Taking off the whole seconds keeps this below 1,000,000, so it fits 32 bits: 1.5 s after the
  // epoch is stored as 1 and 500000.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs);
  core::store_be64(payload, 0, static_cast<std::uint64_t>(secs.count()));
  core::store_be32(payload, 8, static_cast<std::uint32_t>(micros.count()));
  core::store_be16(payload, 12, seq);
}

// Identifier, sequence and sender must all match. A late reply to an earlier request fails on the
// sequence and is passed over, not credited to the current one.
std::optional<core::event::Received> PingProbe::validate_echo_reply(std::span<const std::uint8_t> datagram,
                                                                    const transport::RecvResult& got,
                                                                    std::chrono::nanoseconds rtt,
                                                                    const ReplyMatch& match) {
  // The reported length is capped at the buffer's size, as first() must not be asked for more than
  // the span holds.
  const auto data = datagram.first(std::min(got.len, datagram.size()));
  const core::IpFamily& family = core::family_of(match.destination);
  const auto reply = echo_reply_of(data, family, match.is_datagram, match.identifier);
  if (!reply) return std::nullopt;
  if (reply->header.get_sequence() != match.sequence) return std::nullopt;
  if (got.from.ip != match.destination) return std::nullopt;

  core::event::Received r;
  r.seq = reply->header.get_sequence();
  r.rtt_us = core::whole_us(rtt);
  r.ttl = got.ttl.value_or(kDefaultReplyTtl);
  r.size = reply->message.size();
  r.from = got.from.ip;
  return r;
}

// Finds an ICMP error about the awaited request. An error about an earlier sequence gives nullopt,
// just like a datagram that has nothing to do with this run.
std::optional<core::event::IcmpError> PingProbe::match_icmp_error(std::span<const std::uint8_t> datagram,
                                                                  const transport::RecvResult& got,
                                                                  const ReplyMatch& match) {
  const auto data = datagram.first(std::min(got.len, datagram.size()));
  const core::IpFamily& family = core::family_of(match.destination);
  auto error = echo_error_of(data, got, family, match.is_datagram, match.identifier);
  if (!error || error->sequence != match.sequence) return std::nullopt;
  // The error queue of the datagram kind holds only our own requests.
  if (!got.icmp_error && !core::same_host(error->destination, match.destination)) return std::nullopt;
  error->event.seq = match.sequence;
  return std::move(error->event);
}

// A request that could not be sent still enters the statistics as unanswered. The unsent flag on
// the event is what tells it from a wait that ran out.
asio::awaitable<void> PingProbe::handle_send_failure(RunState& state, std::uint16_t seq, const core::Error& error,
                                                     core::EventSender& events) {
  log_->warn("Failed to send packet: {}", error.display());
  if (auto note = state.send_failures.first("sendto", error)) (void)co_await events.note(std::move(*note));
  state.stats.add({seq, core::SampleStatus::timed_out(), std::nullopt, std::nullopt, 0});
  core::event::Timeout lost{.seq = seq, .unsent = true};
  co_await emit(events, lost);
}

// Turns a datagram into the event to report and adds its sample to the statistics; nullopt means
// it was not ours and nothing was counted.
std::optional<PingProbe::Answer> PingProbe::answer_of(RunState& state, std::uint16_t seq, const SendTimes& sent,
                                                      const transport::RecvResult& got) {
  // Both clocks are read before any parsing, so that its cost does not lengthen the round trip.
  const auto mono_now = Clock::now();
  const auto real_now = std::chrono::system_clock::now();
  // The reply is what usually comes; an error about the request is looked
  // for only in what is not.
  auto reply =
      got.icmp_error ? std::nullopt : validate_echo_reply(state.buffer, got, std::chrono::nanoseconds::zero(), state.match);
  if (!reply) {
    if (auto error = match_icmp_error(state.buffer, got, state.match)) {
      // The code is read here because the next statement moves the error out.
      state.stats.add({seq, core::SampleStatus::error_reply(error->icmp_code), std::nullopt, std::nullopt, 0});
      return Answer(std::move(*error));
    }
    // Checked first: the address text costs more than the whole filter.
    if (log_->should_log(spdlog::level::debug)) {
      log_->debug("Passed over a datagram of {} bytes from {} while waiting for seq={}", got.len,
                  got.from.ip.to_string(), seq);
    }
    return std::nullopt;
  }
  // Timed only once it is ours: the transmit stamp costs a read of the
  // error queue.
  const auto timed = round_trip(sent, transport_->send_stamp(), got.stamp, mono_now, real_now);
  // Said once per run. If both stamps are missing, the message names the receive one.
  if ((!timed.kernel_send || !timed.kernel_receive) && !state.told_user_clock) {
    state.told_user_clock = true;
    log_->debug("No kernel {} time stamp; round-trip times use the user-space clock instead",
                timed.kernel_receive ? "transmit" : "receive");
  }
  // Replaces the zero passed to validate_echo_reply, and must do so before the sample is added.
  reply->rtt_us = core::whole_us(timed.rtt);
  state.stats.add({reply->seq, core::SampleStatus::replied(), reply->rtt_us, reply->ttl, reply->size});
  return Answer(std::move(*reply));
}

// Ends each request with one sample and one event: answer_of adds the sample for an answer, the
// code after the datagram branch adds it otherwise.
asio::awaitable<void> PingProbe::await_answer(RunState& state, std::uint16_t seq, const SendTimes& sent,
                                              Clock::time_point until, core::EventSender& events) {
  // Built once, outside the loop, so that a stream of foreign datagrams cannot prolong the wait.
  transport::Deadline deadline(until);
  for (;;) {
    auto got = co_await transport_->receive(state.buffer, deadline, running_.get());
    if (const auto* datagram = got.datagram()) {
      auto answer = answer_of(state, seq, sent, *datagram);
      if (!answer) continue;
      // In place without a coroutine frame while there is room: this and
      // Sent are the two events of every request of a flood.
      if (!std::visit([&events](auto& event) { return events.try_emit(event); }, *answer))
        co_await std::visit([&events](auto& event) { return emit(events, std::move(event)); }, *answer);
      co_return;
    }
    // Not answered: the wait ran out, a stop came, or the socket failed.
    if (const auto* failure = got.failure()) log_->warn("Receive error: {}", failure->display());
    // A stop during the wait also counts the pending request as timed out.
    state.stats.add({seq, core::SampleStatus::timed_out(), std::nullopt, std::nullopt, 0});
    core::event::Timeout timeout{seq};
    co_await emit(events, timeout);
    co_return;
  }
}

// Makes one request and sees it through to its result, then returns how long run should pause
// before the next.
asio::awaitable<core::Duration> PingProbe::exchange(RunState& state, core::EventSender& events) {
  const std::uint16_t seq = state.seq++;
  ++state.requests;
  const SendTimes times{Clock::now(), std::chrono::system_clock::now()};
  // The payload goes in before the header is written, since an ICMP checksum covers the payload
  // too.
  write_payload(std::span(state.request).subspan(core::IcmpHeader::kSize), seq, times.real);
  state.family->write_echo_request(state.request, identifier_, seq);
  auto sent = co_await transport_->send(state.request, state.to);
  if (!sent) {
    co_await handle_send_failure(state, seq, sent.error(), events);
    // With an interval of zero, a send that keeps failing would otherwise make the loop spin.
    co_return std::max(config_.interval, core::Duration(kMinPauseAfterFailure));
  }
  core::event::Sent sent_event{seq, state.request.size()};
  if (!events.try_emit(sent_event)) co_await emit(events, sent_event);
  state.match.sequence = seq;
  // The run's deadline and a stop end the wait as its own timeout would.
  const auto reply_deadline = state.bounded(core::saturating_deadline(Clock::now(), config_.timeout));
  // The timeout counts from after the send. With a timeout of 1 s and 0.4 s left before the run's
  // deadline, the wait lasts 0.4 s.
  co_await await_answer(state, seq, times, reply_deadline, events);
  co_return config_.interval;
}

// Meant for one call per probe: it closes the sockets of the other families, so a later
// destination of another family would find none.
core::RunOutcome PingProbe::choose_socket(const core::IpAddr& destination) {
  const core::IpFamily& family = core::family_of(destination);
  if (config_.size > family.max_echo_payload)
    return core::failed(core::Error::payload_too_large(config_.size, family.max_echo_payload, family.number),
                        core::Failure::Stage::Settings);
  for (Socket& other : sockets_) {
    if (&other != &sockets_[family.index]) other.transport.reset();
  }
  Socket& chosen = sockets_[family.index];
  if (!chosen.transport) return core::failed(chosen.error ? std::move(*chosen.error) : core::Error::io(EAFNOSUPPORT));
  // Borrowed from sockets_, which keeps ownership.
  transport_ = chosen.transport.get();
  return {};
}

// Takes the probe and the sender by value, so the coroutine frame owns them and cfg stays valid
// across suspensions. A failed look-up or socket choice returns before this function emits its
// first event.
asio::awaitable<core::RunOutcome> PingProbe::run(PingProbe probe, core::EventSender events) {
  const PingConfig& cfg = probe.config_;
  // Started before the look-up, so that an interrupt abandons it.
  probe.running_->start();
  auto destination = co_await resolve_for_run(cfg.target, cfg.destination, cfg.family, *probe.running_);
  if (!destination) {
    auto outcome = std::move(destination.error());
    co_return outcome;
  }
  if (auto chosen = probe.choose_socket(*destination); !chosen) co_return chosen;

  // Taken after the look-up, so a slow one uses up neither the deadline nor the summary's elapsed
  // time.
  const auto start = Clock::now();
  RunState state;
  // ICMP has no ports, hence the 0.
  state.to = {*destination, 0};
  state.family = &core::family_of(*destination);
  state.match = {probe.sockets_[state.family->index].is_datagram, probe.identifier_, 0, *destination};
  state.request.resize(core::IcmpHeader::kSize + cfg.size);
  // Room for the largest reply with the largest IP header, and for an error
  // quoting the whole request: a cut message would fail its checksum and
  // never count.
  const std::size_t headers = state.family->max_ip_header_len + core::IcmpHeader::kSize;
  // An error holds its own IP and ICMP headers, then the quoted ones and the payload. With a
  // 60-byte IP header and an 8-byte ICMP header, a size of 2000 needs 2 * 68 + 2000 = 2136 bytes;
  // a size of 56 needs 192 and gets the minimum of 1500.
  state.buffer.resize(std::max(kMinRecvBuffer, 2 * headers + cfg.size));
  if (cfg.deadline) state.deadline_at = core::saturating_deadline(start, core::whole_seconds(*cfg.deadline));
  {
    core::event::DnsResolved resolved;
    resolved.hostname = cfg.target;
    resolved.addresses.push_back(*destination);
    co_await emit(events, std::move(resolved));
  }

  asio::steady_timer pause(co_await asio::this_coro::executor);
  // A count of 0 means no limit. Failed sends count as well, since exchange increments requests
  // before sending.
  const auto count_reached = [&] { return cfg.count != 0 && state.requests >= cfg.count; };
  while (probe.running_->is_running() && !state.past_deadline() && !count_reached()) {
    const auto interval = co_await probe.exchange(state, events);
    // Tested again here so that the run does not sit through a pause after its last request.
    if (count_reached()) break;
    // The pause starts when the exchange ends, not when the request went out: an interval of 1 s
    // and an answer after 30 ms put requests about 1.03 s apart. Zero skips the pause altogether.
    if (interval > core::Duration::zero()) {
      (void)co_await core::pause_until(pause, state.bounded(core::saturating_deadline(Clock::now(), interval)),
                                       *probe.running_);
    }
  }

  // Reached however the loop ended, so a stopped or expired run still reports its totals.
  core::event::Summary summary;
  summary.summary = state.stats.summary(Clock::now() - start);
  summary.destination = cfg.target;
  co_await emit(events, std::move(summary));
  co_return core::RunOutcome{};
}

} // namespace trelvix::probes::ping
