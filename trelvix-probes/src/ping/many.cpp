#include "trelvix/probes/ping/many.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/emit.hpp"
#include "common/send_failures.hpp"
#include "echo.hpp"
#include "trelvix/core/log.hpp"
#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/runtime/pause.hpp"
#include "trelvix/probes/common/request_table.hpp"
#include "trelvix/probes/common/resolve.hpp"
#include "trelvix/probes/common/rtt.hpp"
#include "trelvix/probes/common/schedule.hpp"
#include "trelvix/probes/common/stats.hpp"

namespace trelvix::probes::ping {

namespace {

using Clock = std::chrono::steady_clock;
using RealClock = std::chrono::system_clock;

// Sends happen on a grid of this step from the start: the requests due
// within a step go out together at its start. A wake-up costs more than a
// send, and a target's turn falls on the same point of the grid every
// period (periods of whole milliseconds), so its interval keeps its length
// however early in the step it is sent.
constexpr auto kStep = std::chrono::milliseconds(1);
// How long after its wait a request is remembered, so that a reply to it
// is known as late.
constexpr auto kLateWindow = std::chrono::seconds(5);
// Name look-ups running at once.
constexpr std::size_t kLookupsAtOnce = 8;
constexpr std::size_t kMinRecvBuffer = 1500;
// The sender reads what is queued before every this many sends.
constexpr int kSendsBetweenReads = 8;

struct Sending {
  core::TargetIndex target = 0;
  RealClock::time_point real; // read right before the send call
  std::optional<RealClock::time_point> stamp; // the kernel's transmit stamp
};
using Requests = RequestTable<Sending>;

struct PerTarget {
  SummaryAccumulator stats;
  std::uint32_t peer = 0;
  std::uint64_t requests = 0; // taken from the schedule, sent or not
  std::uint64_t late = 0;
  std::uint64_t duplicates = 0;
  bool answered = false;
};

std::string seconds_text(Clock::duration d) { return fmt::format("{:g}", std::chrono::duration<double>(d).count()); }

} // namespace

struct ManyPingProbe::Run {
  Run(ManyPingProbe& p, core::EventSender& e) : probe(p), cfg(p.config_), events(e) {}

  ManyPingProbe& probe;
  const PingConfig& cfg;
  core::EventSender& events;
  std::shared_ptr<spdlog::logger> log = core::logger("trelvix_probes::ping::many");

  std::shared_ptr<std::vector<core::Target>> targets = std::make_shared<std::vector<core::Target>>();
  std::uint64_t unresolved = 0;
  std::vector<PerTarget> per_target;
  std::vector<core::IpAddr> peer_addr; // by peer
  std::unordered_map<core::IpAddr, std::uint32_t> peer_of;
  std::optional<Requests> requests;
  std::uint64_t cookie = 0;
  std::vector<std::uint8_t> request; // ICMP header and payload
  SendFailureNotes send_failures;
  Clock::time_point start;
  std::optional<Clock::time_point> deadline_at; // -w
  bool schedule_done = false;
  asio::steady_timer* sender_pause = nullptr; // cancelled when the last wait ends early
  std::array<core::RunningHandle, core::kIpFamilies.size()> listening;

