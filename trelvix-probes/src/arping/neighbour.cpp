// arping over IPv6: the link of neighbour discovery (RFC 4861).
//
// Every solicitation is the same datagram, built once: an IPv6 header with
// hop limit 255 (a receiver drops anything less: it may have crossed a
// router) from our source to the target's solicited-node group, then the
// solicitation, with our link-layer address unless the source is the
// unspecified address (RFC 4862 forbids it there), checksummed by us since
// the socket sends our header as it stands (neighbour_socket.hpp).
#include <algorithm>
#include <array>
#include <vector>

#include "arping/link.hpp"
#include "trelvix/core/protocol/icmpv6.hpp"
#include "trelvix/core/protocol/ip.hpp"
#include "trelvix/probes/arping/probe.hpp"
#include "trelvix/transport/neighbour_socket.hpp"
#include "trelvix/transport/packet_socket.hpp"

namespace trelvix::probes::arping {

namespace {

constexpr std::uint8_t kLinkHopLimit = 255;
constexpr std::size_t kRecvBuffer = 256;

class NeighbourLink final : public Link {
 public:
  NeighbourLink(transport::NeighbourSocket socket, const asio::ip::address_v6& target,
                const asio::ip::address_v6& source, const core::MacAddr& mac)
      : socket_(std::move(socket)), match_{target, socket_.ifindex()}, source_(source),
        group_(core::solicited_node_address(target)) {
    core::NeighbourSolicitation ns(target, source.is_unspecified() ? std::nullopt : std::optional(mac));
    ns.set_checksum(source, group_);
    solicitation_size_ = ns.bytes().size();
    request_.resize(core::kIpv6HeaderLen + solicitation_size_);
    core::write_ipv6_header(request_, static_cast<std::uint16_t>(solicitation_size_), core::kProtoIcmpv6,
                            kLinkHopLimit, source, group_);
    std::ranges::copy(ns.bytes(), request_.begin() + core::kIpv6HeaderLen);
  }

  core::IpAddr source() const override { return asio::ip::address_v6(source_.to_bytes()); }
  std::uint64_t request_size() const override { return solicitation_size_; }
  std::string_view request_name() const override { return "neighbour solicitation"; }

  asio::awaitable<std::expected<std::size_t, core::Error>> send_request() override {
    return socket_.send(request_, group_);
  }

  asio::awaitable<LinkReceive> receive(transport::Deadline& deadline, core::RunningFlag* stop) override {
    auto got = co_await socket_.recv(buffer_, deadline, stop);
    LinkReceive out = link_receive(got, [this](const transport::NeighbourMessage& meta) -> std::optional<LinkReply> {
      const std::size_t len = std::min(meta.len, buffer_.size());
      auto na = ArpingProbe::validate_neighbour_advertisement(std::span<const std::uint8_t>(buffer_).first(len),
                                                              meta, match_);
      if (!na) return std::nullopt;
      return LinkReply{na->target_link_layer->to_string(),
                       core::event::NeighbourFlags{na->router, na->solicited, na->override}, len};
    });
    co_return out;
  }

 private:
  transport::NeighbourSocket socket_;
  ArpingProbe::NeighbourMatch match_;
  asio::ip::address_v6 source_;
  asio::ip::address_v6 group_;
  std::size_t solicitation_size_ = 0;
  std::vector<std::uint8_t> request_;
  std::array<std::uint8_t, kRecvBuffer> buffer_{};
};

// The interface's first link-local address.
std::expected<asio::ip::address_v6, core::Error> link_local_of(const std::string& interface) {
  for (const auto& a : transport::interface_ipv6_addresses(interface)) {
    if (a.is_link_local()) return a;
  }
  return std::unexpected(core::Error::config("No link-local IPv6 address on " + interface));
}

} // namespace

std::optional<core::NeighbourAdvertisement> ArpingProbe::validate_neighbour_advertisement(
    std::span<const std::uint8_t> data, const transport::NeighbourMessage& meta, const NeighbourMatch& match) {
  // Anything below 255 was forwarded by a router: not from this link.
  if (meta.hop_limit != kLinkHopLimit) return std::nullopt;
  if (meta.ifindex != match.ifindex) return std::nullopt;
  auto na = core::NeighbourAdvertisement::decode(data);
  if (!na) return std::nullopt;
  if (na->target.to_bytes() != match.target.to_bytes()) return std::nullopt;
  // The answer to a multicast solicitation must say where the target is.
  if (!na->target_link_layer) return std::nullopt;
  return *na;
}

std::expected<std::unique_ptr<Link>, core::Error> open_neighbour_link(const asio::any_io_executor& ex,
                                                                      const ArpingConfig& config) {
  auto socket = transport::NeighbourSocket::open(ex, config.interface);
  if (!socket) return std::unexpected(std::move(socket.error()));

  auto mac = transport::get_interface_mac(config.interface);
  if (!mac) return std::unexpected(std::move(mac.error()));

  asio::ip::address_v6 source; // DAD without an explicit source asks from ::
  if (config.source) {
    source = config.source->to_v6();
  } else if (!config.dad) {
    auto own = link_local_of(config.interface);
    if (!own) return std::unexpected(std::move(own.error()));
    source = *own;
  }
  return std::make_unique<NeighbourLink>(std::move(*socket), config.target.to_v6(), source, *mac);
}

} // namespace trelvix::probes::arping
