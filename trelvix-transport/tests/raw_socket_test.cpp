// The ICMP transport against the real kernel, each case inside a network
// namespace of its own (the lab's, loopback only), removed at the case's end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "lab.hpp"
#include "trelvix/core/protocol/icmp.hpp"
#include "trelvix/transport/raw_socket.hpp"
#include "readiness.hpp"
#include "run_to_end.hpp"

namespace {

using namespace std::chrono_literals;
using trelvix::core::Error;
using trelvix::transport::Deadline;
using trelvix::transport::RawSocketTransport;
using trelvix::transport::RecvOutcome;
using trelvix::transport::RecvResult;
using trelvix::transport::SocketAddr;
using Clock = std::chrono::steady_clock;

void in_fresh_netns(const std::function<void()>& body) { trelvix::lab::in_fresh_netns("raw", body); }

// Writes a sysctl of the calling thread's network namespace.
void set_ping_group_range(const char* value) {
  std::ofstream("/proc/sys/net/ipv4/ping_group_range") << value;
}

using trelvix::lab::run_to_end;

const SocketAddr kLoopback{asio::ip::make_address("127.0.0.1"), 0};

// An ICMP echo request with `payload_len` bytes of `fill`, as ping sends it.
std::vector<std::uint8_t> echo_message(std::uint16_t identifier, std::uint16_t sequence, std::size_t payload_len,
                                       std::uint8_t fill) {
  std::vector<std::uint8_t> message(8 + payload_len, fill);
  trelvix::core::IcmpEchoPacket::write_request(message, identifier, sequence);
  return message;
}

// An ICMP message from a plain raw socket of this namespace, with this TTL.
// Echo replies draw no answer from the kernel, so exactly one datagram
// reaches every raw ICMP socket here.
void inject_echo_reply(std::uint8_t ttl, std::size_t payload_len, std::uint16_t seq = 7) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(fd, 0);
  int value = ttl;
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_TTL, &value, sizeof value), 0);
  auto msg = echo_message(0x4242, seq, payload_len, 0xab);
  msg[0] = 0; // echo reply
  msg[2] = msg[3] = 0;
  const auto sum = trelvix::core::internet_checksum(msg);
  msg[2] = static_cast<std::uint8_t>(sum >> 8);
  msg[3] = static_cast<std::uint8_t>(sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(msg.size()));
  ::close(fd);
}

RecvOutcome<RecvResult> recv_once(asio::io_context& io, RawSocketTransport& t, std::span<std::uint8_t> buf,
                                  std::chrono::nanoseconds timeout, trelvix::core::RunningFlag* stop = nullptr) {
  Deadline deadline(Clock::now() + timeout);
  return run_to_end(io, t.receive(buf, deadline, stop));
}

// The outcome's failure text, for assertion messages.
std::string why(const RecvOutcome<RecvResult>& r) {
  if (r.failure()) return r.failure()->display();
  return r.expired() ? "expired" : "a datagram";
}

// --- creation ------------------------------------------------------------

struct KindCase {
  const char* ping_group_range;
  bool allow_datagram;
  bool expect_datagram;
};

class RawSocketKind : public ::testing::TestWithParam<KindCase> {};

