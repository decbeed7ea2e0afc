// tracepath's ICMP error reader: the decoder of what the raw socket
// delivers and the check that the quoted datagram is one of our probes.
//
// Input: the sender's address, our local UDP port u16, the destination
// address, then the datagram as the raw socket delivered it (IPv4 header,
// ICMP error, quoted IPv4 + UDP headers).
#include "fuzz_input.hpp"
#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/probes/tracepath/reader.hpp"

using namespace trelvix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const core::IpAddr sender = in.ip();
  const std::uint16_t local_port = in.u16();
  const core::IpAddr destination = in.ip();
  const auto datagram = in.rest();

  const auto response = probes::tracepath::decode_icmp_datagram(datagram, sender);
  if (fuzz::print_enabled()) {
    std::fprintf(stderr, "decode_icmp_datagram: %s, is_our_response: %s\n", response ? "decoded" : "nothing",
                 response && probes::tracepath::is_our_response(*response, local_port, destination) ? "yes" : "no");
  }
  if (!response) return 0;

  FUZZ_CHECK(sender.is_v4() && response->source == sender);
  const std::size_t h = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
  FUZZ_CHECK(h >= 20 && h + 8 <= datagram.size());
  const std::uint8_t type = datagram[h];
  const std::uint8_t code = datagram[h + 1];
  FUZZ_CHECK(type == 3 || type == 11);
  FUZZ_CHECK(response->quoted.size() == datagram.size() - h - 8);
  FUZZ_CHECK(std::equal(response->quoted.begin(), response->quoted.end(), datagram.begin() + h + 8));
  if (response->mtu) {
    FUZZ_CHECK(type == 3 && code == 4);
    FUZZ_CHECK(*response->mtu == core::load_be16(datagram, h + 6));
  }
  if (type == 3 && code == 4 && datagram.size() - h >= 12) FUZZ_CHECK(response->mtu.has_value());
  FUZZ_CHECK(response->port_unreachable == (type == 3 && code == 3));

  if (probes::tracepath::is_our_response(*response, local_port, destination)) {
    const auto& q = response->quoted;
    FUZZ_CHECK(q.size() >= 28 && q[0] == 0x45 && q[9] == 17);
    FUZZ_CHECK(core::load_be16(q, 20) == local_port);
    if (destination.is_v4()) FUZZ_CHECK(core::load_be32(q, 16) == destination.to_v4().to_uint());
  }
  return 0;
}
