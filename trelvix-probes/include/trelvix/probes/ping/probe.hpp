// The ping engine: ICMP echo requests to one host, over IPv4 or IPv6, one
// outstanding at a time, each followed by its receive step and a pause.
//
// Both families' sockets are opened before the target is resolved (the
// process gives up its privileges once its sockets are open); the one the
// destination does not need is closed once it is known. IPv6 differs in
// three ways only: types 128/129, no IP header in front of what even a raw
// socket delivers, and a checksum that the kernel computes and checks.
//
// A receive step ends only with the reply to the current request or with its
// timeout. Every other datagram is passed over and the wait goes on against
// the same deadline: a raw socket sees all ICMP reaching the host (our own
// request first on loopback, other programs' echoes), and late or duplicated
// replies to earlier requests carry another sequence number. A receive that
// fails (an error of the socket) ends the step as its timeout would, and is
// logged: every request sent is counted. A reply counts
// when its checksum is sound, it is an echo reply, it carries the current
// sequence number (and, on the raw kind, our identifier), and it comes from
// the destination address.
//
// On the raw kind the ICMP message starts after the IPv4 header, whose real
// length is read from its IHL field: a reply carrying IP options would
// otherwise be read 4 to 40 bytes off and rejected, or worse, misread.
//
// An ICMP error that a router sends about the current request (time
// exceeded under a small TTL, destination unreachable) ends its receive step
// too: the raw kind sees it as a datagram quoting our request, the datagram
// kind through the socket's error queue. It becomes an `IcmpError` event and
// counts as a request not answered.
//
// Every wait (reply, pause, look-up) is bounded by the run's deadline (-w)
// and ended at once by a stop. The request in flight when either comes is
// reported as a timeout; then the summary closes the run.
//
// A request that cannot be sent counts as transmitted and lost (a `Timeout`
// without a `Sent`); each kind of send failure is told to the user once, and
// the pause after it is at least 10 ms, so a run without a route never spins.
//
// Round-trip times come from the kernel's transmit and receive stamps where
// it gives them (common/rtt.hpp), the user-space clock otherwise.
//
// Statistics are kept as running sums (common/stats.hpp), so a run of any
// length uses the same memory; the request and receive buffers are made once
// per run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <array>
#include <span>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "trelvix/probes/common/rtt.hpp"
#include "trelvix/core/error.hpp"
#include "trelvix/core/family.hpp"
#include "trelvix/probes/ping/config.hpp"
#include "trelvix/probes/common/stats.hpp"
#include "trelvix/core/runtime/channel.hpp"
#include "trelvix/core/runtime/running_flag.hpp"
#include "trelvix/transport/traits.hpp"
#include "trelvix/core/types/duration.hpp"
#include "trelvix/core/types/events.hpp"

namespace spdlog {
class logger;
}

namespace trelvix::probes::ping {

// Reported when the kernel delivered no TTL with a reply.
inline constexpr std::uint8_t kDefaultReplyTtl = 64;

// What the reply to the current request (or an error about it) must show.
struct ReplyMatch {
  bool is_datagram = false;     // the datagram kind: the identifier is the kernel's (and IPv4 data
                                // starts at the ICMP header, as all ICMPv6 data does)
  std::uint16_t identifier = 0; // compared on the raw kind only
  std::uint16_t sequence = 0;
  core::IpAddr destination;     // its family says ICMP or ICMPv6
};

class PingProbe {
 public:
  // Opens the ICMP and ICMPv6 sockets (datagram kind first, of the families
  // -4/-6 allow), applies the TTL if one is set, and draws the identifier.
  // Fails only when no socket of an allowed family opens.
  static std::expected<PingProbe, core::Error> create(const asio::any_io_executor& ex, PingConfig config);

  // One family's socket: the transport, whether it is the datagram kind,
  // or why it could not be opened.
  struct Socket {
    std::unique_ptr<transport::Transport> transport;
    bool is_datagram = false;
    std::optional<core::Error> error;
  };
  // One socket per family, at the family's index.
  using Sockets = std::array<Socket, core::kIpFamilies.size()>;