// Which kind is opened, and what each kind delivers for an echo exchange on
// loopback: the datagram kind the bare reply, the raw kind the request
// itself first, behind a 20-byte IPv4 header.
TEST_P(RawSocketKind, OpensExpectedKindAndDeliversItsFraming) {
  const KindCase c = GetParam();
  in_fresh_netns([&] {
    set_ping_group_range(c.ping_group_range);
    asio::io_context io;
    auto t = RawSocketTransport::create(io.get_executor(), trelvix::core::kIpv4, c.allow_datagram);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_EQ(t->is_datagram(), c.expect_datagram);
    trelvix::lab::let_receive_stamps_settle();

    const auto request = echo_message(0x1234, 1, 56, 1);
    auto sent = run_to_end(io, t->send(request, kLoopback));
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    EXPECT_EQ(*sent, 64u);

    std::array<std::uint8_t, 1500> buf{};
    auto received = recv_once(io, *t, buf, 1s);
    const RecvResult* got = received.datagram();
    ASSERT_TRUE(got) << why(received);
    EXPECT_EQ(got->from.ip, kLoopback.ip);
    EXPECT_EQ(got->from.port, 0);
    // The kernel stamps both ends, on the wall clock: the reply arrives
    // after the request left, and within the second this test allows.
    ASSERT_TRUE(got->stamp.has_value());
    const auto sent_at = t->send_stamp();
    ASSERT_TRUE(sent_at.has_value());
    EXPECT_GE(*got->stamp, *sent_at);
    EXPECT_LT(*got->stamp - *sent_at, std::chrono::seconds(1));
    if (c.expect_datagram) {
      EXPECT_EQ(got->len, 64u);
      EXPECT_EQ(buf[0], 0) << "echo reply first";
    } else {
      EXPECT_EQ(got->len, 84u);
      EXPECT_EQ(buf[0], 0x45) << "IPv4 header without options";
      EXPECT_EQ(buf[20], 8) << "our own echo request comes first";
      auto reply = recv_once(io, *t, buf, 1s);
      ASSERT_TRUE(reply.datagram()) << why(reply);
      EXPECT_EQ(reply.datagram()->len, 84u);
      EXPECT_EQ(buf[20], 0);
    }
  });
}

// Asio's reactor is edge-triggered and its readiness waits are not
// speculative: when another thread runs the reactor, the edge of a datagram
// that lands after a read found nothing but before the wait is queued wakes
// nobody. The wait re-checks the descriptor after arming, so it is woken at
// once; without that it would sleep until its deadline.
TEST(ReadableWait, DatagramBetweenAFailedReadAndTheWaitIsNotMissed) {
  in_fresh_netns([&] {
    asio::io_context io(2);
    auto guard = asio::make_work_guard(io);
    std::thread reactor([&] { io.run(); }); // sits in epoll_wait

    const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    trelvix::transport::Descriptor socket(io, rx);

    // The datagram's edge is taken by the reactor thread while no wait is
    // queued, as after a read that returned EAGAIN.
    const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 1);
    ::close(tx);
    std::this_thread::sleep_for(100ms);

    std::promise<std::expected<trelvix::transport::Wake, Error>> woke;
    asio::co_spawn(io, trelvix::transport::wait_readable(socket, Clock::now() + 5s, nullptr),
                   [&](std::exception_ptr, std::expected<trelvix::transport::Wake, Error> w) { woke.set_value(w); });
    const auto result = woke.get_future().get();
    guard.reset();
    io.stop();
    reactor.join();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, trelvix::transport::Wake::Ready);
  });
}

INSTANTIATE_TEST_SUITE_P(Kinds, RawSocketKind,
                         ::testing::Values(KindCase{"0 2147483647", true, true}, KindCase{"1 0", true, false},
                                           KindCase{"0 2147483647", false, false}));

// Without CAP_NET_RAW and outside ping_group_range neither kind opens: the
// error is PermissionDenied with the fixed text. Runs in a child process,
// because dropping privileges must not touch the test process.
TEST(RawSocketCreate, UnprivilegedWithoutPingSocketsIsPermissionDenied) {
  trelvix::lab::Netns ns("raw");
  ns.allow_ping_sockets(false);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string text = "setup failed";
    try {
      trelvix::lab::ScopedNetns in(ns);
      if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
        asio::io_context io;
        auto t = RawSocketTransport::create(io.get_executor(), trelvix::core::kIpv4);
        text = t ? std::string("opened") : t.error().display();
      }
    } catch (const std::exception& e) {
      text = e.what();
    }
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(text, "Permission denied: Cannot create raw socket. Need CAP_NET_RAW or root.");
}

// --- receiving -------------------------------------------------------------

