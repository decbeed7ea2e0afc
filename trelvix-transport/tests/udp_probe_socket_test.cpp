// The path tracer's sockets against the real kernel, each case inside a
// fresh network namespace of the lab's (loopback only): the UDP probe
// socket's error queue (the ICMPv6 error about a probe with its quote, hop
// limit and stamps; IPv4 copies of sent datagrams; local size refusals) and
// the raw ICMP reader's filter.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "trelvix/transport/icmp_error_socket.hpp"
#include "lab.hpp"
#include "trelvix/core/protocol/icmp.hpp"
#include "receive.hpp"
#include "run_to_end.hpp"
#include "trelvix/transport/udp_probe_socket.hpp"

namespace {

using namespace std::chrono_literals;
using trelvix::core::Error;
using trelvix::transport::Deadline;
using trelvix::transport::ErrorQueueMessage;
using trelvix::transport::IcmpErrorSocket;
using trelvix::transport::UdpProbeSocket;
using Clock = std::chrono::steady_clock;

void in_fresh_netns(int lo_mtu, const std::function<void()>& body) { trelvix::lab::in_fresh_netns("tpsock", body, lo_mtu); }

using trelvix::lab::run_to_end;

using trelvix::lab::let_receive_stamps_settle;

const trelvix::core::IpAddr kLo6 = asio::ip::make_address("::1");
const trelvix::core::IpAddr kLo4 = asio::ip::make_address("127.0.0.1");
constexpr std::uint16_t kClosedPort = 33434;

// A probe to a closed port of this host: its transmit stamp, then the
// kernel's port unreachable about it, with the whole payload quoted, the
// hop limit it arrived with, who sent it and a receive stamp after the
// transmit stamp.
TEST(UdpProbeSocket, Ipv6ErrorQueueHoldsTheStampAndTheAnswer) {
  in_fresh_netns(65536, [] {
    asio::io_context io;
    auto s = UdpProbeSocket::open(io.get_executor(), trelvix::core::kIpv6);
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_EQ(s->family(), trelvix::core::kIpv6);
    ASSERT_NE(s->local_port(), 0);
    ASSERT_TRUE(s->connect(kLo6, kClosedPort));
    ASSERT_TRUE(s->set_hop_limit(5));
    let_receive_stamps_settle();
    std::vector<std::uint8_t> payload(100, 0);
    payload[0] = 0xC0;
    payload[3] = 0x07;
    payload[99] = 0x5A;
    auto sent = run_to_end(io, s->send(payload));
    ASSERT_TRUE(sent) << sent.error().display();

    std::array<std::uint8_t, 1280> buf{};
    std::optional<std::chrono::system_clock::time_point> tx;
    std::optional<ErrorQueueMessage> answer;
    Deadline deadline(Clock::now() + 2s);
    while (!answer) {
      auto received = run_to_end(io, s->recv_error(buf, deadline, nullptr));
      ErrorQueueMessage* got = received.datagram();
      ASSERT_TRUE(got) << (received.failure() ? received.failure()->display() : "expired");
      if (got->transmit_stamp) {
        tx = got->stamp;
      } else {
        answer = std::move(*got);
      }
    }
    ASSERT_TRUE(s->transmit_stamps());
    ASSERT_TRUE(tx.has_value()) << "the transmit stamp comes before the answer";
    ASSERT_TRUE(answer->icmp_error.has_value());
    EXPECT_EQ(answer->icmp_error->type, 1);
    EXPECT_EQ(answer->icmp_error->code, 4);
    EXPECT_EQ(answer->icmp_error->offender, kLo6);
    EXPECT_EQ(answer->about.ip, kLo6);
    EXPECT_EQ(answer->about.port, kClosedPort);
    EXPECT_EQ(answer->hop_limit, 64);
    ASSERT_EQ(answer->len, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
    ASSERT_TRUE(answer->stamp.has_value());
    EXPECT_GE(*answer->stamp, *tx);
    EXPECT_LT(*answer->stamp - *tx, 1s);

    // Nothing more: the wait ends at its deadline.
    Deadline soon(Clock::now() + 100ms);
    auto none = run_to_end(io, s->recv_error(buf, soon, nullptr));
    EXPECT_TRUE(none.expired());
  });
}

// IPv4: the copy of a sent datagram (link header first) comes with its
// transmit stamp, and holds the header the probe reads the identification
// from.
TEST(UdpProbeSocket, Ipv4CopiesOfSentDatagrams) {
  in_fresh_netns(65536, [] {
    asio::io_context io;
    auto s = UdpProbeSocket::open(io.get_executor(), trelvix::core::kIpv4);
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_TRUE(s->connect(kLo4, kClosedPort));
    ASSERT_TRUE(s->set_hop_limit(7));
    auto sent = run_to_end(io, s->send(std::vector<std::uint8_t>(64, 0)));
    ASSERT_TRUE(sent) << sent.error().display();

    std::array<std::uint8_t, 256> buf{};
    auto got = s->try_read_error(buf);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(got->has_value());
    const ErrorQueueMessage& m = **got;
    EXPECT_TRUE(m.transmit_stamp);
    EXPECT_TRUE(m.stamp.has_value());
    EXPECT_FALSE(m.icmp_error.has_value());
    bool found = false;
    for (std::size_t at = 0; at + 28 <= m.len && !found; ++at)
      found = buf[at] == 0x45 && buf[at + 8] == 7 && buf[at + 9] == 17;
    EXPECT_TRUE(found) << "no IPv4 header with TTL 7 in a copy of " << m.len << " bytes";
  });
}

// A datagram longer than the device is refused locally with EMSGSIZE, and
// the route's MTU is readable back, in both families.
TEST(UdpProbeSocket, LocalRefusalAndRouteMtu) {
  for (const auto& destination : {kLo4, kLo6}) {
    SCOPED_TRACE(destination.to_string());
    in_fresh_netns(1500, [&] {
      asio::io_context io;
      auto s = UdpProbeSocket::open(io.get_executor(), trelvix::core::family_of(destination));
      ASSERT_TRUE(s) << s.error().display();
      ASSERT_TRUE(s->connect(destination, kClosedPort));
      auto refused = run_to_end(io, s->send(std::vector<std::uint8_t>(2000, 0)));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().os_code(), EMSGSIZE);
      EXPECT_EQ(s->route_mtu(), 1500u);
      // What fits goes out.
      auto sent = run_to_end(io, s->send(std::vector<std::uint8_t>(1400, 0)));
      EXPECT_TRUE(sent) << sent.error().display();
    });
  }
}

// An IPv4 ICMP message injected over loopback (our own IPv4 header).
void inject_icmp(std::uint8_t type, std::uint8_t code) {
  std::vector<std::uint8_t> d(28 + 28, 0);
  d[0] = 0x45;
  d[3] = static_cast<std::uint8_t>(d.size());
  d[8] = 64;
  d[9] = 1;
  const std::uint8_t lo[4] = {127, 0, 0, 1};
  std::memcpy(&d[12], lo, 4);
  std::memcpy(&d[16], lo, 4);
  d[20] = type;
  d[21] = code;
  d[28] = 0x45; // quoted header
  d[28 + 9] = 17;
  const auto sum = trelvix::core::internet_checksum(std::span(d).subspan(20));
  d[22] = static_cast<std::uint8_t>(sum >> 8);
  d[23] = static_cast<std::uint8_t>(sum);
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(d.size()));
  ::close(fd);
}

