// Round-trip times from the kernel's time stamps.
//
// The kernel stamps a datagram when the driver hands it to the device
// (transmit) and when it arrives (receive), both on CLOCK_REALTIME. Their
// difference leaves out everything user space adds: the wake-up, the
// scheduling, the event handling between the send call and the read. The
// user-space clock stands in for a stamp the kernel did not give (the
// clock read right before the send call, or right after the read).
//
// CLOCK_REALTIME can be stepped. The monotonic interval from before the send
// to after the read always contains the kernel interval, so a kernel RTT
// that is negative or longer than it was measured across a step: the
// monotonic interval is used instead.
#pragma once

#include <chrono>
#include <optional>

namespace trelvix::probes {

struct SendTimes {
  std::chrono::steady_clock::time_point mono;
  std::chrono::system_clock::time_point real; // read right before the send call
};

struct RoundTrip {
  std::chrono::nanoseconds rtt{};
  bool kernel_send = false;    // the transmit stamp was the kernel's
  bool kernel_receive = false; // the receive stamp was the kernel's
};

RoundTrip round_trip(const SendTimes& sent, std::optional<std::chrono::system_clock::time_point> kernel_send,
                     std::optional<std::chrono::system_clock::time_point> kernel_receive,
                     std::chrono::steady_clock::time_point mono_now,
                     std::chrono::system_clock::time_point real_now);

} // namespace trelvix::probes