// A datagram already queued is taken even when the deadline has passed (a
// zero timeout reads without waiting); with nothing queued such a receive
// expires at once. A stop comes first: it leaves the datagram queued.
TEST(RawSocketRecv, QueuedDatagramsPastTheDeadlineButNotAfterAStop) {
  in_fresh_netns([] {
    asio::io_context io;
    auto t = RawSocketTransport::new_icmp_raw(io.get_executor());
    ASSERT_TRUE(t.has_value());
    inject_echo_reply(64, 8);
    std::array<std::uint8_t, 1500> buf{};
    trelvix::core::RunningFlag stopped;
    stopped.stop();
    auto after_stop = recv_once(io, *t, buf, 1s, &stopped);
    EXPECT_TRUE(after_stop.expired()) << why(after_stop);
    auto queued = recv_once(io, *t, buf, 0ns);
    ASSERT_TRUE(queued.datagram()) << why(queued);
    EXPECT_EQ(queued.datagram()->len, 20u + 16u);
    auto empty = recv_once(io, *t, buf, 0ns);
    EXPECT_TRUE(empty.expired()) << why(empty);
  });
}

// With nothing arriving, a receive waits up to its deadline, not less.
TEST(RawSocketRecv, EmptySocketExpiresAtTheDeadline) {
  in_fresh_netns([] {
    asio::io_context io;
    auto t = RawSocketTransport::new_icmp_raw(io.get_executor());
    ASSERT_TRUE(t.has_value());
    std::array<std::uint8_t, 64> buf{};
    for (const std::chrono::nanoseconds timeout : {std::chrono::nanoseconds(120ms + 999us), std::chrono::nanoseconds(30ms)}) {
      const auto started = Clock::now();
      auto r = recv_once(io, *t, buf, timeout);
      EXPECT_TRUE(r.expired()) << why(r);
      EXPECT_GE(Clock::now() - started, timeout);
    }
  });
}

// The TTL comes from the datagram's control data; a datagram longer than
// the buffer is cut to it.
TEST(RawSocketRecv, ReportsTtlSenderAndCutsLongDatagrams) {
  in_fresh_netns([] {
    asio::io_context io;
    auto t = RawSocketTransport::new_icmp_raw(io.get_executor());
    ASSERT_TRUE(t.has_value());
    inject_echo_reply(42, 100);
    inject_echo_reply(1, 100);
    std::array<std::uint8_t, 1500> big{};
    auto first = recv_once(io, *t, big, 1s);
    ASSERT_TRUE(first.datagram()) << why(first);
    EXPECT_EQ(first.datagram()->ttl, std::optional<std::uint8_t>(42));
    EXPECT_EQ(first.datagram()->len, 128u);
    EXPECT_EQ(first.datagram()->from.ip, kLoopback.ip);
    std::array<std::uint8_t, 30> small{};
    auto second = recv_once(io, *t, small, 1s);
    ASSERT_TRUE(second.datagram()) << why(second);
    EXPECT_EQ(second.datagram()->ttl, std::optional<std::uint8_t>(1));
    EXPECT_EQ(second.datagram()->len, small.size());
  });
}

// Two receives wait on one socket and one datagram arrives: both are woken,
// the first takes it, and the second, woken without data, waits on to its
// own first deadline and expires there.
TEST(RawSocketRecv, WakeUpWithoutDataKeepsTheDeadline) {
  in_fresh_netns([] {
    asio::io_context io;
    auto t = RawSocketTransport::new_icmp_raw(io.get_executor());
    ASSERT_TRUE(t.has_value());
    std::array<std::uint8_t, 1500> buf_a{}, buf_b{};
    std::optional<RecvOutcome<RecvResult>> a, b;
    Clock::time_point b_started, b_ended;
    Deadline a_deadline(Clock::now() + 5s);
    asio::co_spawn(io, t->receive(buf_a, a_deadline, nullptr),
                   [&](std::exception_ptr, RecvOutcome<RecvResult> r) { a = r; });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<RecvOutcome<RecvResult>> {
          b_started = Clock::now();
          Deadline b_deadline(b_started + 300ms);
          auto r = co_await t->receive(buf_b, b_deadline, nullptr);
          b_ended = Clock::now();
          co_return r;
        },
        [&](std::exception_ptr, RecvOutcome<RecvResult> r) { b = r; });
    // Runs after both receives found the socket empty and began to wait.
    asio::post(io, [] { inject_echo_reply(64, 8); });
    io.run();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->datagram()) << why(*a);
    EXPECT_EQ(a->datagram()->len, 36u);
    EXPECT_TRUE(b->expired()) << why(*b);
    EXPECT_GE(b_ended - b_started, 300ms) << "ended before its deadline";
  });
}

