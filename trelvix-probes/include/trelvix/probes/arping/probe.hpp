// The arping engine: asks one interface's link who holds `target`, once
// per round, and listens for a fixed window after each. Over IPv4 it
// broadcasts ARP requests; over IPv6 it multicasts neighbour solicitations
// (RFC 4861) to the target's solicited-node group. What differs lives in
// one link per family (src/arping/link.hpp); the rounds are written once.
//
// Round: send (also after the target has answered) -> `Sent` -> listen
// until `timeout` has passed since the window opened -> the first reply
// for the target is `ArpReceived` (with its round-trip time), every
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
// Neither protocol carries a sequence number: a reply that misses its
// window is taken by a later one, like any reply for the target.
//
// ARP: only replies meant for this host count: the frame was addressed to
// us (packet type host or broadcast, never another host's frame seen in
// promiscuous mode), it is Ethernet/IPv4 sized (hardware length 6, protocol
// length 4), and its target fields are our requests' sender: the source
// address and the interface's hardware address.
//
// Neighbour discovery: an advertisement counts when it comes from the link
// itself (hop limit 255: a router would have lowered it), arrived on the
// interface, is well formed (code 0, whole options), names the target, and
// carries the target's link-layer address (an answer to a multicast
// solicitation must). The requests leave from the interface's link-local
// address, or `source`, or in DAD mode from the unspecified address without
// our link-layer address (RFC 4862); any advertisement for the target then
// means the address is taken.
//
// Statistics are running sums (common/stats.hpp): a run of any length, a
// flood included, uses the same memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "trelvix/probes/arping/config.hpp"
#include "trelvix/core/error.hpp"
#include "trelvix/transport/neighbour_socket.hpp"
#include "trelvix/core/protocol/arp.hpp"
#include "trelvix/core/protocol/icmpv6.hpp"
#include "trelvix/core/runtime/channel.hpp"
#include "trelvix/core/runtime/running_flag.hpp"
#include "trelvix/core/types/duration.hpp"

namespace trelvix::probes::arping {

class Link;

class ArpingProbe {
 public:
  // Opens the socket of the target's family, then reads the interface's
  // hardware address, then picks the source: `source`, else the unspecified
  // address in DAD mode, else the interface's IPv4 address or its
  // link-local IPv6 address (only then is it looked up).
  static std::expected<ArpingProbe, core::Error> create(const asio::any_io_executor& ex, ArpingConfig config);

  ArpingProbe(ArpingProbe&&) noexcept;
  ArpingProbe& operator=(ArpingProbe&&) noexcept;
  ~ArpingProbe();

  core::RunningHandle stop_handle() const { return running_; }
  core::IpAddr source_ip() const;

  // The whole run; always succeeds, failures are logged or become events.
  static asio::awaitable<core::RunOutcome> run(ArpingProbe probe, core::EventSender events);

  // What a reply must carry to count.
  struct ReplyMatch {
    asio::ip::address_v4 target; // the address asked for: the reply's sender
    asio::ip::address_v4 source; // our requests' sender address: the reply's target
    core::MacAddr local_mac;     // the interface's address: the reply's target hardware address
  };

  // The reply filter: a frame of `packet_type` PACKET_HOST or
  // PACKET_BROADCAST holding an ARP reply (opcode 2) with hardware length 6
  // and protocol length 4, from `match.target` to `match.source` at
  // `match.local_mac`. Hardware and protocol types are not examined.
  static std::optional<core::ArpPacket> validate_arp_reply(std::span<const std::uint8_t> data,
                                                           std::uint8_t packet_type, const ReplyMatch& match);

  // What an advertisement must say, and where it must arrive, to count.
  struct NeighbourMatch {
    asio::ip::address_v6 target; // the address asked for (its scope id is not compared)
    int ifindex = 0;             // the interface the solicitations go out of
  };

  // The IPv6 reply filter: `data`, an ICMPv6 message received as `meta`
  // says, that arrived with hop limit 255 on `match.ifindex` and decodes as
  // a neighbour advertisement (code 0, options whole) for `match.target`
  // with a target link-layer address option.
  static std::optional<core::NeighbourAdvertisement> validate_neighbour_advertisement(
      std::span<const std::uint8_t> data, const transport::NeighbourMessage& meta, const NeighbourMatch& match);

 private:
  struct RunState;
  struct Round;

  // One round: the request, its window, and its timeout when nothing
  // answered; returns the pause to take after it.
  asio::awaitable<core::Duration> round(RunState& state, core::EventSender& events);
  // The window of `round` up to `deadline`: the first reply from the target
  // answers it, every later one is a duplicate. A stop (quit on the first
  // reply included) ends it at once.
  asio::awaitable<void> listen(RunState& state, Round& round, std::chrono::steady_clock::time_point deadline,
                               core::EventSender& events);

  ArpingProbe(ArpingConfig config, std::unique_ptr<Link> link);

  ArpingConfig config_;
  std::unique_ptr<Link> link_;
  core::RunningHandle running_;
};

} // namespace trelvix::probes::arping