  bool past_deadline() const { return deadline_at && Clock::now() >= *deadline_at; }
  // Nothing is left to send or to wait for: the sender ends the run.
  void wake_sender_if_done() {
    if (schedule_done && requests->waiting() == 0 && sender_pause) sender_pause->cancel();
  }
};

ManyPingProbe::ManyPingProbe(PingConfig config, PingProbe::Sockets sockets, std::uint16_t identifier)
    : config_(std::move(config)),
      sockets_(std::move(sockets)),
      running_(core::make_running_flag()),
      identifier_(identifier) {}

namespace {

// The look-ups of the names among the targets, shared by the workers.
struct Lookups {
  const std::vector<std::string>& names;
  std::vector<std::optional<core::IpAddr>>& found;
  std::vector<std::size_t> pending; // indices into names
  std::size_t next = 0;
  std::size_t workers = 0;
  asio::steady_timer done;
};

asio::awaitable<void> look_up_some(Lookups& lookups, Family family, core::RunningFlag& stop,
                                   core::EventSender& events) {
  while (lookups.next < lookups.pending.size() && !stop.stop_requested()) {
    const std::size_t i = lookups.pending[lookups.next++];
    auto found = co_await resolve_target(lookups.names[i], family, &stop);
    if (found) {
      lookups.found[i] = *found;
    } else if (!stop.stop_requested()) {
      // As a run of one says it: "ping: NAME: ...".
      (void)co_await events.note(lookups.names[i] + ": " + found.error().error.display());
    }
  }
}

} // namespace

// The targets' addresses, in order: literals at once, names on the pool a
// few at a time. False when a stop came first.
static asio::awaitable<bool> resolve_targets(ManyPingProbe::Run& run, core::RunningFlag& running);

asio::awaitable<bool> resolve_targets(ManyPingProbe::Run& run, core::RunningFlag& running) {
  const auto& names = run.cfg.targets;
  std::vector<std::optional<core::IpAddr>> found(names.size());
  auto ex = co_await asio::this_coro::executor;
  Lookups lookups{names, found, {}, 0, 0, asio::steady_timer(ex)};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto literal = parse_ip_literal(names[i]);
    if (literal && allows(run.cfg.family, core::family_of(*literal))) found[i] = *literal;
    else lookups.pending.push_back(i);
  }
  if (!lookups.pending.empty()) {
    // Each worker waits on its own flag (a flag ends one wait at a time).
    std::vector<core::RunningHandle> stops;
    lookups.done.expires_at(Clock::time_point::max());
    for (std::size_t w = 0; w < std::min(kLookupsAtOnce, lookups.pending.size()); ++w) {
      auto stop = stops.emplace_back(core::make_running_flag());
      stop->start();
      ++lookups.workers;
      asio::co_spawn(ex, look_up_some(lookups, run.cfg.family, *stop, run.events),
                     [&lookups, stop](std::exception_ptr) {
                       if (--lookups.workers == 0) lookups.done.cancel();
                     });
    }
    while (lookups.workers > 0) {
      // The last worker to end cancels the wait.
      if (!co_await core::pause_until(lookups.done, Clock::now() + std::chrono::hours(24), running)) {
        for (auto& stop : stops) stop->stop();
        break;
      }
    }
    // Workers end soon once stopped (an abandoned look-up finishes on its
    // own): wait for them, since they use what lives here.
    while (lookups.workers > 0)
      (void)co_await lookups.done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (!running.is_running()) co_return false;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (found[i]) run.targets->push_back({names[i], *found[i]});
    else ++run.unresolved;
  }
  co_return true;
}

namespace {

asio::awaitable<void> emit_lost(ManyPingProbe::Run& run, core::TargetIndex target, std::uint16_t seq,
                                bool unsent = false) {
  run.per_target[target].stats.add({seq, core::SampleStatus::timed_out(), std::nullopt, std::nullopt, 0});
  core::event::Timeout lost{seq, target, unsent};
  co_await emit(run.events, lost);
}

// Ends the waits that ran out by `now` (every wait with `everything`).
asio::awaitable<void> end_waits(ManyPingProbe::Run& run, Clock::time_point now, bool everything) {
  std::vector<std::pair<core::TargetIndex, std::uint16_t>> lost;
  run.requests->expire(now, [&lost](const Requests::Request& r) { lost.emplace_back(r.info.target, r.seq); },
                       everything);
  for (const auto& [target, seq] : lost) co_await emit_lost(run, target, seq);
}

} // namespace

// What one datagram says: a reply, late reply or duplicate, or an error
// about one of our requests; anything else is passed over.
static asio::awaitable<void> take_datagram(ManyPingProbe::Run& run, const core::IpFamily& family, bool is_datagram,
                                           std::uint16_t identifier, std::span<const std::uint8_t> data,
                                           const transport::RecvResult& got);

// Room for the largest reply with the largest IP header, and for an error
// quoting the whole request.
static std::size_t receive_buffer_size(const core::IpFamily& family, const PingConfig& cfg) {
  const std::size_t headers = family.max_ip_header_len + core::IcmpHeader::kSize;
  return std::max(kMinRecvBuffer, 2 * headers + cfg.size);
}