// --- sending ---------------------------------------------------------------

// The TTL option and an address the IPv4 socket cannot reach.
TEST(RawSocketSend, TtlOptionAndForeignFamily) {
  in_fresh_netns([] {
    asio::io_context io;
    auto t = RawSocketTransport::new_icmp_raw(io.get_executor());
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(t->set_ttl(0).has_value());
    ASSERT_TRUE(t->set_ttl(9).has_value());
    const auto request = echo_message(1, 1, 0, 0);
    ASSERT_TRUE(run_to_end(io, t->send(request, kLoopback)).has_value());
    std::array<std::uint8_t, 1500> buf{};
    auto own = recv_once(io, *t, buf, 1s);
    ASSERT_TRUE(own.datagram()) << why(own);
    EXPECT_EQ(own.datagram()->ttl, std::optional<std::uint8_t>(9));
    EXPECT_EQ(buf[8], 9) << "the TTL field of the request's own IPv4 header";

    auto v6 = run_to_end(io, t->send(request, SocketAddr{asio::ip::make_address("::1"), 0}));
    ASSERT_FALSE(v6.has_value());
    EXPECT_EQ(v6.error().kind(), Error::Kind::Io) << v6.error().display();
  });
}

} // namespace

// --- batches ---------------------------------------------------------------

namespace {

using trelvix::transport::Outgoing;
using trelvix::transport::SendReport;
using trelvix::transport::Transport;
using trelvix::transport::Wake;
using SystemTime = std::chrono::system_clock::time_point;

// A transport whose sends are scripted: the datagram at `fails` fails, the
// one at `full` first finds no room, and every wait for room is logged
// among the reports, so the order of the two shows.
class ScriptedSends final : public Transport {
 public:
  std::size_t fails = 1;
  std::size_t full = 3;
  std::vector<std::string> log;

  std::optional<SystemTime> send_stamp() override { return SystemTime(std::chrono::seconds(sent_)); }

 private:
  std::expected<std::optional<std::size_t>, Error> try_send(std::span<const std::uint8_t> message,
                                                            SocketAddr) override {
    const std::size_t i = message[0];
    if (i == full && !room_) return std::optional<std::size_t>();
    if (i == fails) return std::unexpected(Error::io(ENETUNREACH));
    ++sent_;
    return std::optional<std::size_t>(message.size());
  }
  std::expected<std::optional<RecvResult>, Error> try_recv(std::span<std::uint8_t>) override {
    return std::optional<RecvResult>();
  }
  asio::awaitable<std::expected<void, Error>> wait_writable() override {
    log.push_back("wait");
    room_ = true;
    co_return std::expected<void, Error>();
  }
  asio::awaitable<std::expected<Wake, Error>> wait_readable(Clock::time_point, trelvix::core::RunningFlag*) override {
    co_return Wake::Deadline;
  }

  bool room_ = false;
  int sent_ = 0;
};

// One datagram at a time (a socket that cannot send many at once): each is
// reported once and in order, a failure is that datagram's alone, and what
// was sent is reported before the batch waits for room for the rest.
TEST(SendBatch, EachDatagramReportedBeforeTheBatchWaits) {
  asio::io_context io;
  ScriptedSends t;
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<Outgoing> datagrams;
  for (std::uint8_t i = 0; i < 5; ++i) bytes.push_back({i, 0, 0, 0, 0, 0, 0, 0});
  for (const auto& b : bytes) datagrams.push_back({b, kLoopback});
  run_to_end(io, t.send_batch(datagrams, [&](std::size_t i, const SendReport& r) {
    std::string entry = std::to_string(i) + (r.failure ? " " + r.failure->display() : "");
    if (r.stamp) entry += " @" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(r.stamp->time_since_epoch()).count());
    t.log.push_back(entry);
  }));
  EXPECT_EQ(t.log, (std::vector<std::string>{"0 @1", "1 " + Error::io(ENETUNREACH).display(), "2 @2", "wait", "3 @3",
                                             "4 @4"}));
}