  // The sockets of the families -4/-6 allow (the datagram kind first),
  // with the TTL if one is set; fails only when none opens.
  static std::expected<Sockets, core::Error> open_sockets(const asio::any_io_executor& ex, const PingConfig& config);
  // A random echo identifier (the raw kind's; the datagram kind's is the
  // kernel's).
  static std::uint16_t draw_identifier();

  // A probe over any transport, for IPv4 destinations.
  PingProbe(PingConfig config, std::unique_ptr<transport::Transport> transport, bool is_datagram,
            std::uint16_t identifier);
  // A probe over one socket per family.
  PingProbe(PingConfig config, Sockets sockets, std::uint16_t identifier);

  core::RunningHandle stop_handle() const { return running_; }
  std::uint16_t identifier() const { return identifier_; }
  const PingConfig& config() const { return config_; }

  // The whole run. Fails only before any event: when the destination cannot
  // be resolved (stage Resolve), when the payload does not fit one datagram
  // of its family (stage Settings), or when the family's socket could not be
  // opened. A stop during the look-up ends it with nothing emitted.
  static asio::awaitable<core::RunOutcome> run(PingProbe probe, core::EventSender events);

  // Writes the payload of one request over `payload`: wall-clock seconds
  // (8 bytes), microseconds (4) and the sequence number (2), big-endian,
  // then zeros; all zeros when shorter than 16 bytes.
  static void write_payload(std::span<std::uint8_t> payload, std::uint16_t seq,
                            std::chrono::system_clock::time_point now);

  // The Received event for a datagram that is the reply `match` describes,
  // or nothing. `datagram` holds the bytes received (`got.len` of them).
  static std::optional<core::event::Received> validate_echo_reply(std::span<const std::uint8_t> datagram,
                                                                  const transport::RecvResult& got,
                                                                  std::chrono::nanoseconds rtt,
                                                                  const ReplyMatch& match);

  // The IcmpError event for a datagram that is an ICMP error about the
  // request `match` describes (raw kind: an ICMP error quoting it; datagram
  // kind: an error-queue message), or nothing.
  static std::optional<core::event::IcmpError> match_icmp_error(std::span<const std::uint8_t> datagram,
                                                                const transport::RecvResult& got,
                                                                const ReplyMatch& match);

 private:
  struct RunState;
  using Answer = std::variant<core::event::Received, core::event::IcmpError>;

  // Keeps the destination's socket and closes the other family's; refuses
  // a payload that no datagram of that family carries.
  core::RunOutcome choose_socket(const core::IpAddr& destination);
  // One request and its receive step; returns the pause to take after it.
  asio::awaitable<core::Duration> exchange(RunState& state, core::EventSender& events);
  // The receive step of request `seq`: until its reply, an error about it,
  // `deadline` (the timeout, the run's deadline) or a stop, passing over
  // everything else. A request without an answer is a timeout.
  asio::awaitable<void> await_answer(RunState& state, std::uint16_t seq, const SendTimes& sent,
                                     std::chrono::steady_clock::time_point deadline, core::EventSender& events);
  // What one datagram says about request `seq`: its reply or an error about
  // it (counted in the statistics), or nothing when it is passed over.
  std::optional<Answer> answer_of(RunState& state, std::uint16_t seq, const SendTimes& sent,
                                  const transport::RecvResult& got);
  // A request that could not be sent: lost, reported once per kind.
  asio::awaitable<void> handle_send_failure(RunState& state, std::uint16_t seq, const core::Error& error,
                                            core::EventSender& events);

  PingConfig config_;
  Sockets sockets_;
  transport::Transport* transport_ = nullptr; // the destination's, once known
  core::RunningHandle running_;
  std::uint16_t identifier_ = 0;
  std::shared_ptr<spdlog::logger> log_;
};

} // namespace trelvix::probes::ping