// Reads what the sockets hold now (a bounded number of datagrams each).
// The sender calls it between its sends: when the output is slower than
// the replies, both the sender and the readers wait on it, and a reader
// that loses that race again and again would leave the replies to pile up
// in the socket until the kernel drops them.
static asio::awaitable<void> take_queued(ManyPingProbe::Run& run, PingProbe::Sockets& sockets,
                                         std::uint16_t identifier, std::vector<std::uint8_t>& buffer) {
  for (const core::IpFamily* family : core::kIpFamilies) {
    PingProbe::Socket& socket = sockets[family->index];
    if (!socket.transport) continue;
    transport::Deadline passed(Clock::time_point::min());
    for (;;) {
      auto got = co_await socket.transport->receive(buffer, passed, nullptr);
      const auto* datagram = got.datagram();
      if (!datagram) break;
      const auto data = std::span<const std::uint8_t>(buffer).first(std::min(datagram->len, buffer.size()));
      co_await take_datagram(run, *family, socket.is_datagram, identifier, data, *datagram);
    }
  }
}

// One request to `target`: sent, opened in the table and told; or lost
// when it could not be sent.
static asio::awaitable<void> send_one(ManyPingProbe::Run& run, PingProbe::Sockets& sockets, std::uint16_t identifier,
                                      core::TargetIndex target);

asio::awaitable<void> send_one(ManyPingProbe::Run& run, PingProbe::Sockets& sockets, std::uint16_t identifier,
                               core::TargetIndex target) {
  PerTarget& t = run.per_target[target];
  ++t.requests;
  const core::IpAddr& to = run.peer_addr[t.peer];
  const core::IpFamily& family = core::family_of(to);
  transport::Transport& transport = *sockets[family.index].transport;
  const std::uint16_t seq = run.requests->next_sequence(t.peer);
  const SendTimes times{Clock::now(), RealClock::now()};
  const auto payload = std::span(run.request).subspan(core::IcmpHeader::kSize);
  PingProbe::write_payload(payload, seq, times.real);
  if (payload.size() >= ManyPingProbe::kCookieEnd) core::store_be64(payload, ManyPingProbe::kCookieOffset, run.cookie);
  family.write_echo_request(run.request, identifier, seq);
  auto sent = co_await transport.send(run.request, {to, 0});
  if (!sent) {
    run.requests->skip(t.peer);
    if (auto note = run.send_failures.first("sendto", sent.error())) (void)co_await run.events.note(std::move(*note));
    co_await emit_lost(run, target, seq, true);
    co_return;
  }
  run.requests->open(t.peer, Sending{target, times.real, transport.send_stamp()}, times.mono);
  core::event::Sent told{seq, run.request.size(), target};
  if (!run.events.try_emit(told)) co_await emit(run.events, told);
}

// Sends on schedule and ends the waits that run out, until every target
// had its requests and every wait ended, the deadline, or a stop; then
// stops the readers.
static asio::awaitable<void> send_all(ManyPingProbe::Run& run, PingProbe::Sockets& sockets, std::uint16_t identifier,
                                      core::RunningFlag& running);

asio::awaitable<void> send_all(ManyPingProbe::Run& run, PingProbe::Sockets& sockets, std::uint16_t identifier,
                               core::RunningFlag& running) {
  const auto& cfg = run.cfg;
  const std::size_t n = run.targets->size();
  const auto period = Schedule::fit_period(n, cfg.interval, cfg.rate);
  if (period > cfg.interval) {
    (void)co_await run.events.note(fmt::format(
        "{} targets every {} s exceed --rate {}: each target is probed every {} s", n, seconds_text(cfg.interval),
        cfg.rate, seconds_text(period)));
  }
  const auto start = Clock::now();
  Schedule schedule(n, start, period, cfg.rate);
  const auto step_of = [start](Clock::time_point t) { return start + (t - start) / kStep * kStep; };
  asio::steady_timer pause(co_await asio::this_coro::executor);
  run.sender_pause = &pause;
  const auto more = [&](core::TargetIndex t) { return cfg.count == 0 || run.per_target[t].requests < cfg.count; };
  std::vector<std::uint8_t> buffer(receive_buffer_size(core::kIpv6, cfg));
  try {
    while (running.is_running() && !run.past_deadline()) {
      const auto now = Clock::now();
      co_await end_waits(run, now, false);
      int sent = 0;
      while (auto taken = schedule.take(step_of(now) + kStep - Clock::duration(1))) {
        if (sent++ % kSendsBetweenReads == 0) co_await take_queued(run, sockets, identifier, buffer);
        co_await send_one(run, sockets, identifier, taken->item);
        if (more(taken->item)) schedule.again(*taken);
      }
      run.schedule_done = schedule.empty();
      if (run.schedule_done && run.requests->waiting() == 0) break;
      auto wake = run.requests->next_expiry().value_or(Clock::time_point::max());
      if (auto due = schedule.next()) wake = std::min(wake, step_of(*due));
      if (run.deadline_at) wake = std::min(wake, *run.deadline_at);
      (void)co_await core::pause_until(pause, wake, running);
    }
  } catch (...) {
    run.sender_pause = nullptr;
    for (auto& l : run.listening) if (l) l->stop();
    throw;
  }
  run.sender_pause = nullptr;
  // A stop or the deadline: the waits still running end here, lost.
  co_await end_waits(run, Clock::now(), true);
  for (auto& l : run.listening) if (l) l->stop();
}

