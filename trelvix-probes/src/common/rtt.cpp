/*
 * Times a round trip by the wall clock, with kernel stamps replacing the program's own readings
 * where given.
 */
#include "trelvix/probes/common/rtt.hpp"

namespace trelvix::probes {

RoundTrip round_trip(const SendTimes& sent, std::optional<std::chrono::system_clock::time_point> kernel_send,
                     std::optional<std::chrono::system_clock::time_point> kernel_receive,
                     std::chrono::steady_clock::time_point mono_now,
                     std::chrono::system_clock::time_point real_now) {
  const auto tx = kernel_send.value_or(sent.real);
  const auto rx = kernel_receive.value_or(real_now);
  const auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(rx - tx);
  const auto mono = std::chrono::duration_cast<std::chrono::nanoseconds>(mono_now - sent.mono);
  RoundTrip r{real, kernel_send.has_value(), kernel_receive.has_value()};
  // The monotonic interval caps the result: with mono at 5 ms, a real of -2 ms or 9 ms becomes 5
  // ms, while the stamp flags stay as set.
  if (real < std::chrono::nanoseconds::zero() || real > mono) r.rtt = mono; // the wall clock was stepped
  return r;
}

} // namespace trelvix::probes
