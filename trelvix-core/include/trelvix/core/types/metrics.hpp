// Per-request samples of ping and arping, and the run statistics built
// from them (probes/common/stats). Round-trip values are integer
// microseconds throughout.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace trelvix::core {

struct SampleStatus {
  enum class Kind : std::uint8_t { Replied = 0, TimedOut = 1, ErrorReply = 2 };
  Kind kind = Kind::TimedOut;
  std::uint8_t icmp_code = 0; // meaningful for ErrorReply only

  static constexpr SampleStatus replied() { return {Kind::Replied, 0}; }
  static constexpr SampleStatus timed_out() { return {Kind::TimedOut, 0}; }
  static constexpr SampleStatus error_reply(std::uint8_t code) { return {Kind::ErrorReply, code}; }
  bool is_replied() const { return kind == Kind::Replied; }
  friend bool operator==(const SampleStatus&, const SampleStatus&) = default;
};

struct ProbeSample {
  std::uint16_t seq = 0;
  SampleStatus status;
  std::optional<std::uint64_t> rtt_us;
  std::optional<std::uint8_t> ttl;
  std::uint64_t size = 0;
};

struct RawSummary {
  std::uint64_t transmitted = 0;
  std::uint64_t received = 0;
  double loss_percent = 0.0;
  std::uint64_t time_ms = 0;
  std::optional<std::uint64_t> rtt_min_us;
  std::optional<std::uint64_t> rtt_avg_us;
  std::optional<std::uint64_t> rtt_max_us;
  std::optional<std::uint64_t> rtt_mdev_us;

  friend bool operator==(const RawSummary&, const RawSummary&) = default;
};

// Whole milliseconds of a duration, truncated (negative counts as zero).
std::uint64_t whole_ms(std::chrono::nanoseconds d);
// Whole microseconds of a duration, truncated (negative counts as zero).
std::uint64_t whole_us(std::chrono::nanoseconds d);

} // namespace trelvix::core