namespace {

// Whether a quoted or echoed request carries this run's cookie; one too
// short to carry it passes when `required` is false (an error may quote
// only the ICMP header).
bool has_cookie(std::span<const std::uint8_t> icmp, const ManyPingProbe::Run& run, bool required) {
  const std::size_t end = core::IcmpHeader::kSize + ManyPingProbe::kCookieEnd;
  if (run.cfg.size < ManyPingProbe::kCookieEnd) return true; // requests carry none
  if (icmp.size() < end) return !required;
  return core::load_be64(icmp, core::IcmpHeader::kSize + ManyPingProbe::kCookieOffset) == run.cookie;
}

} // namespace

asio::awaitable<void> take_datagram(ManyPingProbe::Run& run, const core::IpFamily& family, bool is_datagram,
                                    std::uint16_t identifier, std::span<const std::uint8_t> data,
                                    const transport::RecvResult& got) {
  const auto mono_now = Clock::now();
  const auto real_now = RealClock::now();
  auto reply = got.icmp_error ? std::nullopt : echo_reply_of(data, family, is_datagram, identifier);
  if (reply) {
    const auto peer = run.peer_of.find(got.from.ip);
    if (peer == run.peer_of.end()) co_return;
    auto* r = run.requests->find(peer->second, reply->header.get_sequence());
    if (!r || !has_cookie(reply->message, run, true)) co_return;
    // Nothing of `r` is used after an event is emitted: the table may drop
    // it meanwhile.
    const core::TargetIndex target = r->info.target;
    const auto timed = round_trip({r->sent, r->info.real}, r->info.stamp, got.stamp, mono_now, real_now);
    core::event::Received e{r->seq, core::whole_us(timed.rtt), got.ttl.value_or(kDefaultReplyTtl),
                            reply->message.size(), got.from.ip, target};
    PerTarget& t = run.per_target[target];
    if (r->state == Requests::State::Waiting) {
      run.requests->answered(*r);
      t.stats.add({e.seq, core::SampleStatus::replied(), e.rtt_us, e.ttl, e.size});
      t.answered = true;
      run.wake_sender_if_done();
      if (!run.events.try_emit(e)) co_await emit(run.events, e);
    } else if (r->state == Requests::State::Lost && !r->answered_late) {
      r->answered_late = true;
      ++t.late;
      core::event::LateReply late{std::move(e)};
      co_await emit(run.events, late);
    } else {
      ++t.duplicates;
      core::event::DuplicateReply duplicate{std::move(e)};
      co_await emit(run.events, duplicate);
    }
    co_return;
  }
  auto error = echo_error_of(data, got, family, is_datagram, identifier);
  if (!error) co_return;
  const auto peer = run.peer_of.find(error->destination);
  if (peer == run.peer_of.end()) co_return;
  auto* r = run.requests->find(peer->second, error->sequence);
  // An error about a request that was answered or lost already changes
  // nothing.
  if (!r || r->state != Requests::State::Waiting || !has_cookie(error->quoted_request, run, false)) co_return;
  const core::TargetIndex target = r->info.target;
  run.requests->answered(*r);
  run.per_target[target].stats.add(
      {error->sequence, core::SampleStatus::error_reply(error->event.icmp_code), std::nullopt, std::nullopt, 0});
  run.wake_sender_if_done();
  core::event::IcmpError e = std::move(error->event);
  e.seq = error->sequence;
  e.target = target;
  co_await emit(run.events, e);
}

// Reads one family's socket until the sender stops it.
static asio::awaitable<void> listen(ManyPingProbe::Run& run, PingProbe::Socket& socket, const core::IpFamily& family,
                                    std::uint16_t identifier);

