// Receiving half of the path tracer: waits on a raw ICMP socket for the
// error message a UDP probe provoked and decodes it.
//
// What the raw IPv4 ICMP socket delivers (IPv4 header first):
//
//   0        h = (byte0 & 0x0F) * 4
//   +--------+------+------+----------+--------------+------------------
//   | IPv4   | type | code | checksum | unused / MTU | quoted datagram:
//   | header |      |      |          | (h+6: MTU)   | IPv4 hdr + 8 bytes
//   +--------+------+------+----------+--------------+------------------
//
// Only time exceeded (11) and destination unreachable (3) are answers; the
// next-hop MTU of fragmentation needed (3/4) sits big-endian at h+6. A
// quoted datagram is ours when it is a plain 20-byte IPv4 header carrying
// UDP from our local port to our destination; its identification (bytes
// 4-5 of the quote) tells which of our probes it was. The answer's own TTL
// (byte 8) measures the way back. At most 576 bytes are read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/basic_raw_socket.hpp>
#include <asio/generic/raw_protocol.hpp>

#include "error.hpp"
#include "runtime/running_flag.hpp"
#include "types/duration.hpp"
#include "types/events.hpp"

namespace trelvix::probes::tracepath {

using IcmpSocket = asio::basic_raw_socket<asio::generic::raw_protocol>;

inline constexpr std::size_t kIcmpReadSize = 576;

// One decoded ICMP error message.
struct IcmpResponse {
  std::vector<std::uint8_t> quoted;   // everything after the 8-byte ICMP header
  std::optional<std::uint32_t> mtu;   // next-hop MTU of fragmentation needed
  core::IpAddr source;                // who sent it (always IPv4)
  bool port_unreachable = false;      // destination unreachable, code 3
  std::uint8_t type = 0;              // 3 destination unreachable, 11 time exceeded
  std::uint8_t code = 0;
  std::uint8_t ttl = 0;               // TTL the answer arrived with
};

// Destination unreachable codes that carry no verdict about the path: the
// destination's port unreachable and fragmentation needed. Every other code
// says nothing gets through past the sender.
inline constexpr std::uint8_t kIcmpDestUnreach = 3;
inline constexpr std::uint8_t kCodePortUnreachable = 3;
inline constexpr std::uint8_t kCodeFragNeeded = 4;
bool ends_path(const IcmpResponse& response);

// Identification of the quoted datagram; call only for a quote
// is_our_response accepted.
std::uint16_t quoted_ip_id(const IcmpResponse& response);

// Pure decode of one received datagram and its sender; nothing when it is
// not a usable time-exceeded or destination-unreachable message.
std::optional<IcmpResponse> decode_icmp_datagram(std::span<const std::uint8_t> datagram,
                                                 const core::IpAddr& sender);

// True when the message quotes a probe of ours: a plain IPv4 header with
// protocol UDP, our local port as source and `destination` as target.
bool is_our_response(const IcmpResponse& response, std::uint16_t local_port, const core::IpAddr& destination);

// One non-blocking read from the raw socket, decoded. Nothing when no
// datagram is waiting or it is not a usable answer; `Io` on a read failure.
std::expected<std::optional<IcmpResponse>, core::Error> read_and_parse_icmp(int fd);

// Reads and drops everything already queued on the socket, including its
// error queue. Returns how many items were dropped; the count is capped so a
// flood cannot hold the caller.
std::size_t discard_pending(int fd);

// Waits for the first usable answer until `deadline` (monotonic clock).
// `Timeout` when none came in time or `stop` was stopped, `Io` when reading
// failed. Asynchronous errors the kernel reports on the socket are drained
// and skipped.
asio::awaitable<std::expected<IcmpResponse, core::Error>> recv_icmp_response_until(
    IcmpSocket& socket, std::chrono::steady_clock::time_point deadline, core::RunningFlag* stop);

// The same with a deadline of now + `timeout`.
asio::awaitable<std::expected<IcmpResponse, core::Error>> recv_icmp_response(IcmpSocket& socket,
                                                                             core::Duration timeout);

} // namespace trelvix::probes::tracepath
