/*
 * Turns received ICMP errors into IcmpResponse records and answers questions about them. IPv4
 * datagrams from the raw socket and IPv6 errors from a socket's queue have separate decoders but
 * fill the same record, and its ipv6 flag tells the later checks which protocol's type and code
 * numbers apply. An IPv4 quote starts at the probe's IP header, so ports and identification tell
 * whose probe it was; an IPv6 quote holds payload only, so a counter written there before sending
 * does that job. The functions share no state.
 */
#include "trelvix/probes/tracepath/reader.hpp"

#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/protocol/icmpv6.hpp"
#include "trelvix/core/protocol/ip.hpp"

namespace trelvix::probes::tracepath {

namespace {

namespace icmpv4 = core::icmpv4;
namespace icmpv6 = core::icmpv6;

constexpr std::size_t kPlainIpv4Header = 20;

} // namespace

std::optional<IcmpResponse> decode_icmp_datagram(std::span<const std::uint8_t> datagram,
                                                 const core::IpAddr& sender) {
  if (!sender.is_v4()) return std::nullopt;
  const auto raw = core::decode_raw_icmpv4(datagram);
  if (!raw) return std::nullopt;
  const auto message = core::decode_icmp_error(raw->message);
  if (!message || (message->type != icmpv4::kDestinationUnreachable && message->type != icmpv4::kTimeExceeded))
    return std::nullopt;

  IcmpResponse r;
  r.source = sender;
  r.type = message->type;
  r.code = message->code;
  r.ttl = raw->ip.ttl;
  if (r.type == icmpv4::kDestinationUnreachable && r.code == icmpv4::kFragmentationNeeded) {
    // The MTU is the low half of the header's last word: 0x000005DC gives 1500. A reported 0 is
    // kept as 0, distinct from no value.
    r.mtu = message->rest & 0xFFFF;
  } else {
    r.port_unreachable = r.type == icmpv4::kDestinationUnreachable && r.code == icmpv4::kPortUnreachable;
  }
  // The quote is copied because the span only borrows the caller's buffer.
  r.quoted.assign(message->quoted.begin(), message->quoted.end());
  return r;
}

bool is_our_response(const IcmpResponse& response, std::uint16_t local_port, const core::IpAddr& destination) {
  if (response.ipv6) return false;
  const std::span<const std::uint8_t> q(response.quoted);
  const auto ip = core::decode_ipv4_header(q);
  // Our probes never carry IP options, so the UDP header follows at 20.
  if (!ip || ip->header_len != kPlainIpv4Header || ip->protocol != core::kProtoUdp) return false;
  const auto udp = core::decode_udp_header(q.subspan(kPlainIpv4Header));
  if (!udp || udp->source_port != local_port) return false;
  return !destination.is_v4() || ip->destination == destination;
}

// The fallback 0 is also a legal identification, so the result means something only once
// is_our_response has accepted the quote.
std::uint16_t quoted_ip_id(const IcmpResponse& response) {
  const auto ip = core::decode_ipv4_header(response.quoted);
  return ip ? ip->id : 0;
}

bool ends_path(const IcmpResponse& response) {
  // The flag must be tested first, as the numbers clash: code 4 of unreachable is fragmentation
  // needed in ICMPv4 but port unreachable in ICMPv6.
  if (response.ipv6)
    return response.type == icmpv6::kDestinationUnreachable && response.code != icmpv6::kPortUnreachable;
  return response.type == icmpv4::kDestinationUnreachable && response.code != icmpv4::kPortUnreachable &&
         response.code != icmpv4::kFragmentationNeeded;
}

bool is_too_big(const IcmpResponse& response) {
  if (response.ipv6) return response.type == icmpv6::kPacketTooBig;
  return response.type == icmpv4::kDestinationUnreachable && response.code == icmpv4::kFragmentationNeeded;
}

std::optional<IcmpResponse> decode_queued_icmpv6(const transport::QueuedIcmpError& error,
                                                 std::span<const std::uint8_t> quoted_payload,
                                                 std::optional<std::uint8_t> hop_limit) {
  if (error.type != icmpv6::kDestinationUnreachable && error.type != icmpv6::kPacketTooBig &&
      error.type != icmpv6::kTimeExceeded)
    return std::nullopt;
  if (!error.offender || !error.offender->is_v6()) return std::nullopt;
  IcmpResponse r;
  r.ipv6 = true;
  r.source = *error.offender;
  r.type = error.type;
  r.code = error.code;
  // 0 stands for a hop limit that was not reported.
  r.ttl = hop_limit.value_or(0);
  if (error.type == icmpv6::kPacketTooBig) r.mtu = error.info;
  r.port_unreachable = error.type == icmpv6::kDestinationUnreachable && error.code == icmpv6::kPortUnreachable;
  r.quoted.assign(quoted_payload.begin(), quoted_payload.end());
  return r;
}

void write_counter(std::span<std::uint8_t> payload, std::uint32_t counter) {
  if (payload.size() < kCounterLen) return;
  // Most significant byte first, the order load_be32 expects in quoted_counter: 0x01020304 is
  // stored as 01 02 03 04.
  for (std::size_t i = 0; i < kCounterLen; ++i)
    payload[i] = static_cast<std::uint8_t>(counter >> (8 * (kCounterLen - 1 - i)));
}

std::optional<std::uint32_t> quoted_counter(const IcmpResponse& response) {
  if (!response.ipv6 || response.quoted.size() < kCounterLen) return std::nullopt;
  return core::load_be32(response.quoted, 0);
}

} // namespace trelvix::probes::tracepath
