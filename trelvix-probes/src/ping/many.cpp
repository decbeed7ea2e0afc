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
#include <asio/post.hpp>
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
// Requests built and handed to the sockets at once (one system call for
// many where the socket allows), and the bytes they may take.
constexpr std::size_t kMostPerBatch = 64;
constexpr std::size_t kBatchBytes = 256 * 1024;
// Datagrams read from one socket at a time before anything else runs, so
// that a flood cannot hold the run.
constexpr std::size_t kMostReadsAtOnce = 256;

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

} // namespace

// One request of a batch: built, then sent with the others.
struct BatchEntry {
  core::TargetIndex target = 0;
  std::uint32_t peer = 0;
  std::uint16_t seq = 0;
  SendTimes times;
  std::optional<core::Error> failure;
};

namespace {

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
  // One batch of requests: their bytes one after another, what each is,
  // and per family the datagrams and which request each is.
  std::vector<std::uint8_t> batch_bytes;
  std::vector<BatchEntry> batch;
  std::array<std::vector<transport::Outgoing>, core::kIpFamilies.size()> datagrams;
  std::array<std::vector<std::size_t>, core::kIpFamilies.size()> of_family;
  SendFailureNotes send_failures;
  Clock::time_point start;
  std::optional<Clock::time_point> deadline_at; // -w
  // When the sender wakes next; it reads the sockets on every wake-up.
  Clock::time_point sender_wakes = Clock::time_point::min();
  asio::steady_timer* sender_pause = nullptr; // a watcher cancels it when data comes
  bool sending = false; // the sender is running: watchers may wait for it
  // Each watcher's wait for the sender, which cancels them when it has
  // read (one timer each: setting a timer's expiry cancels its waits).
  std::array<asio::steady_timer*, core::kIpFamilies.size()> watcher_waits{};
  std::array<core::RunningHandle, core::kIpFamilies.size()> watching;

  void wake_watchers() {
    for (auto* w : watcher_waits)
      if (w) w->cancel();
  }

