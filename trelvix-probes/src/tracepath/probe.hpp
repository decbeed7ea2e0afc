// Path tracer: one UDP probe per TTL, answers read from a raw ICMP socket.
//
// Probes leave a connected UDP socket in path-MTU probe mode (DF set, sizes
// bounded by the local device only), all with the same ports, so an answer
// is matched by the source port it quotes and credited to the one probe
// outstanding. The path MTU is learned two ways: a local send refused with
// EMSGSIZE (the route MTU is read back from the socket), and a router's
// fragmentation-needed answer. Either shrinks later probes; the second also
// probes its TTL again, since that router never forwarded the probe.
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

// Payload bytes for a probe of `packet_len` bytes (headers included).
std::size_t probe_payload_len(std::uint64_t packet_len);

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
