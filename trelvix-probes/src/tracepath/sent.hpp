// Which probe an answer is about.
//
// Every probe has the same ports and an all-zero payload, so the one field
// an ICMP error quotes that tells any two probes apart is the IPv4
// identification (routers rewrite the TTL, and sizes repeat). On a connected socket that sets DF the kernel numbers the
// datagrams it sends from a per-socket counter, one per datagram: a send
// refused before a datagram exists (EMSGSIZE, a pending socket error) uses
// no number. The counter starts at a random value, so the number of a probe
// is read back instead of guessed: with transmit timestamps asked for
// without OPT_TSONLY (transport/udp_probe_socket.hpp), the kernel queues a
// copy of each datagram as it goes to the device (link header first, none
// on a TUN device) on the socket's error queue, before the datagram can
// reach the wire. The copy's stamp is also the probe's send time. So by the time an
// answer arrives, the copy of the probe it answers is already queued: an
// answer whose quoted identification is not the copy's is about an earlier
// probe and is dropped.
//
// Where the kernel queues no copies (transmit timestamps carrying data are
// refused to programs without CAP_NET_RAW in the initial namespace when
// net.core.tstamp_allow_data is 0), numbers are counted instead: the first
// answer, matched by its ports alone, gives the number of the probe it
// answers, and each probe sent after it takes the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace trelvix::probes::tracepath {

// What a copy of a sent datagram says about it.
struct SentCopy {
  std::uint8_t ttl = 0;
  std::uint16_t total_len = 0;
  std::uint16_t id = 0;
  bool operator==(const SentCopy&) const = default;
};

// Finds our probe's IPv4 header in a copy (behind a link header of up to
// 128 bytes): a plain 20-byte header, UDP, our ports, our destination.
std::optional<SentCopy> find_sent_probe(std::span<const std::uint8_t> copy, std::uint32_t destination,
                                        std::uint16_t local_port, std::uint16_t port);

// The bytes of a copy find_sent_probe needs: the longest link header and
// our two headers.
inline constexpr std::size_t kSentCopyReadSize = 128 + 28;

// Tracks the identification of the probe in flight.
class ProbeIds {
 public:
  // A probe went out with this TTL and IPv4 total length.
  void sent(std::uint8_t ttl, std::size_t total_len);
  // A send failed in a way that may or may not have used up a number.
  void send_failed();
  // A copy the kernel queued; true when it is the probe in flight's.
  bool copied(const SentCopy& copy);
  // True when an answer quoting `id` is about the probe in flight.
  bool answers_current(std::uint16_t id);

 private:
  bool in_flight_ = false;
  std::uint8_t ttl_ = 0;
  std::size_t total_len_ = 0;
  bool copies_ = false;                     // the kernel queues copies
  std::optional<std::uint16_t> current_;    // the number of the probe in flight, once known
  std::optional<std::uint16_t> expected_;   // without copies: the number counted for it
};

} // namespace trelvix::probes::tracepath
