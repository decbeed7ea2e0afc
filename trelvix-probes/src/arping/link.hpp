// What one address family adds to arping's rounds: the request it sends
// and which datagrams answer it. ARP for IPv4 (probe.cpp), neighbour
// discovery for IPv6 (neighbour.cpp); the rounds, windows, duplicates and
// statistics are the probe's, written once for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/runtime/running_flag.hpp"
#include "trelvix/core/types/events.hpp"
#include "trelvix/probes/arping/config.hpp"
#include "trelvix/transport/traits.hpp"

namespace trelvix::probes::arping {

// A datagram that answers our requests.
struct LinkReply {
  std::string from_mac; // the link-layer address the target is at
  std::optional<core::event::NeighbourFlags> flags;
  std::size_t size = 0; // bytes received
};

// One datagram: its reply when it answers, nothing when it is something
// else; or no datagram (deadline, stop, failure).
using LinkReceive = transport::RecvOutcome<std::optional<LinkReply>>;

class Link {
 public:
  virtual ~Link() = default;

  // The address the requests are sent from.
  virtual core::IpAddr source() const = 0;
  // The request's size as its protocol counts it (`Sent`).
  virtual std::uint64_t request_size() const = 0;
  // How the log names a request ("ARP packet").
  virtual std::string_view request_name() const = 0;

  virtual asio::awaitable<std::expected<std::size_t, core::Error>> send_request() = 0;
  virtual asio::awaitable<LinkReceive> receive(transport::Deadline& deadline, core::RunningFlag* stop) = 0;
};

// A receive of the socket turned into one of the link: `check(datagram)`
// says whether a datagram answers (a LinkReply or nothing).
template <class T, class Check>
LinkReceive link_receive(transport::RecvOutcome<T>& got, Check check) {
  if (T* datagram = got.datagram()) return LinkReceive(check(*datagram));
  if (const core::Error* failure = got.failure()) return LinkReceive(*failure);
  return LinkReceive(transport::Expired{});
}

// Opens the IPv6 link of `config` (its target and any source are IPv6).
std::expected<std::unique_ptr<Link>, core::Error> open_neighbour_link(const asio::any_io_executor& ex,
                                                                      const ArpingConfig& config);

} // namespace trelvix::probes::arping
