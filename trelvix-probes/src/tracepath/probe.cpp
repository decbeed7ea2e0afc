#include "trelvix/probes/tracepath/probe.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "trelvix/probes/common/resolve.hpp"
#include "trelvix/probes/common/rtt.hpp"
#include "trelvix/core/log.hpp"
#include "trelvix/core/runtime/blocking.hpp"
#include "tracepath/sent.hpp"
#include "trelvix/core/types/metrics.hpp"
#include "trelvix/transport/address.hpp"

namespace trelvix::probes::tracepath {

namespace {

constexpr const char* kLogTarget = "trelvix_probes::tracepath::probe";
constexpr std::uint32_t kNoPmtu = 65535;
// A router that keeps answering fragmentation-needed with ever smaller MTUs
// must not hold a hop for long.
constexpr int kMaxMtuStepsPerHop = 8;
// Copies and stamps read in one go at most: one per probe is queued.
constexpr int kDrainCap = 1024;
// RFC 1191, section 7: MTUs in common use, largest first.
constexpr std::array<std::uint32_t, 11> kPlateaus{65535, 32000, 17914, 8166, 4352, 2002, 1492, 1006, 508, 296, 68};

bool valid_utf8(const char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMinForLen[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLen[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Reverse name of a hop: flags 0, so a host without a name yields its
// numeric text.
std::optional<std::string> lookup_name(const core::IpAddr& addr) {
  auto name = transport::lookup_host_name(addr, 0);
  if (!name || !valid_utf8(name->data(), name->size())) return std::nullopt;
  return name;
}

using core::same_host;

} // namespace

std::size_t probe_payload_len(std::uint64_t packet_len, std::size_t headers) {
  const std::uint64_t len = std::min(packet_len, kMaxPacketLen);
  const std::uint64_t body = len > headers ? len - headers : 0;
  return std::max<std::size_t>(kMinPayload, static_cast<std::size_t>(body));
}

std::optional<std::uint32_t> plateau_below(std::uint64_t size, std::uint32_t floor) {
  if (size <= floor) return std::nullopt;
  for (const std::uint32_t p : kPlateaus) {
    if (p < size) return std::max<std::uint32_t>(p, floor);
  }
  return floor;
}

int return_hops(std::uint8_t received_ttl) {
  const int initial = received_ttl <= 64 ? 64 : received_ttl <= 128 ? 128 : 255;
  return initial - received_ttl + 1;
}

TracepathProbe::TracepathProbe(TracepathConfig config)
    : config_(std::move(config)), running_(core::make_running_flag()) {}

std::uint16_t TracepathProbe::local_port() const {
  for (const auto& udp : udp_) {
    if (udp) return udp->local_port();
  }
  return 0;
}

std::expected<void, core::Error> TracepathProbe::open_family(const asio::any_io_executor& ex,
                                                             const core::IpFamily& family) {
  auto udp = transport::UdpProbeSocket::open(ex, family);
  if (!udp) return std::unexpected(std::move(udp.error()));
  if (!family.udp_errors_queued) {
    auto icmp = transport::IcmpErrorSocket::open(ex);
    if (!icmp) return std::unexpected(std::move(icmp.error()));
    if (!udp->transmit_stamps())
      core::logger(kLogTarget)->debug("No copies of sent probes: answers are told apart by counting");
    icmp_.emplace(std::move(*icmp));
  }
  udp_[family.index].emplace(std::move(*udp));
  return {};
}

std::expected<TracepathProbe, core::Error> TracepathProbe::create(const asio::any_io_executor& ex,
                                                                  TracepathConfig config) {
  TracepathProbe probe(std::move(config));
  std::optional<core::Error> first_failure;
  for (const core::IpFamily* family : core::kIpFamilies) {
    if (!allows(probe.config_.family, *family)) continue;
    if (auto opened = probe.open_family(ex, *family); !opened) {
      if (!first_failure) first_failure = opened.error();
      probe.failures_[family->index] = std::move(opened.error());
    }
  }
  if (std::ranges::none_of(probe.udp_, [](const auto& udp) { return udp.has_value(); }))
    return std::unexpected(std::move(*first_failure));
  return probe;
}

namespace {

// When the probe in flight left and when its answer arrived.
struct ProbeTiming {
  SendTimes sent{};
  std::optional<std::chrono::system_clock::time_point> send_stamp;
  std::chrono::steady_clock::time_point arrival_mono{};
  std::chrono::system_clock::time_point arrival_real{};

  void note_arrival() {
    arrival_mono = std::chrono::steady_clock::now();
    arrival_real = std::chrono::system_clock::now();
  }
};

// Where a family's answers come from, and how the one to the probe in
// flight is told from answers to earlier probes.
class AnswerSource {
 public:
  AnswerSource(transport::UdpProbeSocket& udp, core::IpAddr destination, std::uint16_t port, core::RunningFlag* stop,
               ProbeTiming& timing)
      : udp_(udp), destination_(std::move(destination)), port_(port), stop_(stop), timing_(timing),
        log_(core::logger(kLogTarget)) {}
  virtual ~AnswerSource() = default;
  // Marks the payload of the probe about to leave.
  virtual void mark(std::span<std::uint8_t> payload) = 0;
  // A probe of `ip_len` bytes left, or a send failed.
  virtual void sent(std::uint8_t ttl, std::size_t ip_len) = 0;
  virtual void send_failed() = 0;
  // Drops everything queued: it predates the next probe.
  virtual void discard_pending() = 0;
  // The answer to the probe in flight, or nothing by the deadline or a stop.
  virtual asio::awaitable<std::optional<IcmpResponse>> await(transport::Deadline& deadline) = 0;

 protected:
  // What a receive got; nothing when the wait ended without a datagram (a
  // failure of the socket is logged).
  template <class T> const T* taken(const transport::RecvOutcome<T>& received, const char* what) const {
    if (const auto* failure = received.failure()) log_->warn("Error receiving {}: {}", what, failure->display());
    return received.datagram();
  }

  transport::UdpProbeSocket& udp_;
  core::IpAddr destination_;
  std::uint16_t port_;
  core::RunningFlag* stop_;
  ProbeTiming& timing_;
  std::shared_ptr<spdlog::logger> log_;
};

// The errors come to a raw ICMP socket, quoting the probe's IP header; the
// probe socket's error queue holds a copy of each probe sent, whose
// identification names the probe in flight.
class RawSocketAnswers final : public AnswerSource {
 public:
  RawSocketAnswers(transport::IcmpErrorSocket& icmp, transport::UdpProbeSocket& udp, core::IpAddr destination,
                   std::uint16_t port, core::RunningFlag* stop, ProbeTiming& timing)
      : AnswerSource(udp, std::move(destination), port, stop, timing), icmp_(icmp), buffer_(kIcmpReadSize) {}

  void mark(std::span<std::uint8_t>) override {}
  void sent(std::uint8_t ttl, std::size_t ip_len) override { ids_.sent(ttl, ip_len); }
  void send_failed() override { ids_.send_failed(); }
  void discard_pending() override {
    icmp_.discard_pending();
    drain_copies();
  }

  asio::awaitable<std::optional<IcmpResponse>> await(transport::Deadline& deadline) override {
    for (;;) {
      auto received = co_await icmp_.recv(buffer_, deadline, stop_);
      const transport::RecvResult* got = taken(received, "ICMP");
      if (!got) co_return std::nullopt;
      timing_.note_arrival();
      auto r = decode_icmp_datagram(std::span(buffer_.data(), std::min(got->len, buffer_.size())), got->from.ip);
      if (!r || !is_our_response(*r, udp_.local_port(), destination_)) continue;
      // The copy of the probe this answers was queued before the probe left.
      drain_copies();
      const std::uint16_t id = quoted_ip_id(*r);
      if (!ids_.answers_current(id)) {
        log_->debug("Dropped an answer from {} to an earlier probe (id {})", r->source.to_string(), id);
        continue;
      }
      r->stamp = got->stamp;
      co_return r;
    }
  }

 private:
  // Reads every copy of a sent datagram queued on the probe socket; the
  // probe in flight's names its identification and send time.
  void drain_copies() {
    std::array<std::uint8_t, kSentCopyReadSize> buf{};
    for (int i = 0; i < kDrainCap; ++i) {
      auto got = udp_.try_read_error(buf);
      if (!got || !*got) return;
      if (!(*got)->transmit_stamp) continue;
      auto copy = find_sent_probe(std::span(buf.data(), std::min((*got)->len, buf.size())),
                                  destination_.to_v4().to_uint(), udp_.local_port(), port_);
      if (copy && ids_.copied(*copy)) timing_.send_stamp = (*got)->stamp;
    }
  }

  transport::IcmpErrorSocket& icmp_;
  ProbeIds ids_;
  std::vector<std::uint8_t> buffer_;
};

// The kernel matches the errors to the probe socket and queues them there
// with the quoted payload; the counter every probe carries at the start of
// its payload names the probe in flight.
class QueuedAnswers final : public AnswerSource {
 public:
  QueuedAnswers(transport::UdpProbeSocket& udp, core::IpAddr destination, std::uint16_t port,
                core::RunningFlag* stop, ProbeTiming& timing)
      : AnswerSource(udp, std::move(destination), port, stop, timing), buffer_(udp.family().min_mtu) {}

  // A new number for every datagram, so that no answer to an earlier one
  // can pass for this one's.
  void mark(std::span<std::uint8_t> payload) override { write_counter(payload, ++counter_); }
  void sent(std::uint8_t, std::size_t) override {}
  void send_failed() override {}
  void discard_pending() override { udp_.discard_pending(); }

  asio::awaitable<std::optional<IcmpResponse>> await(transport::Deadline& deadline) override {
    for (;;) {
      auto received = co_await udp_.recv_error(buffer_, deadline, stop_);
      const transport::ErrorQueueMessage* got = taken(received, "ICMPv6");
      if (!got) co_return std::nullopt;
      if (got->transmit_stamp) {
        // The probe's own: the queue was emptied before it was sent.
        if (!timing_.send_stamp) timing_.send_stamp = got->stamp;
        continue;
      }
      if (!got->icmp_error) continue; // a local error (EMSGSIZE), already handled by the send
      timing_.note_arrival();
      if (!same_host(got->about.ip, destination_) || got->about.port != port_) continue;
      auto r = decode_queued_icmpv6(*got->icmp_error, std::span(buffer_.data(), std::min(got->len, buffer_.size())),
                                    got->hop_limit);
      if (!r) continue;
      const auto counter = quoted_counter(*r);
      if (counter != counter_) {
        log_->debug("Dropped an answer from {} to an earlier probe (counter {})", r->source.to_string(),
                    counter ? std::to_string(*counter) : std::string("not quoted"));
        continue;
      }
      r->stamp = got->stamp;
      co_return r;
    }
  }

 private:
  std::uint32_t counter_ = 0; // the number the probe in flight carries
  std::vector<std::uint8_t> buffer_;
};

} // namespace

// The state of one run's hop loop.
class HopSession {
 public:
  HopSession(TracepathProbe& probe, core::EventSender& events, core::IpAddr destination)
      : probe_(probe), events_(events), destination_(std::move(destination)),
        family_(core::family_of(destination_)), udp_(*probe.udp_[family_.index]), headers_(family_.udp_headers()),
        floor_(std::max<std::uint32_t>(family_.min_mtu, kSmallestProbe)), log_(core::logger(kLogTarget)),
        packet_size_(std::min(probe.config_.packet_len, kMaxPacketLen)),
        payload_(probe_payload_len(packet_size_, headers_), 0), answers_(answer_source()) {}

  asio::awaitable<void> trace() {
    const int max_hops = probe_.config_.max_hops;
    for (int ttl = 1; ttl <= max_hops; ++ttl) {
      if (!probe_.running_->is_running()) break;
      if (co_await probe_hop(static_cast<std::uint8_t>(ttl))) break;
    }
    // Nothing probed (-m 0, a stop before the first hop) still names TTL 1.
    const std::uint8_t hops = last_ttl_.value_or(1);
    const std::uint8_t back = back_.value_or(hops);
    // Without anything learned, the largest size that went out unrefused:
    // never one that was not tried.
    const std::uint32_t pmtu = pmtu_ ? *pmtu_ : largest_unrefused_.value_or(kNoPmtu);
    co_await emit(core::event::PmtuDiscovered{pmtu, hops, back});
  }

 private:
  // One TTL; true when the trace ends there.
  asio::awaitable<bool> probe_hop(std::uint8_t ttl) {
    if (auto r = udp_.set_hop_limit(ttl); !r) {
      log_->warn("Failed to set TTL: {}", r.error().display());
      co_return false;
    }
    for (int mtu_steps = 0;; ++mtu_steps) {
      // Whatever is queued now predates this probe and cannot answer it.
      discard_pending();
      const auto size = co_await send_hop_probe(ttl);
      if (!size) {
        co_await emit_no_reply_hop(ttl);
        co_return false;
      }
      const auto pmtu_snapshot = pmtu_;
      auto answer = co_await await_answer();
      if (!answer) {
        note_unrefused(*size);
        co_await emit_no_reply_hop(ttl);
        co_return false;
      }
      if (is_too_big(*answer)) {
        // The router never forwarded the probe: shrink and ask this TTL again.
        if (const auto next = size_after_refusal(answer->mtu, *size); next && mtu_steps < kMaxMtuStepsPerHop) {
          lower_size(*next);
          co_await emit(core::event::PmtuDiscovered{*next, ttl, ttl});
          continue;
        }
      } else {
        note_unrefused(*size);
      }
      co_return co_await handle_hop_response(ttl, std::move(*answer), pmtu_snapshot);
    }
  }

  std::size_t wire_len(std::uint64_t packet_len) const { return headers_ + probe_payload_len(packet_len, headers_); }

  // The size to try after a router refused a probe of `refused` bytes: the
  // next-hop MTU when it is one and smaller, else a plateau down.
  std::optional<std::uint32_t> size_after_refusal(std::optional<std::uint32_t> mtu, std::size_t refused) const {
    if (family_.raises_small_mtu && mtu && *mtu > 0 && *mtu < family_.min_mtu) mtu = family_.min_mtu;
    if (mtu && *mtu >= family_.min_mtu && *mtu < refused) {
      if (wire_len(*mtu) < refused) return *mtu;
      return std::nullopt; // no probe that small: the answer stands as the hop
    }
    return plateau_below(refused, floor_);
  }

  // The answer to the probe just sent, or nothing by the deadline. Messages
  // about other datagrams, or about earlier probes, are skipped without
  // moving the deadline.
  asio::awaitable<std::optional<IcmpResponse>> await_answer() {
    transport::Deadline deadline(core::saturating_deadline(std::chrono::steady_clock::now(), probe_.config_.timeout));
    // Reads that find the answer queued never suspend: yield once, so that a
    // stop already queued on the runtime (an interrupt) runs first and the
    // hop in progress ends as a no-reply hop, however fast the path.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return co_await answers_->await(deadline);
  }

  asio::awaitable<bool> handle_hop_response(std::uint8_t ttl, IcmpResponse answer,
                                            std::optional<std::uint32_t> pmtu_snapshot) {
    const auto timed = round_trip(timing_.sent, timing_.send_stamp, answer.stamp, timing_.arrival_mono,
                                  timing_.arrival_real);
    if ((!timed.kernel_send || !timed.kernel_receive) && !told_user_clock_) {
      told_user_clock_ = true;
      log_->debug("No kernel {} time stamp; round-trip times use the user-space clock instead",
                  timed.kernel_receive ? "transmit" : "receive");
    }
    std::optional<std::string> hostname;
    if (!probe_.config_.numeric) hostname = co_await resolve_hostname(answer.source);
    const bool reached = answer.port_unreachable || same_host(answer.source, destination_);
    const bool ends = ends_path(answer);
    core::event::TracepathHop hop;
    hop.ttl = ttl;
    hop.addr = answer.source;
    hop.hostname = std::move(hostname);
    hop.rtt_us = core::whole_us(timed.rtt);
    hop.pmtu = pmtu_snapshot;
    if (!hop.pmtu && answer.mtu && *answer.mtu >= family_.min_mtu) hop.pmtu = answer.mtu;
    hop.reached = reached;
    if (ends) {
      hop.icmp_type = answer.type;
      hop.icmp_code = answer.code;
    }
    if (probe_.config_.back) {
      const int back = return_hops(answer.ttl);
      hop.asymm = back - ttl;
      if (reached) back_ = static_cast<std::uint8_t>(back);
    }
    co_await emit_hop(std::move(hop));
    co_return reached || ends;
  }

  // The IP total length of the probe that went out, or nothing when none
  // did.
  asio::awaitable<std::optional<std::size_t>> send_hop_probe(std::uint8_t ttl) {
    bool retried = false;
    for (int steps = 0;;) {
      // packet_size_ only shrinks, so the bound never cuts; it keeps every
      // send inside the buffer whatever the sizes say.
      const std::size_t len = std::min(probe_payload_len(packet_size_, headers_), payload_.size());
      auto sent = co_await send_probe(len);
      if (sent) {
        log_->debug("Sent probe ttl={} size={}", ttl, len);
        answers_->sent(ttl, headers_ + len);
        co_return headers_ + len;
      }
      if (sent.error().os_code() != EMSGSIZE) {
        answers_->send_failed();
        log_->warn("Failed to send probe: {}", sent.error().display());
        co_return std::nullopt;
      }
      // Refused locally. The route MTU is the size to use when it is
      // smaller. Otherwise the refusal may have been an ICMP error pending
      // on the socket, which the send consumed: try once more as is. A
      // second refusal means the device is narrower than the route says.
      const auto route_mtu = udp_.route_mtu();
      std::optional<std::uint32_t> next;
      if (route_mtu && *route_mtu < packet_size_) {
        next = *route_mtu;
      } else if (!retried) {
        retried = true;
        continue;
      } else {
        next = plateau_below(headers_ + len, floor_);
      }
      if (!next || steps == kMaxMtuStepsPerHop) {
        log_->warn("Probe refused with EMSGSIZE and no smaller size to try");
        co_return std::nullopt;
      }
      ++steps;
      lower_size(*next);
      co_await emit(core::event::PmtuDiscovered{*next, ttl, ttl});
    }
  }

  asio::awaitable<std::expected<std::size_t, core::Error>> send_probe(std::size_t len) {
    const std::span<std::uint8_t> payload(payload_.data(), std::min(len, payload_.size()));
    answers_->mark(payload);
    timing_.send_stamp.reset();
    timing_.sent = SendTimes{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
    co_return co_await udp_.send(payload);
  }

  void discard_pending() { answers_->discard_pending(); }

  std::unique_ptr<AnswerSource> answer_source() {
    const std::uint16_t port = probe_.config_.port;
    core::RunningFlag* stop = probe_.running_.get();
    if (family_.udp_errors_queued) return std::make_unique<QueuedAnswers>(udp_, destination_, port, stop, timing_);
    return std::make_unique<RawSocketAnswers>(*probe_.icmp_, udp_, destination_, port, stop, timing_);
  }

  // Sizes only shrink: a larger value (a route MTU above the device's, a
  // bogus next-hop MTU) never grows the probe past its buffer or -l.
  void lower_size(std::uint32_t mtu) {
    packet_size_ = std::min<std::uint64_t>(packet_size_, mtu);
    pmtu_ = pmtu_ ? std::min(*pmtu_, mtu) : mtu;
  }

  void note_unrefused(std::size_t size) {
    const auto s = static_cast<std::uint32_t>(size);
    largest_unrefused_ = largest_unrefused_ ? std::max(*largest_unrefused_, s) : s;
  }

  asio::awaitable<std::optional<std::string>> resolve_hostname(const core::IpAddr& addr) {
    auto ex = co_await asio::this_coro::executor;
    auto job = [addr] { return lookup_name(addr); };
    // A stop abandons the look-up: the hop is shown by address.
    auto name = co_await core::run_blocking(ex, std::move(job), probe_.running_.get());
    if (!name) co_return std::nullopt;
    co_return std::move(*name);
  }

  asio::awaitable<void> emit_no_reply_hop(std::uint8_t ttl) {
    core::event::TracepathHop hop;
    hop.ttl = ttl;
    hop.pmtu = pmtu_;
    co_await emit_hop(std::move(hop));
  }

  asio::awaitable<void> emit_hop(core::event::TracepathHop hop) {
    last_ttl_ = hop.ttl;
    co_await emit(std::move(hop));
  }

  template <class Event> asio::awaitable<void> emit(Event event) {
    core::ProbeEvent ev(std::move(event));
    (void)co_await events_.send(std::move(ev));
  }

  TracepathProbe& probe_;
  core::EventSender& events_;
  core::IpAddr destination_;
  const core::IpFamily& family_;
  transport::UdpProbeSocket& udp_;
  std::size_t headers_;
  std::uint32_t floor_; // no size step goes below this
  std::shared_ptr<spdlog::logger> log_;
  // Requested IP datagram length; only ever shrinks.
  std::uint64_t packet_size_;
  std::optional<std::uint32_t> pmtu_;
  std::optional<std::uint32_t> largest_unrefused_;
  std::optional<std::uint8_t> last_ttl_;
  std::optional<std::uint8_t> back_;
  ProbeTiming timing_; // of the probe in flight
  bool told_user_clock_ = false;
  // Probes only ever shrink: one buffer, sized once for the first probe,
  // serves every send. All zero but for the mark of the answer source.
  std::vector<std::uint8_t> payload_;
  std::unique_ptr<AnswerSource> answers_;
};

std::expected<void, core::Error> TracepathProbe::connect(const core::IpAddr& destination) {
  auto& udp = udp_[core::family_of(destination).index];
  if (!udp) return std::unexpected(core::Error::io(EAFNOSUPPORT));
  return udp->connect(destination, config_.port);
}

asio::awaitable<core::RunOutcome> TracepathProbe::run(TracepathProbe probe, core::EventSender events) {
  // Started before the look-up, so that an interrupt abandons it.
  probe.running_->start();
  auto destination = co_await resolve_for_run(probe.config_.target, probe.config_.destination, probe.config_.family,
                                              *probe.running_);
  if (!destination) {
    auto outcome = std::move(destination.error());
    co_return outcome;
  }
  // Only the destination's family is used from here on.
  const core::IpFamily& family = core::family_of(*destination);
  if (!probe.udp_[family.index]) {
    auto failure = core::failed(probe.failures_[family.index].value_or(core::Error::io(EAFNOSUPPORT)));
    co_return failure;
  }
  for (auto& udp : probe.udp_) {
    if (&udp != &probe.udp_[family.index]) udp.reset();
  }
  if (family.udp_errors_queued) probe.icmp_.reset();
  // A destination without a route fails here, before any output.
  if (auto connected = probe.connect(*destination); !connected) {
    auto failure = core::failed(std::move(connected.error()));
    co_return failure;
  }

  core::event::DnsResolved resolved;
  resolved.hostname = probe.config_.target;
  resolved.addresses.push_back(*destination);
  core::ProbeEvent ev(std::move(resolved));
  (void)co_await events.send(std::move(ev));

  HopSession session(probe, events, *destination);
  co_await session.trace();
  co_return core::RunOutcome{};
}

} // namespace trelvix::probes::tracepath
