// The event record every probe emits and every formatter consumes.
//
// A closed set of variants in a fixed order; the order is part of the
// contract (it is the JSON tag table's order). Events own their data and are
// moved from the probe task through the channel to the event loop.
//
// A ping run of many targets names each target by its index in the run's
// list, which its first event (TargetList) hands to the formatters once;
// the events of a run of one carry kSingleTarget.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "trelvix/core/types/metrics.hpp"

namespace trelvix::core {

using IpAddr = asio::ip::address;

// Which target of a run of many an event is about.
using TargetIndex = std::uint32_t;
inline constexpr TargetIndex kSingleTarget = std::numeric_limits<TargetIndex>::max();

// One target of a run of many: as written (a name, a literal, a line of a
// list, an address of a prefix) and the address it is probed at.
struct Target {
  std::string name;
  IpAddr addr;
};

namespace event {

struct Sent {
  std::uint16_t seq = 0;
  std::uint64_t size = 0;
  TargetIndex target = kSingleTarget;
};

struct Received {
  std::uint16_t seq = 0;
  std::uint64_t rtt_us = 0;
  std::uint8_t ttl = 0;
  std::uint64_t size = 0;
  IpAddr from;
  TargetIndex target = kSingleTarget;
};

// A lost request: its wait passed, or (`unsent`) it could not be sent at
// all, in which case no Sent came before it.
struct Timeout {
  std::uint16_t seq = 0;
  TargetIndex target = kSingleTarget;
  bool unsent = false;
};

struct IcmpError {
  std::uint16_t seq = 0;
  std::uint8_t icmp_type = 0;
  std::uint8_t icmp_code = 0;
  std::string message;
  TargetIndex target = kSingleTarget;
};

struct DnsResolved {
  std::string hostname;
  std::vector<IpAddr> addresses;
};

struct Summary {
  RawSummary summary;
  std::string destination;
};

// What a neighbour advertisement says of its sender and its answer (RFC
// 4861): arping over IPv6 reports them; ARP has nothing like them.
struct NeighbourFlags {
  bool router = false;
  bool solicited = false;
  bool override = false;
  bool operator==(const NeighbourFlags&) const = default;
};

struct ArpReceived {
  std::uint16_t seq = 0;
  std::uint64_t rtt_us = 0;
  std::string from_mac;
  IpAddr from_ip;
  std::optional<NeighbourFlags> flags{}; // over IPv6 only
};

struct ArpDuplicate {
  std::uint16_t seq = 0;
  std::string from_mac;
  IpAddr from_ip;
  std::optional<NeighbourFlags> flags{}; // over IPv6 only
};

struct TracepathHop {
  std::uint8_t ttl = 0;
  std::optional<IpAddr> addr;
  std::optional<std::string> hostname;
  std::optional<std::uint64_t> rtt_us;
  std::optional<std::uint32_t> pmtu;
  std::optional<std::int32_t> asymm;
  bool reached = false;
  // Set when the hop ended the trace with destination unreachable (other
  // than port unreachable and fragmentation needed).
  std::optional<std::uint8_t> icmp_type;
  std::optional<std::uint8_t> icmp_code;
};

struct PmtuDiscovered {
  std::uint32_t pmtu = 0;
  std::uint8_t hops = 0;
  std::uint8_t back = 0;
};

// The averages over the samples taken; with no sample (no answer, or
// nothing sent) nothing was measured and both are empty.
struct ClockdiffResult {
  std::optional<std::int64_t> offset_us;
  std::optional<std::uint64_t> delay_us;
  std::uint32_t samples = 0;
};

// The first event of a ping run of many: every target that resolved, in
// the order given. Later events name them by index.
struct TargetList {
  std::shared_ptr<const std::vector<Target>> targets;
};

// A reply that came after its request's wait had passed: the request stays
// lost, the reply is reported and counted apart.
struct LateReply {
  Received reply;
};

// A further reply to a request already answered.
struct DuplicateReply {
  Received reply;
};

// One target's statistics at the end of a run of many: the figures of a
// run of one, and its late replies and duplicates besides.
struct TargetSummary {
  TargetIndex target = 0;
  RawSummary summary;
  std::uint64_t late = 0;
  std::uint64_t duplicates = 0;
};

// The closing event of a run of many. `targets` counts those probed;
// `unresolved` the names that did not resolve (told on standard error).
struct RunTotals {
  std::uint64_t targets = 0;
  std::uint64_t answered = 0;   // targets with at least one reply
  std::uint64_t unanswered = 0; // targets without any
  std::uint64_t transmitted = 0;
  std::uint64_t received = 0;
  std::uint64_t late = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t unresolved = 0;
};

} // namespace event

using ProbeEvent = std::variant<event::Sent, event::Received, event::Timeout, event::IcmpError, event::DnsResolved,
                                event::Summary, event::ArpReceived, event::ArpDuplicate, event::TracepathHop,
                                event::PmtuDiscovered, event::ClockdiffResult, event::TargetList,
                                event::LateReply, event::DuplicateReply, event::TargetSummary, event::RunTotals>;

// The JSON tag of the event's variant ("sent", "received", ...).
std::string_view event_tag(const ProbeEvent& ev);

} // namespace trelvix::core
