#include "trelvix/probes/clockdiff/sample.hpp"

#include <algorithm>

#include "trelvix/core/protocol/icmp.hpp"

namespace trelvix::probes::clockdiff {

namespace {

constexpr std::int64_t kHalfDay = kMsPerDay / 2;
constexpr std::size_t kMinIpv4Header = 20;

// A difference of two times of day, folded into (-half day, +half day].
std::int64_t wrap(std::int64_t x) {
  if (x > kHalfDay) return x - kMsPerDay;
  if (x < -kHalfDay) return x + kMsPerDay;
  return x;
}

// An elapsed time that may have crossed midnight once.
std::int64_t day(std::int64_t x) { return x < 0 ? x + kMsPerDay : x; }

// RFC 792 marks a time that is not milliseconds since midnight UT by its
// high bit; anything at or past a day is just as meaningless here.
bool is_time_of_day(std::uint32_t t) { return t < kMsPerDay; }

} // namespace

std::uint32_t ms_since_midnight(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return static_cast<std::uint32_t>(ms % kMsPerDay);
}

std::uint32_t get_ms_since_midnight() { return ms_since_midnight(std::chrono::system_clock::now()); }

ClockSample compute_sample(std::uint32_t originate, std::uint32_t receive, std::uint32_t transmit,
                           std::uint32_t local) {
  const std::int64_t o = originate, r = receive, t = transmit, l = local;
  const std::int64_t offset_ms = (wrap(r - o) + wrap(t - l)) / 2;
  const std::int64_t delay_ms = day(l - o) - day(t - r);
  return ClockSample{
      .offset_us = offset_ms * 1000,
      .delay_us = delay_ms >= 1 ? static_cast<std::uint64_t>(delay_ms) * 1000 : 0,
  };
}

std::optional<ClockSample> validate_timestamp_reply(std::span<const std::uint8_t> received, std::size_t len,
                                                    std::uint16_t expected_seq, std::uint32_t local,
                                                    std::uint16_t identifier, const core::IpAddr& source,
                                                    const core::IpAddr& destination) {
  if (source != destination) return std::nullopt;
  len = std::min(len, received.size());

  // A raw socket hands over the IPv4 header too; options make it longer
  // than 20 bytes, so its length field decides where ICMP starts.
  if (len < kMinIpv4Header || (received[0] >> 4) != 4) return std::nullopt;
  const std::size_t start = static_cast<std::size_t>(received[0] & 0x0F) * 4;
  if (start < kMinIpv4Header) return std::nullopt;
  if (len < start + core::IcmpTimestampHeader::kSize) return std::nullopt;

  const auto message = received.subspan(start, len - start);
  // Raw sockets see ICMP before the kernel has checked its checksum.
  if (core::internet_sum(message) != 0xFFFF) return std::nullopt;
  auto reply = core::IcmpTimestampHeader::from_bytes(message);
  if (!reply) return std::nullopt;
  if (reply->type() != core::icmpv4::kTimestampReply) return std::nullopt;
  if (reply->get_identifier() != identifier) return std::nullopt;
  if (reply->get_sequence() != expected_seq) return std::nullopt;

  const std::uint32_t originate = reply->get_originate();
  const std::uint32_t receive = reply->get_receive();
  const std::uint32_t transmit = reply->get_transmit();
  if (!is_time_of_day(originate) || !is_time_of_day(receive) || !is_time_of_day(transmit)) return std::nullopt;
  return compute_sample(originate, receive, transmit, local);
}

} // namespace trelvix::probes::clockdiff
