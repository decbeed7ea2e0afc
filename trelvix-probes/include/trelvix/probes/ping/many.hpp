// A ping run of many targets: one socket per family serves them all.
//
// Every target as written is one target, probed at the address it resolved
// to; targets that share an address share its sequence numbers, so each
// gets exactly its own replies. Each target gets a request every interval
// (stretched when the targets would exceed the rate cap), the first ones
// spread over the first interval (common/schedule). Requests wait in one
// table (common/request_table) until their answer, an ICMP error about them,
// or the end of their wait; a reply after that is late, a second one a
// duplicate, and neither counts as received. A reply counts only when it
// comes from the address asked, carries a sequence number that address was
// sent (and on the raw kind our identifier), and, when the payload has room
// for it, the run's random cookie: another run's replies never count here,
// even when the identifiers collide.
//
// Names are looked up in parallel on the blocking pool, a few at a time; a
// name that does not resolve is told on standard error (as a notice) and
// left out, and the run's totals count it.
//
// One loop does the work: on every wake-up it reads what the sockets hold,
// ends the waits that ran out, and sends what is due, many requests to a
// system call (Transport::send_batch), each opened in the table before its
// answer can be read and told before that answer. It wakes on a grid of
// 1 ms steps while there is something to send; a watcher per socket wakes
// it when data comes while it sleeps longer than that. A reply is late
// when it came after its wait by the kernel's stamps, however late it is
// read. A stop or the deadline (-w) ends the run at once: requests still
// in their wait are then lost, as in a run of one.
#pragma once

#include <cstdint>
#include <expected>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/runtime/channel.hpp"
#include "trelvix/core/runtime/running_flag.hpp"
#include "trelvix/probes/ping/config.hpp"
#include "trelvix/probes/ping/probe.hpp"

namespace trelvix::probes::ping {

class ManyPingProbe {
 public:
  // Over the sockets a run of one opens (PingProbe::open_sockets).
  ManyPingProbe(PingConfig config, PingProbe::Sockets sockets, std::uint16_t identifier);

  core::RunningHandle stop_handle() const { return running_; }

  // The whole run: the look-ups, the target list, every request's events,
  // a summary per target and the totals. Fails before any event only: a
  // payload that a used family cannot carry (stage Settings), or a target
  // whose family has no socket.
  static asio::awaitable<core::RunOutcome> run(ManyPingProbe probe, core::EventSender events);

  // Where the run's cookie lies in a request's payload (after the send time
  // and the sequence number); shorter payloads carry none.
  static constexpr std::size_t kCookieOffset = 16;
  static constexpr std::size_t kCookieEnd = kCookieOffset + 8;

  // The state of one run (many.cpp).
  struct Run;

 private:
  PingConfig config_;
  PingProbe::Sockets sockets_;
  core::RunningHandle running_;
  std::uint16_t identifier_ = 0;
};

} // namespace trelvix::probes::ping
