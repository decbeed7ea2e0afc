// ping's reply filter and ICMP error matcher over both socket kinds and both
// families (the destination's), and the ICMP and IPv4 codecs on the same
// bytes. What the raw IPv4 kind reads has an unchecked checksum: whatever
// it accepts must have a sound one, and the same bytes with one bit flipped
// in the ICMP part must be refused.
//
// Input: flags (bit 0: datagram kind, bit 1: the kernel gave a TTL, bit 2:
// the receive length is the u32 below rather than the data's size, bit 3:
// it came from the error queue with the error below), identifier u16,
// sequence u16, destination address, sender address, sender port u16, TTL
// u8, round-trip i64 (ns), length u32, queued error (type u8, code u8, info
// u32, offender address), then the datagram as the socket delivered it.
#include <chrono>
#include <vector>

#include "fuzz_input.hpp"
#include "trelvix/probes/ping/probe.hpp"
#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/protocol/icmp.hpp"
#include "trelvix/core/protocol/icmpv6.hpp"
#include "trelvix/core/protocol/ip.hpp"

namespace {

using namespace trelvix;

// The codecs on one ICMP message, with the properties each promises.
void check_codecs(std::span<const std::uint8_t> msg) {
  FUZZ_CHECK(core::internet_checksum(msg) == static_cast<std::uint16_t>(~core::internet_sum(msg)));

  auto header = core::IcmpHeader::from_bytes(msg);
  FUZZ_CHECK(header.has_value() == (msg.size() >= core::IcmpHeader::kSize));
  if (!header) return;
  FUZZ_CHECK(header->get_identifier() == core::load_be16(msg, 4));
  FUZZ_CHECK(header->get_sequence() == core::load_be16(msg, 6));

  const bool sound = core::internet_sum(msg) == 0xFFFF;
  FUZZ_CHECK(core::IcmpEchoPacket::verified_header(msg).has_value() == sound);

  // A request written over these bytes is sound, decodes as what was
  // written and keeps the payload.
  std::vector<std::uint8_t> request(msg.begin(), msg.end());
  core::IcmpEchoPacket::write_request(request, header->get_sequence(), header->get_identifier());
  FUZZ_CHECK(core::internet_sum(request) == 0xFFFF);
  auto decoded = core::IcmpEchoPacket::verified_header(request);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(decoded->type() == core::icmpv4::kEchoRequest);
  FUZZ_CHECK(decoded->get_identifier() == header->get_sequence());
  FUZZ_CHECK(decoded->get_sequence() == header->get_identifier());
  FUZZ_CHECK(std::equal(request.begin() + 8, request.end(), msg.begin() + 8, msg.end()));
}

// The IPv4 header and ICMP error decoders the error matcher is built on.
void check_ip_codecs(std::span<const std::uint8_t> data) {
  const auto ip = core::decode_ipv4_header(data);
  if (!ip) return;
  FUZZ_CHECK((data[0] >> 4) == 4);
  FUZZ_CHECK(ip->header_len == std::size_t{data[0] & 0x0Fu} * 4);
  FUZZ_CHECK(ip->header_len >= 20 && ip->header_len <= data.size());
  FUZZ_CHECK(ip->protocol == data[9] && ip->ttl == data[8]);
  FUZZ_CHECK(ip->source.is_v4() && ip->source.to_v4().to_uint() == core::load_be32(data, 12));
  const auto message = data.subspan(ip->header_len);
  const auto error = core::decode_icmp_error(message);
  if (!error) return;
  FUZZ_CHECK(error->type == message[0] && error->code == message[1]);
  FUZZ_CHECK(error->type == core::icmpv4::kDestinationUnreachable || error->type == core::icmpv4::kSourceQuench ||
             error->type == core::icmpv4::kTimeExceeded || error->type == core::icmpv4::kParameterProblem);
  FUZZ_CHECK(error->rest == core::load_be32(message, 4));
  FUZZ_CHECK(error->quoted.data() == message.data() + 8 && error->quoted.size() == message.size() - 8);
  FUZZ_CHECK(!core::describe_icmp_error(error->type, error->code, error->rest).empty());
}

// The datagram with one bit flipped in the middle of the ICMP message that
// spans [start, n): its checksum no longer holds.
std::vector<std::uint8_t> flip_a_bit(std::span<const std::uint8_t> datagram, std::size_t n, std::size_t start) {
  std::vector<std::uint8_t> forged(datagram.begin(), datagram.end());
  forged[start + (n - start) / 2] ^= 0x01;
  return forged;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t flags = in.u8();
  probes::ping::ReplyMatch match;
  match.is_datagram = (flags & 1) != 0;
  match.identifier = in.u16();
  match.sequence = in.u16();
  match.destination = in.ip();
  transport::RecvResult got;
  got.from.ip = in.ip();
  got.from.port = in.u16();
  const std::uint8_t ttl = in.u8();
  if ((flags & 2) != 0) got.ttl = ttl;
  const auto rtt = std::chrono::nanoseconds(in.i64());
  const std::uint32_t len = in.u32();
  const auto queued = in.queued_error<transport::QueuedIcmpError>();
  if ((flags & 8) != 0) got.icmp_error = queued;
  const auto datagram = in.rest();
  got.len = (flags & 4) != 0 ? len : datagram.size();

  const auto reply = probes::ping::PingProbe::validate_echo_reply(datagram, got, rtt, match);
  if (fuzz::print_enabled()) std::fprintf(stderr, "validate_echo_reply: %s\n", reply ? "accepted" : "rejected");
  if (reply) {
    const std::size_t n = std::min<std::size_t>(got.len, datagram.size());
    FUZZ_CHECK(reply->seq == match.sequence);
    FUZZ_CHECK(reply->from == match.destination);
    FUZZ_CHECK(reply->ttl == got.ttl.value_or(probes::ping::kDefaultReplyTtl));
    FUZZ_CHECK(reply->size >= core::IcmpHeader::kSize && reply->size <= n);
    FUZZ_CHECK(reply->rtt_us == (rtt.count() > 0 ? static_cast<std::uint64_t>(rtt.count() / 1000) : 0));
    const auto message = datagram.subspan(n - reply->size, reply->size);
    if (match.destination.is_v6()) {
      // ICMPv6 comes without its IP header, and the kernel checks its sum.
      FUZZ_CHECK(message[0] == core::icmpv6::kEchoReply);
      FUZZ_CHECK(reply->size == n);
    } else {
      FUZZ_CHECK(message[0] == core::icmpv4::kEchoReply);
      FUZZ_CHECK(core::internet_sum(message) == 0xFFFF);
      if (!match.is_datagram) FUZZ_CHECK(n >= 28 && (datagram[0] >> 4) == 4);
      const auto forged = flip_a_bit(datagram, n, n - reply->size);
      FUZZ_CHECK(!probes::ping::PingProbe::validate_echo_reply(forged, got, rtt, match));
    }
    if (!match.is_datagram) FUZZ_CHECK(core::load_be16(message, 4) == match.identifier);
  }

  const auto error = probes::ping::PingProbe::match_icmp_error(datagram, got, match);
  if (fuzz::print_enabled()) std::fprintf(stderr, "match_icmp_error: %s\n", error ? error->message.c_str() : "no");
  if (error) {
    FUZZ_CHECK(error->seq == match.sequence);
    FUZZ_CHECK(got.icmp_error || !match.is_datagram);
    if (got.icmp_error) FUZZ_CHECK(error->icmp_type == queued.type && error->icmp_code == queued.code);
    FUZZ_CHECK(!error->message.empty());
    if (!got.icmp_error && match.destination.is_v4()) {
      // Read whole from the raw socket: IPv4 header, then the error.
      const std::size_t n = std::min<std::size_t>(got.len, datagram.size());
      const std::size_t h = std::size_t{datagram[0] & 0x0Fu} * 4;
      FUZZ_CHECK(h >= 20 && n >= h + 8 && datagram[h] == error->icmp_type);
      FUZZ_CHECK(core::internet_sum(datagram.first(n).subspan(h)) == 0xFFFF);
      FUZZ_CHECK(!probes::ping::PingProbe::match_icmp_error(flip_a_bit(datagram, n, h), got, match));
    }
  }
  check_ip_codecs(datagram);

  // The codecs on the ICMP part as the filter would locate it.
  std::size_t offset = 0;
  if (!match.is_datagram && !datagram.empty()) {
    offset = std::size_t{datagram[0] & 0x0Fu} * 4;
    if (offset > datagram.size()) offset = 0;
  }
  check_codecs(datagram.subspan(offset));
  return 0;
}
