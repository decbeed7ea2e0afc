// The ICMP socket of ping and clockdiff.
//
// Two kinds exist. The ICMP datagram socket (SOCK_DGRAM, IPPROTO_ICMP) is
// open to users whose group the kernel permits (net.ipv4.ping_group_range):
// it takes and delivers bare ICMP messages, rewrites the echo identifier to
// its own and delivers only the replies that carry it. The raw socket
// (SOCK_RAW) needs CAP_NET_RAW: the kernel adds the IPv4 header on sending,
// and every ICMP message reaching the host is delivered with its IPv4 header
// first. `is_datagram()` tells the caller which one it got.
//
// The descriptor is non-blocking and waited on through the executor's
// reactor; send and receive are the transport's one path (traits.hpp):
// tried first, waited for only when they would block, which saves a
// reactor round trip when the answer is already queued (the common case on
// fast paths).
//
// On the datagram kind the kernel reports ICMP errors about our requests
// (time exceeded, unreachable) only through the socket's error queue, with
// IP_RECVERR on: a receive then also reads that queue and hands such a message
// back with `icmp_error` set. The raw kind sees the errors as ordinary ICMP
// datagrams.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/family.hpp"
#include "trelvix/transport/traits.hpp"

namespace trelvix::transport {

class ReadAhead;

class RawSocketTransport final : public Transport {
 public:
  // An ICMP socket of `family` (ICMP or ICMPv6): the datagram kind first,
  // raw as the fallback, or raw only without `allow_datagram`.
  static std::expected<RawSocketTransport, core::Error> create(const asio::any_io_executor& ex,
                                                               const core::IpFamily& family,
                                                               bool allow_datagram = true);
  // Raw IPv4 kind only (datagram ICMP sockets refuse timestamp requests).
  static std::expected<RawSocketTransport, core::Error> new_icmp_raw(const asio::any_io_executor& ex);

  bool is_datagram() const { return is_datagram_; }
  int native_handle() const;

  // On the raw kind, has the kernel deliver only these ICMP types: a raw
  // socket otherwise sees every ICMP message reaching the host (our own
  // requests on loopback, other programs' traffic, floods). The datagram
  // kind gets only its own traffic anyway.
  std::expected<void, core::Error> accept_only(std::initializer_list<std::uint8_t> types);

  // Time-to-live (hop limit on IPv6) of outgoing datagrams, 1 to 255.
  std::expected<void, core::Error> set_ttl(std::uint8_t ttl);

  // Room for this many bytes of datagrams waiting to be read (and of
  // transmit stamps, which take from the same room), as far as the caller's
  // privileges allow; a run with many requests in flight must not lose
  // replies to a short stall.
  void set_receive_buffer(int bytes);

  // The kernel's transmit stamp of the last datagram sent, read from the
  // error queue; nothing when the kernel gave none.
  std::optional<std::chrono::system_clock::time_point> send_stamp() override;

 private:
  RawSocketTransport(std::shared_ptr<asio::posix::stream_descriptor> socket, bool is_datagram,
                     const core::IpFamily& family);

  std::expected<std::optional<std::size_t>, core::Error> try_send(std::span<const std::uint8_t> message,
                                                                  SocketAddr destination) override;
  // One sendmmsg for up to 64 datagrams, each asking for the key
  // of its transmit stamp (SCM_TS_OPT_ID), then the stamps read back
  // together; one datagram at a time where the kernel keys no stamps.
  std::size_t try_send_batch(std::span<const Outgoing> batch, std::span<SendReport> reports) override;
  // A datagram of the data queue; on the datagram kind, else the first ICMP
  // error of the error queue.
  std::expected<std::optional<RecvResult>, core::Error> try_recv(std::span<std::uint8_t> buffer) override;
  asio::awaitable<std::expected<void, core::Error>> wait_writable() override;
  asio::awaitable<std::expected<Wake, core::Error>> wait_readable(std::chrono::steady_clock::time_point deadline,
                                                                  core::RunningFlag* stop) override;

  // Reads the error queue: transmit stamps are kept, the first ICMP error
  // is handed back when `icmp_error` asks for it. Without it, the read
  // stops at the last stamp owed unless `until_empty`.
  void take_error_queue(std::span<std::uint8_t> buffer, std::optional<RecvResult>* icmp_error,
                        bool until_empty = false);
  // Keeps an ICMP error met on the error queue while looking for stamps,
  // for the next receives.
  void hold_error(const RecvResult& message, std::span<const std::uint8_t> bytes);
  // Reads the transmit stamps of the `count` datagrams just sent with keys
  // from `first_key` into their reports; stamps of earlier sends are
  // dropped, ICMP errors met on the way held.
  void take_keyed_stamps(std::uint32_t first_key, std::size_t count, std::span<SendReport> reports);

  // An ICMP error read from the error queue while looking for a stamp, and
  // what the kernel kept of our datagram (enough for its header and the
  // start of its payload).
  struct HeldError {
    QueuedIcmpError error;
    SocketAddr from;
    std::vector<std::uint8_t> bytes;
  };
  struct Stamps {
    static constexpr std::size_t kMostHeld = 1024;
    bool enabled = false;
    // Batches ask for their stamps' keys; cleared for good when the kernel
    // refuses the key of a send (older than 6.13), after which a batch goes
    // one datagram at a time.
    bool keyed = false;
    bool keys_confirmed = false; // a keyed send went through once
    std::uint32_t next_key = 0;
    int pending = 0; // datagrams sent whose transmit stamp was not read yet
    // A wait ended Ready: the next receive that finds no datagram reads the
    // error queue too, so a stamp nobody waits for any more cannot keep the
    // socket readable (POLLERR) and every wait ending at once.
    bool look_at_errors = false;
    std::optional<std::chrono::system_clock::time_point> last_send;
    std::deque<HeldError> held; // handed out by the next receives, oldest first
  };

  // Shared so that operations in flight keep the descriptor open.
  std::shared_ptr<asio::posix::stream_descriptor> socket_;
  std::shared_ptr<Stamps> stamps_ = std::make_shared<Stamps>();
  std::shared_ptr<ReadAhead> inbox_;        // the data queue, read ahead
  std::shared_ptr<ReadAhead> error_queue_;  // batches' stamps, read together
  bool is_datagram_ = false;
  const core::IpFamily* family_;
};

} // namespace trelvix::transport
