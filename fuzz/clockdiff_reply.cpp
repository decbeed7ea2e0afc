// clockdiff's timestamp-reply filter and sample arithmetic, and the ICMP
// timestamp codec.
//
// Input: flags (bit 1: the receive length is the u32 below rather than the
// data's size; bit 0 is unused), expected sequence u16, identifier
// u16, local time of day u32 (taken modulo a day), length u32, sender address, destination
// address, then the datagram as the raw socket delivered it.
#include <chrono>

#include "trelvix/probes/clockdiff/sample.hpp"
#include "fuzz_input.hpp"
#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/protocol/icmp.hpp"

namespace {

using namespace trelvix;
using probes::clockdiff::kMsPerDay;

constexpr std::int64_t kHalfDayUs = kMsPerDay / 2 * 1000;

void check_sample(const probes::clockdiff::ClockSample& s) {
  FUZZ_CHECK(s.offset_us >= -kHalfDayUs && s.offset_us <= kHalfDayUs);
  FUZZ_CHECK(s.offset_us % 1000 == 0);
  FUZZ_CHECK(s.delay_us <= static_cast<std::uint64_t>(kMsPerDay) * 1000);
}

void check_codec(std::span<const std::uint8_t> msg, std::uint16_t id, std::uint16_t seq, std::uint32_t originate) {
  auto header = core::IcmpTimestampHeader::from_bytes(msg);
  FUZZ_CHECK(header.has_value() == (msg.size() >= core::IcmpTimestampHeader::kSize));
  if (header) {
    FUZZ_CHECK(header->get_identifier() == core::load_be16(msg, 4));
    FUZZ_CHECK(header->get_sequence() == core::load_be16(msg, 6));
    FUZZ_CHECK(header->get_originate() == core::load_be32(msg, 8));
    FUZZ_CHECK(header->get_receive() == core::load_be32(msg, 12));
    FUZZ_CHECK(header->get_transmit() == core::load_be32(msg, 16));
    FUZZ_CHECK(core::internet_sum(header->to_bytes_with_checksum()) == 0xFFFF);
  }
  const auto request = core::IcmpTimestampHeader::timestamp_request(id, seq, originate).to_bytes_with_checksum();
  FUZZ_CHECK(core::internet_sum(request) == 0xFFFF);
  auto back = core::IcmpTimestampHeader::from_bytes(request);
  FUZZ_CHECK(back && back->type() == core::icmpv4::kTimestampRequest);
  FUZZ_CHECK(back->get_identifier() == id && back->get_sequence() == seq && back->get_originate() == originate);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t flags = in.u8();
  const std::uint16_t expected_seq = in.u16();
  const std::uint16_t identifier = in.u16();
  // The caller's own time of day: always within the day.
  const std::uint32_t local = in.u32() % kMsPerDay;
  const std::uint32_t len_field = in.u32();
  const core::IpAddr source = in.ip();
  const core::IpAddr destination = in.ip();
  const auto received = in.rest();
  const std::size_t len = (flags & 2) != 0 ? len_field : received.size();

  const auto sample =
      probes::clockdiff::validate_timestamp_reply(received, len, expected_seq, local, identifier, source, destination);
  if (fuzz::print_enabled()) std::fprintf(stderr, "validate_timestamp_reply: %s\n", sample ? "accepted" : "rejected");
  if (sample) {
    FUZZ_CHECK(source == destination);
    check_sample(*sample);
  }

  // The arithmetic alone, on any four values: folded, whatever they are.
  if (received.size() >= 16) {
    const auto t = [&](std::size_t at) { return core::load_be32(received, at); };
    const auto s = probes::clockdiff::compute_sample(t(0) % kMsPerDay, t(4) % kMsPerDay, t(8) % kMsPerDay,
                                                     t(12) % kMsPerDay);
    check_sample(s);
    (void)probes::clockdiff::compute_sample(t(0), t(4), t(8), t(12));
  }
  const auto since_midnight =
      probes::clockdiff::ms_since_midnight(std::chrono::system_clock::time_point(
          std::chrono::system_clock::duration(static_cast<std::int64_t>(std::uint64_t{len_field} << 32 | local))));
  FUZZ_CHECK(since_midnight < kMsPerDay);

  std::size_t offset = 0;
  if (!received.empty()) {
    offset = static_cast<std::size_t>(received[0] & 0x0F) * 4;
    if (offset > received.size()) offset = 0;
  }
  check_codec(received.subspan(offset), identifier, expected_seq, local);
  return 0;
}
