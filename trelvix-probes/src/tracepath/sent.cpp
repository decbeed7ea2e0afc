#include "tracepath/sent.hpp"

#include "trelvix/core/protocol/ip.hpp"

namespace trelvix::probes::tracepath {

namespace {

constexpr std::size_t kMaxLinkHeader = 128;
constexpr std::size_t kPlainIpv4Header = 20;

} // namespace

std::optional<SentCopy> find_sent_probe(std::span<const std::uint8_t> copy, std::uint32_t destination,
                                        std::uint16_t local_port, std::uint16_t port) {
  for (std::size_t at = 0; at <= kMaxLinkHeader && at + kPlainIpv4Header + core::kUdpHeaderLen <= copy.size(); ++at) {
    const auto d = copy.subspan(at);
    const auto ip = core::decode_ipv4_header(d);
    if (!ip || ip->header_len != kPlainIpv4Header || ip->protocol != core::kProtoUdp ||
        ip->destination != core::IpAddr(asio::ip::address_v4(destination)))
      continue;
    const auto udp = core::decode_udp_header(d.subspan(kPlainIpv4Header));
    if (!udp || udp->source_port != local_port || udp->destination_port != port) continue;
    return SentCopy{.ttl = ip->ttl, .total_len = static_cast<std::uint16_t>(ip->total_len), .id = ip->id};
  }
  return std::nullopt;
}

void ProbeIds::sent(std::uint8_t ttl, std::size_t total_len) {
  // Counting goes on from the last probe whose number is known or counted.
  const auto previous = current_ ? current_ : expected_;
  expected_ = previous ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*previous + 1)) : std::nullopt;
  current_.reset();
  in_flight_ = true;
  ttl_ = ttl;
  total_len_ = total_len;
}

void ProbeIds::send_failed() {
  in_flight_ = false;
  current_.reset();
  expected_.reset();
}

bool ProbeIds::copied(const SentCopy& copy) {
  copies_ = true;
  // TTL and length together name one probe of a run: the TTL grows from hop
  // to hop and a TTL is sent again only smaller.
  if (!in_flight_ || copy.ttl != ttl_ || copy.total_len != total_len_) return false;
  current_ = copy.id;
  return true;
}

bool ProbeIds::answers_current(std::uint16_t id) {
  if (!in_flight_) return false;
  if (current_) return id == *current_;
  // A probe's copy is queued before the probe leaves: with copies coming, an
  // answer ahead of the copy is about another probe.
  if (copies_) return false;
  if (expected_ && id != *expected_) return false;
  current_ = id;
  return true;
}

} // namespace trelvix::probes::tracepath
