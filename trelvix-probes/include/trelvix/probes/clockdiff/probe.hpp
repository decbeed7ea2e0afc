// The clockdiff engine: ICMP timestamp requests to one host, one sample per
// answered request, and their average as the run's single result.
//
// Only the raw ICMP socket is used: the kernel's ICMP datagram sockets take
// echo requests alone and refuse timestamp requests. A raw socket sees every
// ICMP message reaching the host (our own requests on loopback included), so
// each wait reads datagrams until the reply to the current request arrives
// or the request's timeout runs out; everything else is passed over. A
// receive that fails ends the wait as its timeout would (logged), so the
// request is still reported as not answered.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "trelvix/probes/clockdiff/config.hpp"
#include "trelvix/probes/clockdiff/sample.hpp"
#include "trelvix/core/error.hpp"
#include "trelvix/core/runtime/channel.hpp"
#include "trelvix/core/runtime/running_flag.hpp"
#include "trelvix/transport/traits.hpp"

namespace trelvix::probes::clockdiff {

inline constexpr const char* kNotOverIpv6 = "not available over IPv6";

class ClockdiffProbe {
 public:
  // Opens the raw ICMP socket and draws the identifier; resolves nothing.
  static std::expected<ClockdiffProbe, core::Error> create(const asio::any_io_executor& ex, ClockdiffConfig config);

  // A probe over any transport that delivers what a raw ICMP socket does
  // (the IPv4 header first).
  ClockdiffProbe(ClockdiffConfig config, std::unique_ptr<transport::Transport> transport, std::uint16_t identifier);

  core::RunningHandle stop_handle() const { return running_; }
  std::uint16_t identifier() const { return identifier_; }

  // Resolves the target, then requests, waits and averages. Fails only
  // before any event: when the target cannot be resolved (stage Resolve) or
  // is an IPv6 address. A stop during the look-up ends it with nothing
  // emitted; a stop later ends the wait in progress, and the result follows.
  static asio::awaitable<core::RunOutcome> run(ClockdiffProbe probe, core::EventSender events);

 private:
  // Running sums instead of a sample list: memory stays flat for any count.
  struct Totals {
    std::int64_t offset_us = 0;
    std::uint64_t delay_us = 0;
    std::uint32_t samples = 0;
  };

  asio::awaitable<void> handle_recv(std::uint16_t seq, const core::IpAddr& destination, core::EventSender& events,
                                    Totals& totals);

  ClockdiffConfig config_;
  std::unique_ptr<transport::Transport> transport_;
  core::RunningHandle running_;
  std::uint16_t identifier_ = 0;
  std::unique_ptr<std::array<std::uint8_t, 1500>> buffer_;
};

} // namespace trelvix::probes::clockdiff
