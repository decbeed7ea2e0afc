// Path tracer: one UDP probe per TTL (hop limit), over IPv4 or IPv6.
//
// Probes leave a connected UDP socket in path-MTU probe mode (DF set, sizes
// bounded by the local device only), all with the same ports. IPv4 answers
// are read from a raw ICMP socket: one is ours when it quotes our source
// port, and about the probe in flight when it quotes that probe's IP
// identification (tracepath/sent.hpp); payloads are all zero. IPv6 answers
// come from the probe socket's own error queue, which needs no privilege:
// the kernel has matched them to our socket, and the counter each probe
// carries at the start of its payload (otherwise zero) names the probe.
// Answers to earlier probes that arrive late are dropped. The trace ends
// when the destination answers or a hop answers destination unreachable
// with a code other than port unreachable (and fragmentation needed).
//
// The probe size only ever shrinks, from the requested length, and every
// probe is cut from one buffer of that length. It shrinks two ways: a local
// send refused with EMSGSIZE (to the route MTU read back from the socket
// when that is smaller; else, after one more try in case the refusal was an
// ICMP error pending on the socket, to the next plateau), and a router's
// fragmentation-needed or packet-too-big answer, which also probes its TTL
// again. A next-hop MTU of 0 (routers older than RFC 1191), below 68 or not
// below the refused size says nothing usable: the size steps down to the
// next lower plateau of RFC 1191's table instead. IPv6 links carry at least
// 1280 bytes (RFC 8200): sizes never go below that there, and a smaller MTU
// in a packet too big counts as 1280. Sizes count the IP and UDP headers:
// 28 bytes for IPv4, 48 for IPv6.
//
// Round-trip times run from the kernel's transmit stamp of the probe to its
// receive stamp of the answer (common/rtt.hpp), the user-space clock
// standing in for a stamp the kernel did not give.
//
// With -b the TTL an answer arrives with gives the length of its way back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/family.hpp"
#include "trelvix/core/runtime/channel.hpp"
#include "trelvix/core/runtime/running_flag.hpp"
#include "trelvix/probes/tracepath/config.hpp"
#include "trelvix/transport/icmp_error_socket.hpp"
#include "trelvix/probes/tracepath/reader.hpp"
#include "trelvix/transport/udp_probe_socket.hpp"

namespace trelvix::probes::tracepath {

// The largest IPv4 datagram; longer requested lengths are cut to it.
inline constexpr std::uint64_t kMaxPacketLen = 65535;
// Every probe carries at least this much payload.
inline constexpr std::size_t kMinPayload = 64;
// The smallest IPv4 probe.
inline constexpr std::size_t kSmallestProbe = core::kIpv4.udp_headers() + kMinPayload;

// Payload bytes for a probe of `packet_len` bytes (`headers` included).
std::size_t probe_payload_len(std::uint64_t packet_len, std::size_t headers = core::kIpv4.udp_headers());

// The size to try after a refusal that names no usable MTU: the next
// plateau of RFC 1191's table below `size`, raised to `floor` (the smallest
// probe, or IPv6's minimum MTU); nothing when no smaller size exists.
std::optional<std::uint32_t> plateau_below(std::uint64_t size, std::uint32_t floor = kSmallestProbe);

// Hops an answer came back over, from the TTL it arrived with: its sender
// started from the nearest usual initial TTL at or above it (64, 128, 255).
int return_hops(std::uint8_t received_ttl);

class TracepathProbe {
 public:
  static std::expected<TracepathProbe, core::Error> create(const asio::any_io_executor& ex, TracepathConfig config);

  core::RunningHandle stop_handle() const { return running_; }

  // Connects the UDP socket of the destination's family to it and the
  // port; a destination without a route fails here.
  std::expected<void, core::Error> connect(const core::IpAddr& destination);

  // The whole trace. Fails only before any event: resolution (stage
  // Resolve), the sockets of the destination's family (when they could not
  // be opened: a raw ICMP socket without privilege, a kernel without IPv6),
  // a destination without a route. A stop during the look-up ends it with
  // nothing emitted; a stop later makes the hop in progress a no-reply hop,
  // and the closing line follows.
  static asio::awaitable<core::RunOutcome> run(TracepathProbe probe, core::EventSender events);

  // The UDP source port of the IPv4 probes (of the IPv6 ones when no IPv4
  // socket is open).
  std::uint16_t local_port() const;
  const TracepathConfig& config() const { return config_; }

 private:
  friend class HopSession;

  explicit TracepathProbe(TracepathConfig config);
  // The sockets `family`'s probes and answers need.
  std::expected<void, core::Error> open_family(const asio::any_io_executor& ex, const core::IpFamily& family);

  TracepathConfig config_;
  // Opened before the look-up, for each family the run may use (privileges
  // are dropped after create); the unused family's are closed once the
  // destination is known. A family whose sockets failed keeps the failure,
  // which ends the run only if the destination is of that family.
  // Each family's at its index.
  std::array<std::optional<transport::UdpProbeSocket>, core::kIpFamilies.size()> udp_;
  std::array<std::optional<core::Error>, core::kIpFamilies.size()> failures_;
  // The raw reader of the answers of the family whose errors are not queued
  // on its probe socket.
  std::optional<transport::IcmpErrorSocket> icmp_;
  core::RunningHandle running_;
};

} // namespace trelvix::probes::tracepath