  bool past_deadline() const { return deadline_at && Clock::now() >= *deadline_at; }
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

// What one datagram said, to be told: a reply, a reply after its wait
// (with the loss of its request when that is news), a duplicate, an error
// about one of our requests, or nothing of ours.
struct Taken {
  enum class Kind : std::uint8_t { Nothing, Received, Late, Duplicate, Error } kind = Kind::Nothing;
  bool lost_now = false; // Late: its request is lost only now
  core::event::Received reply;
  core::event::IcmpError error;
};

static Taken take_datagram(ManyPingProbe::Run& run, const core::IpFamily& family, bool is_datagram,
                           std::uint16_t identifier, std::span<const std::uint8_t> data,
                           const transport::RecvResult& got);

// Tells what a datagram said, in order.
static asio::awaitable<void> tell(ManyPingProbe::Run& run, Taken taken) {
  switch (taken.kind) {
  case Taken::Kind::Nothing:
    break;
  case Taken::Kind::Received:
    if (!run.events.try_emit(taken.reply)) co_await emit(run.events, taken.reply);
    break;
  case Taken::Kind::Late: {
    if (taken.lost_now) {
      core::event::Timeout lost{taken.reply.seq, taken.reply.target, false};
      co_await emit(run.events, lost);
    }
    core::event::LateReply late{std::move(taken.reply)};
    co_await emit(run.events, late);
    break;
  }
  case Taken::Kind::Duplicate: {
    core::event::DuplicateReply duplicate{std::move(taken.reply)};
    co_await emit(run.events, duplicate);
    break;
  }
  case Taken::Kind::Error:
    co_await emit(run.events, taken.error);
    break;
  }
}

// Room for the largest reply with the largest IP header, and for an error
// quoting the whole request.
static std::size_t receive_buffer_size(const core::IpFamily& family, const PingConfig& cfg) {
  const std::size_t headers = family.max_ip_header_len + core::IcmpHeader::kSize;
  return std::max(kMinRecvBuffer, 2 * headers + cfg.size);
}

// Reads and matches what the sockets hold now, at most kMostReadsAtOnce
// datagrams each; true when one had more than that.
static asio::awaitable<bool> take_queued(ManyPingProbe::Run& run, PingProbe::Sockets& sockets,
                                         std::uint16_t identifier, std::vector<std::uint8_t>& buffer) {
  bool more = false;
  for (const core::IpFamily* family : core::kIpFamilies) {
    PingProbe::Socket& socket = sockets[family->index];
    if (!socket.transport) continue;
    std::size_t reads = 0;
    for (; reads < kMostReadsAtOnce; ++reads) {
      auto got = socket.transport->receive_queued(buffer);
      if (!got) {
        run.log->warn("Receive error: {}", got.error().display());
        break;
      }
      const auto* datagram = got->has_value() ? &**got : nullptr;
      if (!datagram) break;
      const auto data = std::span<const std::uint8_t>(buffer).first(std::min(datagram->len, buffer.size()));
      Taken taken = take_datagram(run, *family, socket.is_datagram, identifier, data, *datagram);
      // Most datagrams are replies in time, told without a coroutine.
      if (taken.kind == Taken::Kind::Nothing) continue;
      if (taken.kind == Taken::Kind::Received && run.events.try_emit(taken.reply)) continue;
      co_await tell(run, std::move(taken));
    }
    more = more || reads == kMostReadsAtOnce;
  }
  co_return more;
}

// Sends one batch of the requests due by `until` and tells them: each is
// opened in the table as the socket takes it, before anything can read its
// answer; one that could not be sent is lost. False when none was due.
static asio::awaitable<bool> send_batch(ManyPingProbe::Run& run, PingProbe::Sockets& sockets,
                                        std::uint16_t identifier, Schedule& schedule, Clock::time_point until);

asio::awaitable<bool> send_batch(ManyPingProbe::Run& run, PingProbe::Sockets& sockets, std::uint16_t identifier,
                                 Schedule& schedule, Clock::time_point until) {
  const auto& cfg = run.cfg;
  const std::size_t size = run.request.size();
  const std::size_t most = std::clamp<std::size_t>(kBatchBytes / size, 1, kMostPerBatch);
  if (run.batch_bytes.size() < most * size) run.batch_bytes.resize(most * size);
  auto& batch = run.batch;
  batch.clear();
  for (auto& d : run.datagrams) d.clear();
  for (auto& i : run.of_family) i.clear();
  while (batch.size() < most) {
    auto taken = schedule.take(until);
    if (!taken) break;
    PerTarget& t = run.per_target[taken->item];
    ++t.requests;
    if (cfg.count == 0 || t.requests < cfg.count) schedule.again(*taken);
    const core::IpAddr& to = run.peer_addr[t.peer];
    const core::IpFamily& family = core::family_of(to);
    BatchEntry& r = batch.emplace_back();
    r.target = taken->item;
    r.peer = t.peer;
    r.seq = run.requests->take_sequence(t.peer);
    r.times = {Clock::now(), RealClock::now()};
    const auto message = std::span(run.batch_bytes).subspan((batch.size() - 1) * size, size);
    std::copy(run.request.begin(), run.request.end(), message.begin());
    const auto payload = message.subspan(core::IcmpHeader::kSize);
    PingProbe::write_payload(payload, r.seq, r.times.real);
    if (payload.size() >= ManyPingProbe::kCookieEnd)
      core::store_be64(payload, ManyPingProbe::kCookieOffset, run.cookie);
    family.write_echo_request(message, identifier, r.seq);
    run.datagrams[family.index].push_back({message, {to, 0}});
    run.of_family[family.index].push_back(batch.size() - 1);
  }
  if (batch.empty()) co_return false;

  for (const core::IpFamily* family : core::kIpFamilies) {
    if (run.datagrams[family->index].empty()) continue;
    const auto& of_family = run.of_family[family->index];
    co_await sockets[family->index].transport->send_batch(
        run.datagrams[family->index], [&run, &batch, &of_family](std::size_t i, const transport::SendReport& report) {
          BatchEntry& r = batch[of_family[i]];
          if (report.failure) {
            r.failure = *report.failure;
            return;
          }
          run.requests->open(r.peer, r.seq, Sending{r.target, r.times.real, report.stamp}, r.times.mono);
        });
  }
  for (BatchEntry& r : batch) {
    if (r.failure) {
      if (auto note = run.send_failures.first("sendto", *r.failure)) (void)co_await run.events.note(std::move(*note));
      co_await emit_lost(run, r.target, r.seq, true);
      continue;
    }
    core::event::Sent told{r.seq, size, r.target};
    if (!run.events.try_emit(told)) co_await emit(run.events, told);
  }
  co_return true;
}

// The one loop of a run: on every wake-up it reads what the sockets hold,
// ends the waits that ran out, and sends what is due within the current
// step of the grid; until every target had its requests and every wait
// ended, the deadline, or a stop. Then stops the watchers.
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
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  run.sender_pause = &pause;
  run.sending = true;
  const auto stop_watchers = [&run] {
    run.sender_pause = nullptr;
    run.sending = false;
    for (auto& w : run.watching)
      if (w) w->stop();
  };
  std::vector<std::uint8_t> buffer(receive_buffer_size(core::kIpv6, cfg));
  try {
    while (running.is_running() && !run.past_deadline()) {
      // Replies first: one that came before now is not taken for lost.
      bool more = co_await take_queued(run, sockets, identifier, buffer);
      const auto now = Clock::now();
      co_await end_waits(run, now, false);
      const auto until = step_of(now) + kStep - Clock::duration(1);
      for (bool first = true;; first = false) {
        const auto due = schedule.next();
        if (!due || *due > until) break;
        // What the last batch's answers have filled meanwhile.
        if (!first) more = co_await take_queued(run, sockets, identifier, buffer) || more;
        (void)co_await send_batch(run, sockets, identifier, schedule, until);
      }
      if (schedule.empty() && run.requests->waiting() == 0) break;
      auto wake = run.requests->next_expiry().value_or(Clock::time_point::max());
      if (auto due = schedule.next()) wake = std::min(wake, step_of(*due));
      if (run.deadline_at) wake = std::min(wake, *run.deadline_at);
      run.sender_wakes = wake;
      run.wake_watchers();
      if (more) {
        // A socket holds more than one read took: let the rest of the
        // process run (output, Ctrl-C), then read on.
        co_await asio::post(ex, asio::use_awaitable);
        continue;
      }
      (void)co_await core::pause_until(pause, wake, running);
    }
  } catch (...) {
    stop_watchers();
    throw;
  }
  stop_watchers();
  // A stop or the deadline: the waits still running end here, lost.
  co_await end_waits(run, Clock::now(), true);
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

Taken take_datagram(ManyPingProbe::Run& run, const core::IpFamily& family, bool is_datagram,
                    std::uint16_t identifier, std::span<const std::uint8_t> data, const transport::RecvResult& got) {
  const auto mono_now = Clock::now();
  const auto real_now = RealClock::now();
  Taken out;
  auto reply = got.icmp_error ? std::nullopt : echo_reply_of(data, family, is_datagram, identifier);
  if (reply) {
    const auto peer = run.peer_of.find(got.from.ip);
    if (peer == run.peer_of.end()) return out;
    auto* r = run.requests->find(peer->second, reply->header.get_sequence());
    if (!r || !has_cookie(reply->message, run, true)) return out;
    const core::TargetIndex target = r->info.target;
    const auto timed = round_trip({r->sent, r->info.real}, r->info.stamp, got.stamp, mono_now, real_now);
    out.reply = {r->seq, core::whole_us(timed.rtt), got.ttl.value_or(kDefaultReplyTtl), reply->message.size(),
                 got.from.ip, target};
    PerTarget& t = run.per_target[target];
    if (r->state == Requests::State::Waiting && timed.rtt > run.cfg.timeout) {
      // It came once its wait had passed, however soon it is read: lost,
      // and this is its late reply.
      run.requests->lose(*r);
      r->answered_late = true;
      t.stats.add({r->seq, core::SampleStatus::timed_out(), std::nullopt, std::nullopt, 0});
      ++t.late;
      out.kind = Taken::Kind::Late;
      out.lost_now = true;
    } else if (r->state == Requests::State::Waiting) {
      run.requests->answered(*r);
      t.stats.add({r->seq, core::SampleStatus::replied(), out.reply.rtt_us, out.reply.ttl, out.reply.size});
      t.answered = true;
      out.kind = Taken::Kind::Received;
    } else if (r->state == Requests::State::Lost && !r->answered_late) {
      r->answered_late = true;
      ++t.late;
      out.kind = Taken::Kind::Late;
    } else {
      ++t.duplicates;
      out.kind = Taken::Kind::Duplicate;
    }
    return out;
  }
  auto error = echo_error_of(data, got, family, is_datagram, identifier);
  if (!error) return out;
  const auto peer = run.peer_of.find(error->destination);
  if (peer == run.peer_of.end()) return out;
  auto* r = run.requests->find(peer->second, error->sequence);
  // An error about a request that was answered or lost already changes
  // nothing.
  if (!r || r->state != Requests::State::Waiting || !has_cookie(error->quoted_request, run, false)) return out;
  const core::TargetIndex target = r->info.target;
  run.requests->answered(*r);
  run.per_target[target].stats.add(
      {error->sequence, core::SampleStatus::error_reply(error->event.icmp_code), std::nullopt, std::nullopt, 0});
  out.error = std::move(error->event);
  out.error.seq = error->sequence;
  out.error.target = target;
  out.kind = Taken::Kind::Error;
  return out;
}

// Wakes the sender when data reaches one family's socket while it sleeps
// for longer than a step; it reads nothing itself, so every reply is taken
// after its request was told. While the sender wakes on every step anyway,
// it waits for the sender instead: a reply then costs no wake-up of its
// own.
static asio::awaitable<void> watch(ManyPingProbe::Run& run, PingProbe::Socket& socket, const core::IpFamily& family);

asio::awaitable<void> watch(ManyPingProbe::Run& run, PingProbe::Socket& socket, const core::IpFamily& family) {
  if (!socket.transport) co_return;
  core::RunningFlag& stop = *run.watching[family.index];
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  asio::steady_timer sender_has_read(ex);
  run.watcher_waits[family.index] = &sender_has_read;
  while (stop.is_running() && run.sending) {
    if (run.sender_wakes > Clock::now() + kStep) {
      auto wake = co_await socket.transport->wait_for_data(Clock::time_point::max(), &stop);
      if (!wake) {
        // A socket that keeps failing must not spin.
        run.log->warn("Receive error: {}", wake.error().display());
        (void)co_await core::pause_until(pause, Clock::now() + kMinPauseAfterFailure, stop);
        continue;
      }
      if (*wake != transport::Wake::Ready) continue;
      if (run.sender_pause) run.sender_pause->cancel();
    }
    // Until the sender has read.
    (void)co_await core::pause_until(sender_has_read, Clock::time_point::max(), stop);
  }
  run.watcher_waits[family.index] = nullptr;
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
      run.watching[family->index] = core::make_running_flag();
      run.watching[family->index]->start();
    }
    co_await (send_all(run, probe.sockets_, probe.identifier_, *probe.running_) &&
              watch(run, probe.sockets_[core::kIpv4.index], core::kIpv4) &&
              watch(run, probe.sockets_[core::kIpv6.index], core::kIpv6));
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
