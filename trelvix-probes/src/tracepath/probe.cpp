#include "tracepath/probe.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <linux/icmp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/resolve.hpp"
#include "fd.hpp"
#include "log.hpp"
#include "runtime/blocking.hpp"
#include "tracepath/sent.hpp"

namespace trelvix::probes::tracepath {

namespace {

constexpr const char* kLogTarget = "trelvix_probes::tracepath::probe";
constexpr std::uint32_t kNoPmtu = 65535;
// RFC 791: every link carries 68 bytes; a smaller "next-hop MTU" (old
// routers send 0) says nothing.
constexpr std::uint32_t kMinLinkMtu = 68;
// A router that keeps answering fragmentation-needed with ever smaller MTUs
// must not hold a hop for long.
constexpr int kMaxMtuStepsPerHop = 8;
// RFC 1191, section 7: MTUs in common use, largest first.
constexpr std::array<std::uint32_t, 11> kPlateaus{65535, 32000, 17914, 8166, 4352, 2002, 1492, 1006, 508, 296, 68};

bool is_permission_error(int err) { return err == EPERM || err == EACCES; }

std::size_t wire_len(std::uint64_t packet_len) { return kUdpIpHeaders + probe_payload_len(packet_len); }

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
std::optional<std::string> lookup_name(const asio::ip::address_v4& addr) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(addr.to_uint());
  std::array<char, 256> host{};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host.data(), host.size(), nullptr, 0, 0) !=
      0)
    return std::nullopt;
  const std::size_t n = std::char_traits<char>::length(host.data());
  if (!valid_utf8(host.data(), n)) return std::nullopt;
  return std::string(host.data(), n);
}

} // namespace

std::size_t probe_payload_len(std::uint64_t packet_len) {
  const std::uint64_t len = std::min(packet_len, kMaxPacketLen);
  const std::uint64_t body = len > kUdpIpHeaders ? len - kUdpIpHeaders : 0;
  return std::max<std::size_t>(kMinPayload, static_cast<std::size_t>(body));
}

std::optional<std::uint32_t> plateau_below(std::uint64_t size) {
  if (size <= kSmallestProbe) return std::nullopt;
  for (const std::uint32_t p : kPlateaus) {
    if (p < size) return std::max<std::uint32_t>(p, kSmallestProbe);
  }
  return static_cast<std::uint32_t>(kSmallestProbe);
}

int return_hops(std::uint8_t received_ttl) {
  const int initial = received_ttl <= 64 ? 64 : received_ttl <= 128 ? 128 : 255;
  return initial - received_ttl + 1;
}

TracepathProbe::TracepathProbe(TracepathConfig config, asio::ip::udp::socket udp, IcmpSocket icmp,
                               std::uint16_t local_port)
    : config_(std::move(config)), udp_socket_(std::move(udp)), icmp_socket_(std::move(icmp)),
      running_(core::make_running_flag()), local_port_(local_port) {}

std::expected<TracepathProbe, core::Error> TracepathProbe::create(const asio::any_io_executor& ex,
                                                                  TracepathConfig config) {
  auto log = core::logger(kLogTarget);

  transport::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!udp) {
    const int err = errno;
    if (is_permission_error(err)) return std::unexpected(core::Error::permission_denied("Cannot create UDP socket"));
    return std::unexpected(core::Error::socket_creation(core::os_error_text(err)));
  }
  if (auto r = transport::set_int_option(udp.get(), IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE); !r)
    return std::unexpected(r.error());
  if (auto r = transport::set_nonblocking(udp.get()); !r) return std::unexpected(r.error());
  // Asked for here: a later drop of privileges does not take them away.
  if (!request_sent_copies(udp.get()))
    log->debug("No copies of sent probes ({}): answers are told apart by counting", core::os_error_text(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(udp.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0)
    return std::unexpected(transport::last_os_error());
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&local), &local_len) < 0)
    return std::unexpected(transport::last_os_error());
  std::uint16_t local_port = 0;
  if (local.ss_family == AF_INET) {
    sockaddr_in sin{};
    std::memcpy(&sin, &local, sizeof sin);
    local_port = ntohs(sin.sin_port);
  }

  transport::UniqueFd icmp(::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
  if (!icmp) {
    const int err = errno;
    if (is_permission_error(err))
      return std::unexpected(core::Error::permission_denied("Cannot create raw ICMP socket. Need CAP_NET_RAW or root."));
    return std::unexpected(core::Error::socket_creation(core::os_error_text(err)));
  }
  if (auto r = transport::set_nonblocking(icmp.get()); !r) return std::unexpected(r.error());
  if (auto r = transport::set_int_option(icmp.get(), IPPROTO_IP, IP_RECVERR, 1); !r)
    log->warn("Failed to set IP_RECVERR: {}", r.error().display());
  // Only errors can answer a probe; the kernel drops the rest (echo replies
  // of other programs, redirects) before they cost a wake-up. Best effort:
  // the reader filters again.
  icmp_filter filter{};
  filter.data = ~((1U << ICMP_DEST_UNREACH) | (1U << ICMP_TIME_EXCEEDED));
  (void)::setsockopt(icmp.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);

  asio::error_code ec;
  asio::ip::udp::socket udp_socket(ex);
  udp_socket.assign(asio::ip::udp::v4(), udp.get(), ec);
  if (ec) return std::unexpected(core::Error::io(ec));
  udp.release();
  IcmpSocket icmp_socket(ex);
  icmp_socket.assign(asio::generic::raw_protocol(AF_INET, IPPROTO_ICMP), icmp.get(), ec);
  if (ec) return std::unexpected(core::Error::io(ec));
  icmp.release();

  return TracepathProbe(std::move(config), std::move(udp_socket), std::move(icmp_socket), local_port);
}

