// What a datagram on ping's socket says about our echo requests, before it
// is matched to one: shared by the run of one and the run of many.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "trelvix/core/family.hpp"
#include "trelvix/core/types/events.hpp"
#include "trelvix/transport/traits.hpp"

namespace trelvix::probes::ping {

// The ICMP message in what a socket of `family` delivered and its first
// 8 bytes, once its checksum holds (the raw IPv4 kind puts the IP header
// first, options included).
struct Delivered {
  std::span<const std::uint8_t> message;
  core::IcmpHeader header;
};
std::optional<Delivered> delivered_message(std::span<const std::uint8_t> data, const core::IpFamily& family,
                                           bool is_datagram);

// An echo reply whose identifier is ours (the datagram kind filters by its
// own), or nothing.
std::optional<Delivered> echo_reply_of(std::span<const std::uint8_t> data, const core::IpFamily& family,
                                       bool is_datagram, std::uint16_t identifier);

// An ICMP error about one of our echo requests: the request's destination
// (on the datagram kind, where the error queue says the datagram went),
// its sequence number, the part of it the error quotes (ICMP header first),
// and the event without its sequence and target.
struct EchoError {
  core::IpAddr destination;
  std::uint16_t sequence = 0;
  std::span<const std::uint8_t> quoted_request;
  core::event::IcmpError event;
};
// `data` holds what was received (`got.len` bytes); raw kind: an ICMP
// error quoting the request; datagram kind: an error-queue message.
std::optional<EchoError> echo_error_of(std::span<const std::uint8_t> data, const transport::RecvResult& got,
                                       const core::IpFamily& family, bool is_datagram, std::uint16_t identifier);

} // namespace trelvix::probes::ping
