// Path tracer: one UDP probe per TTL, answers read from a raw ICMP socket.
//
// Probes leave a connected UDP socket in path-MTU probe mode (DF set, sizes
// bounded by the local device only), all with the same ports and an
// all-zero payload; an answer is ours when it quotes our source port, and
// about the probe in flight when it quotes that probe's IP identification
// (tracepath/sent.hpp): answers to earlier probes that arrive late are
// dropped. The trace ends when the destination answers or a hop answers
// destination unreachable with a code other than port unreachable and
// fragmentation needed.
//
// The probe size only ever shrinks, from the requested length, and every
// probe is cut from one zero buffer of that length. It shrinks two ways: a
// local send refused with EMSGSIZE (to the route MTU read back from the
// socket when that is smaller; else, after one more try in case the refusal
// was an ICMP error pending on the socket, to the next plateau), and a
// router's fragmentation-needed answer, which also probes its TTL again. A
// next-hop MTU of 0 (routers older than RFC 1191), below 68 or not below the
// refused size says nothing usable: the size steps down to the next lower
// plateau of RFC 1191's table instead.
//
// With -b the TTL an answer arrives with gives the length of its way back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "error.hpp"
#include "runtime/channel.hpp"
#include "runtime/running_flag.hpp"
#include "tracepath/config.hpp"
#include "tracepath/reader.hpp"

namespace trelvix::probes::tracepath {

// The largest IPv4 datagram; longer requested lengths are cut to it.
inline constexpr std::uint64_t kMaxPacketLen = 65535;
// Every probe carries at least this much payload.
inline constexpr std::size_t kMinPayload = 64;
inline constexpr std::size_t kUdpIpHeaders = 28;
inline constexpr std::size_t kSmallestProbe = kUdpIpHeaders + kMinPayload;

// Payload bytes for a probe of `packet_len` bytes (headers included).
std::size_t probe_payload_len(std::uint64_t packet_len);

// The size to try after a refusal that names no usable MTU: the next
// plateau of RFC 1191's table below `size`, raised to the smallest probe;
// nothing when no smaller probe exists.
std::optional<std::uint32_t> plateau_below(std::uint64_t size);

// Hops an answer came back over, from the TTL it arrived with: its sender
// started from the nearest usual initial TTL at or above it (64, 128, 255).
int return_hops(std::uint8_t received_ttl);

class TracepathProbe {
 public:
  static std::expected<TracepathProbe, core::Error> create(const asio::any_io_executor& ex, TracepathConfig config);

  core::RunningHandle stop_handle() const { return running_; }

  // Connects the UDP socket to the resolved destination and port; a
  // destination without a route fails here.
  std::expected<void, core::Error> connect(const core::IpAddr& destination);

  // The whole trace. Fails only before any event: resolution (stage
  // Resolve), an IPv6 destination, a destination without a route. A stop
  // during the look-up ends it with nothing emitted; a stop later makes the
  // hop in progress a no-reply hop, and the closing line follows.
  static asio::awaitable<core::RunOutcome> run(TracepathProbe probe, core::EventSender events);

  std::uint16_t local_port() const { return local_port_; }
  const TracepathConfig& config() const { return config_; }

 private:
  friend class HopSession;

  TracepathProbe(TracepathConfig config, asio::ip::udp::socket udp, IcmpSocket icmp, std::uint16_t local_port);

  TracepathConfig config_;
  asio::ip::udp::socket udp_socket_;
  IcmpSocket icmp_socket_;
  core::RunningHandle running_;
  std::uint16_t local_port_ = 0;
};

} // namespace trelvix::probes::tracepath
