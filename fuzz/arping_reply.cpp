// arping's reply filter and the ARP codec.
//
// Input: the target IPv4 address (4 bytes), then the ARP message as the
// packet socket delivered it (Ethernet header stripped, fill kept).
#include <linux/if_packet.h>

#include "trelvix/probes/arping/probe.hpp"
#include "fuzz_input.hpp"
#include "trelvix/core/protocol/bytes.hpp"

namespace {

using namespace trelvix;

// Six bytes at two digits each plus five separators make 17 characters, so indices 2, 5, 8, 11 and
// 14 must hold colons. Lowercase hex digits fail the check.
void check_mac_text(const core::MacAddr& mac) {
  const std::string text = mac.to_string();
  FUZZ_CHECK(text.size() == 17);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    FUZZ_CHECK(i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const auto target = asio::ip::address_v4(in.u32());
  const auto message = in.rest();

  // The reply's own target fields stand for our source and hardware
  // address, so the seeds still reach acceptance.
  auto addressed = core::ArpPacket::from_bytes(message);
  // A message too short to decode leaves both fields at their defaults here; the filter still runs
  // on it and must reject it, which the early return below checks.
  const probes::arping::ArpingProbe::ReplyMatch match{
      target, addressed ? addressed->target_ip() : asio::ip::address_v4(),
      addressed ? addressed->target_mac() : core::MacAddr()};
  const auto reply = probes::arping::ArpingProbe::validate_arp_reply(message, PACKET_HOST, match);
  if (fuzz::print_enabled()) std::fprintf(stderr, "validate_arp_reply: %s\n", reply ? "accepted" : "rejected");
  if (reply) {
    FUZZ_CHECK(reply->get_operation() == core::ArpOperation::Reply);
    FUZZ_CHECK(reply->sender_ip() == target);
    FUZZ_CHECK(reply->hardware_len() == 6 && reply->protocol_len() == 4);
    // Same bytes and same match, so the packet type alone has to turn acceptance into refusal: a
    // frame addressed to another host is not our reply.
    FUZZ_CHECK(!probes::arping::ArpingProbe::validate_arp_reply(message, PACKET_OTHERHOST, match));
  }

  auto packet = core::ArpPacket::from_bytes(message);
  FUZZ_CHECK(packet.has_value() == (message.size() >= core::ArpPacket::kSize));
  if (!packet) {
    FUZZ_CHECK(!reply);
    return 0;
  }
  const auto& wire = packet->to_bytes();
  // Only as many bytes as the codec writes are compared, so link-layer fill after the ARP message
  // may differ in length without failing.
  FUZZ_CHECK(std::equal(wire.begin(), wire.end(), message.begin()));
  if (reply) FUZZ_CHECK(reply->to_bytes() == wire);
  FUZZ_CHECK(packet->hardware_type() == core::load_be16(message, 0));
  FUZZ_CHECK(packet->protocol_type() == core::load_be16(message, 2));
  FUZZ_CHECK(packet->hardware_len() == message[4] && packet->protocol_len() == message[5]);
  const std::uint16_t op = core::load_be16(message, 6);
  // Any 16-bit operation may arrive, but only 1 to 4 map to a value: 2 gives Reply, while 0 or 5
  // gives an empty optional and the packet still decodes.
  FUZZ_CHECK(packet->get_operation().has_value() == (op >= 1 && op <= 4));
  // The sender's IP follows its 6-byte MAC at offset 8, hence 14; the target's MAC at 18 then puts
  // the target's IP at 24.
  FUZZ_CHECK(packet->sender_ip().to_uint() == core::load_be32(message, 14));
  FUZZ_CHECK(packet->target_ip().to_uint() == core::load_be32(message, 24));
  check_mac_text(packet->sender_mac());
  check_mac_text(packet->target_mac());

  // A request built from these fields decodes back to them.
  const auto request = core::ArpPacket::request(packet->sender_mac(), packet->sender_ip(), packet->target_ip());
  auto back = core::ArpPacket::from_bytes(request.to_bytes());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->get_operation() == core::ArpOperation::Request);
  FUZZ_CHECK(back->hardware_type() == core::ArpPacket::kHardwareEthernet);
  FUZZ_CHECK(back->protocol_type() == core::ArpPacket::kProtocolIpv4);
  FUZZ_CHECK(back->hardware_len() == 6 && back->protocol_len() == 4);
  FUZZ_CHECK(back->sender_mac() == packet->sender_mac());
  FUZZ_CHECK(back->sender_ip() == packet->sender_ip());
  FUZZ_CHECK(back->target_ip() == packet->target_ip());
  FUZZ_CHECK(back->target_mac() == core::MacAddr());
  // The operation alone must rule this out, even when the sender address happens to equal the
  // probed target.
  FUZZ_CHECK(!probes::arping::ArpingProbe::validate_arp_reply(request.to_bytes(), PACKET_HOST, match));
  return 0;
}