class RawSocketBatch : public ::testing::TestWithParam<bool> {};

// A batch larger than one system call takes, to 100 addresses of this
// namespace's loopback and one unroutable address among them: each datagram
// is reported once, in order; only the unroutable one fails; every other
// carries the kernel's transmit stamp of its own datagram (loopback answers
// a datagram while it is being sent, so its answer is stamped after it and
// before the next datagram); and the answers, read ahead many at a time and
// cut to a short buffer, come each from its own address.
TEST_P(RawSocketBatch, EachDatagramWithItsOwnStampAndAnswer) {
  const bool datagram_kind = GetParam();
  in_fresh_netns([&] {
    set_ping_group_range(datagram_kind ? "0 2147483647" : "1 0");
    asio::io_context io;
    auto t = RawSocketTransport::create(io.get_executor(), trelvix::core::kIpv4, true);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    ASSERT_EQ(t->is_datagram(), datagram_kind);
    ASSERT_TRUE(t->accept_only({trelvix::core::icmpv4::kEchoReply}).has_value()); // the raw kind's own requests
    trelvix::lab::let_receive_stamps_settle();

    constexpr std::size_t kCount = 101;
    constexpr std::size_t kUnroutable = 37;
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<Outgoing> datagrams;
    std::vector<asio::ip::address> to;
    for (std::size_t i = 0; i < kCount; ++i) {
      bytes.push_back(echo_message(0x1234, static_cast<std::uint16_t>(i + 1), 56, static_cast<std::uint8_t>(i)));
      to.push_back(i == kUnroutable ? asio::ip::make_address("192.0.2.1")
                                    : asio::ip::address(asio::ip::address_v4(0x7f000001 + i)));
    }
    for (std::size_t i = 0; i < kCount; ++i) datagrams.push_back({bytes[i], {to[i], 0}});
    std::vector<std::size_t> order;
    std::vector<SendReport> reports(kCount);
    run_to_end(io, t->send_batch(datagrams, [&](std::size_t i, const SendReport& r) {
      order.push_back(i);
      reports[i] = r;
    }));
    ASSERT_EQ(order.size(), kCount);
    for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(order[i], i);
    ASSERT_TRUE(reports[kUnroutable].failure.has_value());
    EXPECT_EQ(reports[kUnroutable].failure->display(), Error::io(ENETUNREACH).display());

    std::map<asio::ip::address, SystemTime> answered;
    std::array<std::uint8_t, 40> small{};
    for (std::size_t n = 0; n + 1 < kCount; ++n) {
      auto got = recv_once(io, *t, small, 1s);
      ASSERT_TRUE(got.datagram()) << why(got) << " after " << n << " answers";
      EXPECT_EQ(got.datagram()->len, small.size());
      ASSERT_TRUE(got.datagram()->stamp.has_value());
      EXPECT_TRUE(answered.emplace(got.datagram()->from.ip, *got.datagram()->stamp).second);
    }
    EXPECT_TRUE(recv_once(io, *t, small, 50ms).expired());
    std::optional<SystemTime> last_answer;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (i == kUnroutable) continue;
      SCOPED_TRACE(to[i].to_string());
      EXPECT_FALSE(reports[i].failure.has_value()) << reports[i].failure->display();
      ASSERT_TRUE(reports[i].stamp.has_value());
      ASSERT_TRUE(answered.contains(to[i]));
      EXPECT_LE(*reports[i].stamp, answered[to[i]]);
      if (last_answer) {
        EXPECT_GE(*reports[i].stamp, *last_answer);
      }
      last_answer = answered[to[i]];
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Kinds, RawSocketBatch, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Datagram" : "Raw"; });

} // namespace
