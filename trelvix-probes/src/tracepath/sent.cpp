#include "tracepath/sent.hpp"

#include <array>

#include <linux/net_tstamp.h>
#include <sys/socket.h>

#include "protocol/bytes.hpp"

namespace trelvix::probes::tracepath {

namespace {

constexpr std::size_t kMaxLinkHeader = 128;
constexpr std::size_t kProbeHeaders = 28; // IPv4 + UDP
constexpr std::uint8_t kProtoUdp = 17;
// The error queue holds one copy per probe sent since the last drain.
constexpr int kDrainCap = 1024;

} // namespace

std::optional<SentCopy> find_sent_probe(std::span<const std::uint8_t> copy, std::uint32_t destination,
                                        std::uint16_t local_port, std::uint16_t port) {
  for (std::size_t at = 0; at <= kMaxLinkHeader && at + kProbeHeaders <= copy.size(); ++at) {
    const auto d = copy.subspan(at);
    if (d[0] != 0x45 || d[9] != kProtoUdp || core::load_be32(d, 16) != destination ||
        core::load_be16(d, 20) != local_port || core::load_be16(d, 22) != port)
      continue;
    return SentCopy{.ttl = d[8], .total_len = core::load_be16(d, 2), .id = core::load_be16(d, 4)};
  }
  return std::nullopt;
}

bool request_sent_copies(int fd) {
  // Stamped as the datagram is queued to the device, which every device
  // does, whether or not its driver stamps in software.
  const int flags = SOF_TIMESTAMPING_TX_SCHED | SOF_TIMESTAMPING_SOFTWARE;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
}

void drain_sent_copies(int fd, std::uint32_t destination, std::uint16_t local_port, std::uint16_t port,
                       ProbeIds& ids) {
  // The link header and our two headers; the rest of a copy is cut off.
  std::array<std::uint8_t, kMaxLinkHeader + kProbeHeaders> buf{};
  // The socket has no IP_RECVERR, so its error queue holds copies only.
  std::array<std::uint8_t, 256> control{};
  for (int i = 0; i < kDrainCap; ++i) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return;
    if (auto copy = find_sent_probe(std::span(buf.data(), static_cast<std::size_t>(n)), destination, local_port, port))
      ids.copied(*copy);
  }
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

void ProbeIds::copied(const SentCopy& copy) {
  copies_ = true;
  // TTL and length together name one probe of a run: the TTL grows from hop
  // to hop and a TTL is sent again only smaller.
  if (in_flight_ && copy.ttl == ttl_ && copy.total_len == total_len_) current_ = copy.id;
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
