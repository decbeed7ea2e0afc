// The arping engine: broadcasts one ARP request for `target` per round on
// one interface and listens for a fixed window after each.
//
// Round: send (broadcast, also after the target has answered) -> `Sent` ->
// listen until `timeout` has passed since the window opened -> the first
// reply from the target is `ArpReceived` (with its round-trip time), every
// further one in the window `ArpDuplicate`; no reply at all is `Timeout` ->
// pause `interval` unless this was the last round. `Summary` closes the run.
//
// `count` bounds the requests attempted, counted in 64 bits: the 16-bit
// sequence number wraps and cannot bound a long run. A failed send counts as
// a lost request (`Timeout` without `Sent`), is told to the user once per
// kind of failure, and is followed by a pause of at least 10 ms, so a link
// that went down is not hammered in a tight loop. A stop ends the window or
// pause in progress at once; the summary follows.
//
// ARP carries no sequence number: a reply that misses its window is taken
// by a later one, like any reply from the target.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "arping/config.hpp"
#include "error.hpp"
#include "packet_socket.hpp"
#include "protocol/arp.hpp"
#include "runtime/channel.hpp"
#include "runtime/running_flag.hpp"

namespace trelvix::probes::arping {

class ArpingProbe {
 public:
  // Opens the socket, then reads the interface's hardware address, then
  // picks the source: `source`, else 0.0.0.0 in DAD mode, else the
  // interface's IPv4 address (only then is it queried).
  static std::expected<ArpingProbe, core::Error> create(const asio::any_io_executor& ex, ArpingConfig config);

  core::RunningHandle stop_handle() const { return running_; }
  asio::ip::address_v4 source_ip() const { return source_ip_; }

  // The whole run; always succeeds, failures are logged or become events.
  static asio::awaitable<core::RunOutcome> run(ArpingProbe probe, core::EventSender events);

  // The reply filter: an ARP reply (opcode 2) whose sender is `target`.
  // Hardware/protocol types and the target fields are not examined.
  static std::optional<core::ArpPacket> validate_arp_reply(std::span<const std::uint8_t> data,
                                                           asio::ip::address_v4 target);

 private:
  ArpingProbe(ArpingConfig config, transport::PacketSocket socket, core::MacAddr local_mac,
              asio::ip::address_v4 source_ip)
      : config_(std::move(config)), socket_(std::move(socket)), running_(core::make_running_flag()),
        source_ip_(source_ip), local_mac_(local_mac) {}

  ArpingConfig config_;
  transport::PacketSocket socket_;
  core::RunningHandle running_;
  asio::ip::address_v4 source_ip_;
  core::MacAddr local_mac_;
};

} // namespace trelvix::probes::arping