// The raw reader sees time exceeded and destination unreachable only, IPv4
// header first, with the kernel's receive stamp.
TEST(IcmpErrorSocket, DeliversOnlyErrorsThatCanAnswerAProbe) {
  in_fresh_netns(65536, [] {
    asio::io_context io;
    auto s = IcmpErrorSocket::open(io.get_executor());
    ASSERT_TRUE(s) << s.error().display();
    let_receive_stamps_settle();
    inject_icmp(0, 0);  // echo reply
    inject_icmp(5, 1);  // redirect
    inject_icmp(11, 0); // time exceeded
    inject_icmp(3, 3);  // port unreachable
    std::array<std::uint8_t, 576> buf{};
    std::vector<int> types;
    for (;;) {
      Deadline deadline(Clock::now() + 200ms);
      auto received = run_to_end(io, s->recv(buf, deadline, nullptr));
      const trelvix::transport::RecvResult* got = received.datagram();
      if (!got) {
        EXPECT_TRUE(received.expired());
        break;
      }
      ASSERT_EQ(got->len, 56u);
      EXPECT_EQ(got->from.ip, kLo4);
      EXPECT_TRUE(got->stamp.has_value());
      EXPECT_EQ(buf[0], 0x45);
      types.push_back(buf[20]);
    }
    EXPECT_EQ(types, (std::vector<int>{11, 3}));
  });
}

// The receive loop against the reactor race: a datagram lands after a read
// found nothing and before the wait is armed, while a second thread sits in
// the reactor and takes the edge with no wait queued. The loop still gets it
// (the wait re-checks once armed) instead of sleeping to its deadline.
// Asio 1.22 also re-arms a descriptor when a wait is queued, so a plain wait
// passes here too; the re-check keeps the loop right without relying on it.
TEST(ReceiveLoop, DatagramBetweenAFailedReadAndTheWaitIsReceived) {
  in_fresh_netns(65536, [] {
    asio::io_context io(2);
    auto guard = asio::make_work_guard(io);
    std::thread reactor([&] { io.run(); });

    const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto socket = std::make_shared<trelvix::transport::Descriptor>(io, rx);

    int reads = 0;
    auto try_once = [&]() -> std::expected<std::optional<int>, Error> {
      char byte = 0;
      if (::recv(rx, &byte, 1, MSG_DONTWAIT) == 1) return std::optional<int>(reads);
      if (++reads == 1) {
        // After the failed read, before the wait: the datagram arrives and
        // the other thread's reactor takes its edge.
        const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        (void)::sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(tx);
        std::this_thread::sleep_for(100ms);
      }
      return std::optional<int>();
    };
    std::promise<trelvix::transport::RecvOutcome<int>> done;
    Deadline deadline(Clock::now() + 5s);
    asio::co_spawn(io, trelvix::transport::receive_on<int>(socket, try_once, deadline, nullptr),
                   [&](std::exception_ptr, trelvix::transport::RecvOutcome<int> r) { done.set_value(r); });
    const auto result = done.get_future().get();
    guard.reset();
    io.stop();
    reactor.join();
    ASSERT_TRUE(result.datagram()) << (result.expired() ? "expired" : result.failure()->display());
    EXPECT_EQ(*result.datagram(), 1) << "received on the read right after the wait";
  });
}

} // namespace
