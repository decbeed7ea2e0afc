#include "echo.hpp"

#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/protocol/icmp.hpp"
#include "trelvix/core/protocol/ip.hpp"

namespace trelvix::probes::ping {

std::optional<Delivered> delivered_message(std::span<const std::uint8_t> data, const core::IpFamily& family,
                                           bool is_datagram) {
  if (family.raw_delivers_ip_header && !is_datagram) {
    auto raw = core::decode_raw_icmpv4(data);
    if (!raw) return std::nullopt;
    return Delivered{raw->message, raw->header};
  }
  auto header = family.received_header(data);
  if (!header) return std::nullopt;
  return Delivered{data, *header};
}

std::optional<Delivered> echo_reply_of(std::span<const std::uint8_t> data, const core::IpFamily& family,
                                       bool is_datagram, std::uint16_t identifier) {
  auto delivered = delivered_message(data, family, is_datagram);
  if (!delivered || delivered->header.type() != family.echo_reply) return std::nullopt;
  // The datagram kind puts its own identifier on the wire and filters by it.
  if (!is_datagram && delivered->header.get_identifier() != identifier) return std::nullopt;
  return delivered;
}

std::optional<EchoError> echo_error_of(std::span<const std::uint8_t> data, const transport::RecvResult& got,
                                       const core::IpFamily& family, bool is_datagram, std::uint16_t identifier) {
  EchoError out;
  std::uint32_t rest = 0;
  core::IpAddr reporter;
  if (got.icmp_error) {
    // The error queue keeps the ICMP part of our own request.
    out.event.icmp_type = got.icmp_error->type;
    out.event.icmp_code = got.icmp_error->code;
    rest = got.icmp_error->info;
    out.quoted_request = data;
    out.destination = got.from.ip;
    reporter = got.icmp_error->offender.value_or(got.from.ip);
  } else {
    // The datagram kind hears of errors through its error queue only.
    if (is_datagram) return std::nullopt;
    auto delivered = delivered_message(data, family, false);
    if (!delivered) return std::nullopt;
    auto error = family.decode_error(delivered->message);
    if (!error) return std::nullopt;
    auto inner = family.decode_ip_header(error->quoted);
    if (!inner || inner->protocol != family.icmp_protocol) return std::nullopt;
    out.event.icmp_type = error->type;
    out.event.icmp_code = error->code;
    rest = error->rest;
    out.quoted_request = error->quoted.subspan(inner->header_len);
    out.destination = inner->destination;
    reporter = got.from.ip;
  }
  // Errors quote at least the first 8 bytes: type, code, checksum, id, seq.
  const auto quoted = out.quoted_request;
  if (quoted.size() < core::IcmpHeader::kSize || quoted[0] != family.echo_request) return std::nullopt;
  // The datagram kind's identifier is the kernel's, and its error queue
  // holds only its own requests.
  if (!is_datagram && core::load_be16(quoted, 4) != identifier) return std::nullopt;
  out.sequence = core::load_be16(quoted, 6);
  out.event.message =
      family.describe_error(out.event.icmp_type, out.event.icmp_code, rest) + " (from " + reporter.to_string() + ")";
  return out;
}

} // namespace trelvix::probes::ping