// The state of one run's hop loop.
class HopSession {
 public:
  HopSession(TracepathProbe& probe, core::EventSender& events, asio::ip::address_v4 destination)
      : probe_(probe), events_(events), destination_(destination), log_(core::logger(kLogTarget)),
        packet_size_(std::min(probe.config_.packet_len, kMaxPacketLen)),
        zeros_(probe_payload_len(packet_size_), 0) {}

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
    if (auto r = transport::set_int_option(probe_.udp_socket_.native_handle(), IPPROTO_IP, IP_TTL, ttl); !r) {
      log_->warn("Failed to set TTL: {}", r.error().display());
      co_return false;
    }
    for (int mtu_steps = 0;; ++mtu_steps) {
      // Whatever is queued now predates this probe and cannot answer it.
      discard_pending(probe_.icmp_socket_.native_handle());
      drain_copies();
      const auto sent_at = std::chrono::steady_clock::now();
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
      const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent_at);
      if (answer->type == kIcmpDestUnreach && answer->code == kCodeFragNeeded) {
        // The router never forwarded the probe: shrink and ask this TTL again.
        if (const auto next = size_after_refusal(answer->mtu, *size); next && mtu_steps < kMaxMtuStepsPerHop) {
          lower_size(*next);
          co_await emit(core::event::PmtuDiscovered{*next, ttl, ttl});
          continue;
        }
      } else {
        note_unrefused(*size);
      }
      co_return co_await handle_hop_response(ttl, std::move(*answer), static_cast<std::uint64_t>(rtt.count()),
                                             pmtu_snapshot);
    }
  }

  // The size to try after fragmentation needed refused a probe of `refused`
  // bytes: the next-hop MTU when it is one and smaller, else a plateau down.
  static std::optional<std::uint32_t> size_after_refusal(std::optional<std::uint32_t> mtu, std::size_t refused) {
    if (mtu && *mtu >= kMinLinkMtu && *mtu < refused) {
      if (wire_len(*mtu) < refused) return *mtu;
      return std::nullopt; // no probe that small: the answer stands as the hop
    }
    return plateau_below(refused);
  }

  // The answer to the probe just sent, or nothing by the deadline. Messages
  // about other datagrams, or about earlier probes, are skipped without
  // moving the deadline.
  asio::awaitable<std::optional<IcmpResponse>> await_answer() {
    const auto deadline = core::saturating_deadline(std::chrono::steady_clock::now(), probe_.config_.timeout);
    for (;;) {
      auto r = co_await recv_icmp_response_until(probe_.icmp_socket_, deadline, probe_.running_.get());
      if (!r) {
        if (r.error().kind() != core::Error::Kind::Timeout)
          log_->warn("Error receiving ICMP: {}", r.error().display());
        co_return std::nullopt;
      }
      if (!is_our_response(*r, probe_.local_port_, core::IpAddr(destination_))) continue;
      // The copy of the probe this answers was queued before the probe left.
      drain_copies();
      const std::uint16_t id = quoted_ip_id(*r);
      if (!ids_.answers_current(id)) {
        log_->debug("Dropped an answer from {} to an earlier probe (id {})", r->source.to_string(), id);
        continue;
      }
      co_return std::move(*r);
    }
  }

  asio::awaitable<bool> handle_hop_response(std::uint8_t ttl, IcmpResponse answer, std::uint64_t rtt_us,
                                            std::optional<std::uint32_t> pmtu_snapshot) {
    std::optional<std::string> hostname;
    if (!probe_.config_.numeric) hostname = co_await resolve_hostname(answer.source);
    const bool reached = answer.port_unreachable || answer.source == core::IpAddr(destination_);
    const bool ends = ends_path(answer);
    core::event::TracepathHop hop;
    hop.ttl = ttl;
    hop.addr = answer.source;
    hop.hostname = std::move(hostname);
    hop.rtt_us = rtt_us;
    hop.pmtu = pmtu_snapshot;
    if (!hop.pmtu && answer.mtu && *answer.mtu >= kMinLinkMtu) hop.pmtu = answer.mtu;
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

  // The IPv4 total length of the probe that went out, or nothing when none
  // did.
  asio::awaitable<std::optional<std::size_t>> send_hop_probe(std::uint8_t ttl) {
    bool retried = false;
    for (int steps = 0;;) {
      // packet_size_ only shrinks, so the bound never cuts; it keeps every
      // send inside the buffer whatever the sizes say.
      const std::size_t len = std::min(probe_payload_len(packet_size_), zeros_.size());
      auto sent = co_await send_probe(len);
      if (sent) {
        log_->debug("Sent probe ttl={} size={}", ttl, len);
        ids_.sent(ttl, kUdpIpHeaders + len);
        co_return kUdpIpHeaders + len;
      }
      if (sent.error().os_code() != EMSGSIZE) {
        ids_.send_failed();
        log_->warn("Failed to send probe: {}", sent.error().display());
        co_return std::nullopt;
      }
      // Refused locally. The route MTU is the size to use when it is
      // smaller. Otherwise the refusal may have been an ICMP error pending
      // on the socket, which the send consumed: try once more as is. A
      // second refusal means the device is narrower than the route says.
      const auto route_mtu = get_socket_mtu();
      std::optional<std::uint32_t> next;
      if (route_mtu && *route_mtu < packet_size_) {
        next = *route_mtu;
      } else if (!retried) {
        retried = true;
        continue;
      } else {
        next = plateau_below(kUdpIpHeaders + len);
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
    // An ICMP error about an earlier probe leaves a pending error on the
    // connected socket that the next send would report instead of sending.
    const int fd = probe_.udp_socket_.native_handle();
    int pending = 0;
    socklen_t pending_len = sizeof pending;
    (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_len);

    auto [ec, n] = co_await probe_.udp_socket_.async_send(asio::buffer(zeros_.data(), std::min(len, zeros_.size())),
                                                          asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(core::Error::io(ec));
    co_return n;
  }

  void drain_copies() {
    drain_sent_copies(probe_.udp_socket_.native_handle(), destination_.to_uint(), probe_.local_port_,
                      probe_.config_.port, ids_);
  }

  std::optional<std::uint32_t> get_socket_mtu() const {
    int mtu = 0;
    socklen_t len = sizeof mtu;
    if (::getsockopt(probe_.udp_socket_.native_handle(), IPPROTO_IP, IP_MTU, &mtu, &len) < 0 || mtu <= 0)
      return std::nullopt;
    return static_cast<std::uint32_t>(mtu);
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
    if (!addr.is_v4()) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    auto job = [v4 = addr.to_v4()] { return lookup_name(v4); };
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
  asio::ip::address_v4 destination_;
  std::shared_ptr<spdlog::logger> log_;
  // Requested IPv4 total length; only ever shrinks.
  std::uint64_t packet_size_;
  std::optional<std::uint32_t> pmtu_;
  std::optional<std::uint32_t> largest_unrefused_;
  std::optional<std::uint8_t> last_ttl_;
  std::optional<std::uint8_t> back_;
  ProbeIds ids_;
  // Probes are all zeros and only ever shrink: one buffer, sized once for
  // the first probe, serves every send.
  std::vector<std::uint8_t> zeros_;
};

std::expected<void, core::Error> TracepathProbe::connect(const core::IpAddr& destination) {
  asio::error_code ec;
  udp_socket_.connect(asio::ip::udp::endpoint(destination, config_.port), ec);
  if (ec) return std::unexpected(core::Error::io(ec));
  return {};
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
  if (destination->is_v6()) {
    auto failure = core::failed(core::Error::config("IPv6 not yet supported"));
    co_return failure;
  }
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

  HopSession session(probe, events, destination->to_v4());
  co_await session.trace();
  co_return core::RunOutcome{};
}

} // namespace trelvix::probes::tracepath
