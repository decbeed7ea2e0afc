// One clockdiff sample from an ICMP timestamp exchange (RFC 792, types 13/14).
//
// The request carries `originate`, our time of day; the target stamps
// `receive` when the request arrived and `transmit` when the reply left; we
// note `local` when the reply came back. All four are milliseconds since
// midnight UTC, so a difference may straddle midnight and is folded back into
// the half-day either side of zero:
//
//   offset = (wrap(receive - originate) + wrap(transmit - local)) / 2
//   delay  = day(local - originate) - day(transmit - receive)
//
// i.e. the target's clock minus ours, and the round trip minus the target's
// turnaround. Division rounds toward zero; a delay below 1 ms reads as 0.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "trelvix/core/types/events.hpp"

namespace trelvix::probes::clockdiff {

inline constexpr std::int64_t kMsPerDay = 86'400'000;

struct ClockSample {
  std::int64_t offset_us = 0;
  std::uint64_t delay_us = 0;

  friend bool operator==(const ClockSample&, const ClockSample&) = default;
};

// Milliseconds since midnight UTC of a wall-clock instant; 0 before the epoch.
std::uint32_t ms_since_midnight(std::chrono::system_clock::time_point now);
// The same for the system clock now.
std::uint32_t get_ms_since_midnight();

// The arithmetic of one sample from the four times of day.
ClockSample compute_sample(std::uint32_t originate, std::uint32_t receive, std::uint32_t transmit,
                           std::uint32_t local);

// The sample carried by `received[0, len)`, as the raw ICMP socket delivers
// it (IPv4 header first), if it is the reply to the current request: a
// timestamp reply from `destination` with our identifier and
// `expected_seq`, with a valid checksum and standard times of day.
std::optional<ClockSample> validate_timestamp_reply(std::span<const std::uint8_t> received, std::size_t len,
                                                    std::uint16_t expected_seq, std::uint32_t local,
                                                    std::uint16_t identifier, const core::IpAddr& source,
                                                    const core::IpAddr& destination);

} // namespace trelvix::probes::clockdiff