asio::awaitable<void> listen(ManyPingProbe::Run& run, PingProbe::Socket& socket, const core::IpFamily& family,
                             std::uint16_t identifier) {
  if (!socket.transport) co_return;
  core::RunningFlag& stop = *run.listening[family.index];
  std::vector<std::uint8_t> buffer(receive_buffer_size(family, run.cfg));
  transport::Deadline never(Clock::time_point::max());
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (stop.is_running()) {
    auto got = co_await socket.transport->receive(buffer, never, &stop);
    if (auto* datagram = got.datagram()) {
      const auto data = std::span<const std::uint8_t>(buffer).first(std::min(datagram->len, buffer.size()));
      co_await take_datagram(run, family, socket.is_datagram, identifier, data, *datagram);
    } else if (const auto* failure = got.failure()) {
      // A socket that keeps failing must not spin.
      run.log->warn("Receive error: {}", failure->display());
      (void)co_await core::pause_until(pause, Clock::now() + kMinPauseAfterFailure, stop);
    }
  }
}

asio::awaitable<core::RunOutcome> ManyPingProbe::run(ManyPingProbe probe, core::EventSender events) {
  using namespace asio::experimental::awaitable_operators;
  probe.running_->start();
  Run run(probe, events);
  const PingConfig& cfg = probe.config_;
  if (!co_await resolve_targets(run, *probe.running_)) co_return core::RunOutcome{};

  // What the targets' families need: a payload they carry, a socket.
  std::array<bool, core::kIpFamilies.size()> used{};
  for (const auto& target : *run.targets) used[core::family_of(target.addr).index] = true;
  for (const core::IpFamily* family : core::kIpFamilies) {
    PingProbe::Socket& socket = probe.sockets_[family->index];
    if (!used[family->index]) {
      socket.transport.reset();
      continue;
    }
    if (cfg.size > family->max_echo_payload) {
      auto outcome = core::failed(core::Error::payload_too_large(cfg.size, family->max_echo_payload, family->number),
                                  core::Failure::Stage::Settings);
      co_return outcome;
    }
    if (!socket.transport) {
      auto outcome = core::failed(socket.error ? std::move(*socket.error) : core::Error::io(EAFNOSUPPORT));
      co_return outcome;
    }
  }

  // An empty list probes nothing: said, and the totals fail the run.
  if (run.targets->empty() && run.unresolved == 0) (void)co_await events.note("no targets to probe");
  run.start = Clock::now();
  if (cfg.deadline) run.deadline_at = core::saturating_deadline(run.start, core::whole_seconds(*cfg.deadline));
  if (!run.targets->empty()) {
    run.per_target.resize(run.targets->size());
    for (std::size_t i = 0; i < run.targets->size(); ++i) {
      const auto& addr = (*run.targets)[i].addr;
      auto [at, added] = run.peer_of.try_emplace(addr, static_cast<std::uint32_t>(run.peer_addr.size()));
      if (added) run.peer_addr.push_back(addr);
      run.per_target[i].peer = at->second;
    }
    run.requests.emplace(run.peer_addr.size(), cfg.timeout, kLateWindow);
    std::random_device rd;
    run.cookie = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    run.request.resize(core::IcmpHeader::kSize + cfg.size);

    core::event::TargetList list{run.targets};
    co_await emit(events, list);

    for (const core::IpFamily* family : core::kIpFamilies) {
      if (!probe.sockets_[family->index].transport) continue;
      run.listening[family->index] = core::make_running_flag();
      run.listening[family->index]->start();
    }
    co_await (send_all(run, probe.sockets_, probe.identifier_, *probe.running_) &&
              listen(run, probe.sockets_[core::kIpv4.index], core::kIpv4, probe.identifier_) &&
              listen(run, probe.sockets_[core::kIpv6.index], core::kIpv6, probe.identifier_));
  }

  const auto elapsed = Clock::now() - run.start;
  core::event::RunTotals totals;
  totals.targets = run.targets->size();
  totals.unresolved = run.unresolved;
  for (std::size_t i = 0; i < run.per_target.size(); ++i) {
    const PerTarget& t = run.per_target[i];
    core::event::TargetSummary summary;
    summary.target = static_cast<core::TargetIndex>(i);
    summary.summary = t.stats.summary(elapsed);
    summary.late = t.late;
    summary.duplicates = t.duplicates;
    totals.transmitted += summary.summary.transmitted;
    totals.received += summary.summary.received;
    totals.late += t.late;
    totals.duplicates += t.duplicates;
    if (t.answered) ++totals.answered;
    else ++totals.unanswered;
    co_await emit(events, summary);
  }
  co_await emit(events, totals);
  co_return core::RunOutcome{};
}

} // namespace trelvix::probes::ping
