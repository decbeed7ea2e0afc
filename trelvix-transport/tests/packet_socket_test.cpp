// Runs as root in a private network namespace holding one veth pair without
// IPv4 on the listening end, so the kernel stays silent there and every
// frame seen is one the test sent.
#include "trelvix/transport/packet_socket.hpp"

#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lab.hpp"
#include "run_to_end.hpp"

namespace trelvix::transport {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address_v4;

constexpr const char* kLongName = "abcdefghijklmno"; // 15 bytes, the longest name the kernel takes
constexpr const char* kPeerName = "pa1";
// Both are locally administered unicast addresses (first byte 0x02) that differ in the last byte,
// so a received frame's sender tells which end sent it.
const core::MacAddr kLongMac(core::MacAddr::Bytes{0x02, 0, 0, 0, 0xaa, 0x01});
const core::MacAddr kPeerMac(core::MacAddr::Bytes{0x02, 0, 0, 0, 0xaa, 0x02});

// Clears CAP_NET_RAW from this thread's effective set (capabilities are
// per thread) and puts it back afterwards.
class WithoutNetRaw {
 public:
  WithoutNetRaw() {
    ::syscall(SYS_capget, &hdr_, saved_);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Only the effective bit is cleared. The permitted set keeps the capability, which is what
    // lets the destructor raise it again. CAP_NET_RAW is 13, so this is bit 13 of the first
    // struct.
    lowered[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    ok_ = ::syscall(SYS_capset, &hdr_, lowered) == 0;
  }
  ~WithoutNetRaw() { ::syscall(SYS_capset, &hdr_, saved_); }
  bool ok() const { return ok_; }

 private:
  // Pid 0 means the calling thread. Version 3 spreads the 64-bit capability sets over two structs,
  // hence the arrays of two.
  __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

// One namespace and one veth pair serve the whole suite, while each test enters the namespace for
// itself and has its own io_context. A socket belongs to the namespace its thread is in when it is
// created, so sockets are opened inside the test bodies, after SetUp.
class PacketSocketTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ns_ = new lab::Netns("arp");
    // Only the first end gets an address. The query test also relies on this for its case of an
    // interface without IPv4.
    lab::add_veth({.ns = ns_, .ifname = kLongName, .cidr = "192.0.2.1/24", .mac = kLongMac.to_string()},
                  {.ns = ns_, .ifname = kPeerName, .mac = kPeerMac.to_string()});
  }
  static void TearDownTestSuite() {
    delete ns_;
    ns_ = nullptr;
  }

  // The optional ties the stay in the namespace to SetUp and TearDown instead of to the fixture's
  // construction and destruction.
  void SetUp() override { in_ns_.emplace(*ns_); }
  void TearDown() override { in_ns_.reset(); }

  template <class T> T run(asio::awaitable<T> op) { return lab::run_to_end(ctx_, std::move(op)); }
  // Turns the timeout into an absolute deadline before the receive starts, so a timeout of zero
  // has already run out at the first read. The null stop leaves a frame, a failure or the deadline
  // as the ways to end. The deadline is passed by reference and lives on this stack frame, which
  // holds because run() finishes the operation before returning.
  RecvOutcome<ArpFrame> recv(PacketSocket& s, std::span<std::uint8_t> buf, std::chrono::nanoseconds timeout) {
    Deadline deadline(std::chrono::steady_clock::now() + timeout);
    return run(s.recv_arp(buf, deadline, nullptr));
  }

  PacketSocket open(const char* ifname) {
    auto s = PacketSocket::new_arp(ctx_.get_executor(), ifname);
    EXPECT_TRUE(s.has_value()) << s.error().display();
    return std::move(*s);
  }

  static inline lab::Netns* ns_ = nullptr;
  std::optional<lab::ScopedNetns> in_ns_;
  asio::io_context ctx_;
};

// Folds success and failure into one string, so a table row can expect either an address or an
// error text.
std::string text_of(const std::expected<std::string, core::Error>& r) {
  return r ? *r : r.error().display();
}

struct QueryCase {
  std::string what;
  std::function<std::expected<std::string, core::Error>()> query;
  std::string expected;
};

TEST_F(PacketSocketTest, InterfaceQueries) {
  auto mac = [](std::string name) {
    // The name is captured by value because the query runs later, in the loop over the cases, when
    // the outer lambda's parameter is gone.
    return [name]() -> std::expected<std::string, core::Error> {
      auto m = get_interface_mac(name);
      if (!m) return std::unexpected(m.error());
      return m->to_string();
    };
  };
  auto ipv4 = [](std::string name) {
    return [name]() -> std::expected<std::string, core::Error> {
      auto a = get_interface_ipv4(name);
      if (!a) return std::unexpected(a.error());
      return a->to_string();
    };
  };
  auto index = [](std::string name) {
    return [name]() -> std::expected<std::string, core::Error> {
      auto i = get_interface_index(name);
      if (!i) return std::unexpected(i.error());
      return std::to_string(*i);
    };
  };
  const std::string prefix = "Configuration error: ";
  const QueryCase cases[] = {
      {"15-byte name, hardware address", mac(kLongName), "02:00:00:00:AA:01"},
      {"15-byte name, IPv4 address", ipv4(kLongName), "192.0.2.1"},
      {"15-byte name, index", index(kLongName), std::to_string(::if_nametoindex(kLongName))},
      {"loopback has no Ethernet address", mac("lo"), "00:00:00:00:00:00"},
      // Cut to 15 bytes this would match kLongName: it must fail before any ioctl.
      {"16-byte name", mac(std::string(kLongName) + "p"), prefix + "Interface name too long: abcdefghijklmnop"},
      {"16-byte name, index", index(std::string(kLongName) + "p"),
       prefix + "Interface name too long: abcdefghijklmnop"},
      {"missing interface, index", index("nosuch0"),
       prefix + "ioctl request 0x8933 failed for 'nosuch0': No such device (os error 19)"},
      {"missing interface, hardware address", mac("nosuch0"),
       prefix + "ioctl request 0x8927 failed for 'nosuch0': No such device (os error 19)"},
      {"interface without IPv4", ipv4(kPeerName),
       prefix + "ioctl request 0x8915 failed for 'pa1': Cannot assign requested address (os error 99)"},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide those after it.
  for (const auto& c : cases) EXPECT_EQ(text_of(c.query()), c.expected) << c.what;
}

TEST_F(PacketSocketTest, OpeningErrors) {
  const std::string missing = "Configuration error: ioctl request 0x8933 failed for 'nosuch0': No such device (os error 19)";
  auto s = PacketSocket::new_arp(ctx_.get_executor(), "nosuch0");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().display(), missing);

  // The destructor gives the capability back even when an ASSERT returns early, so later tests on
  // this thread can still open packet sockets.
  WithoutNetRaw unprivileged;
  // If the capability were still in force, the last open below would succeed and the test would
  // say nothing about privilege.
  ASSERT_TRUE(unprivileged.ok());
  // The index lookup comes first, so the missing interface wins over privilege.
  s = PacketSocket::new_arp(ctx_.get_executor(), "nosuch0");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().display(), missing);

  // This interface exists, so the index lookup passes and the error comes from creating the
  // socket.
  s = PacketSocket::new_arp(ctx_.get_executor(), kPeerName);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), core::Error::Kind::PermissionDenied);
  EXPECT_EQ(s.error().display(), "Permission denied: Cannot create packet socket. Need CAP_NET_RAW or root.");
}

TEST_F(PacketSocketTest, MovesBareArpMessagesBothWays) {
  auto near = open(kLongName);
  auto far = open(kPeerName);
  EXPECT_EQ(near.ifindex(), static_cast<int>(::if_nametoindex(kLongName)));

  const auto request =
      core::ArpPacket::request(kLongMac, make_address_v4("192.0.2.1"), make_address_v4("192.0.2.2")).to_bytes();
  auto sent = run(near.send_arp(request, core::MacAddr::broadcast()));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  // An ARP message for Ethernet and IPv4 has 8 bytes of fixed fields and two address pairs of 6 +
  // 4 bytes: 8 + 20 = 28.
  EXPECT_EQ(*sent, 28u);

  std::array<std::uint8_t, 256> buf{};
  auto received = recv(far, buf, 2s);
  const ArpFrame* got = received.datagram();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->len, 28u); // the ARP payload, never the Ethernet header
  EXPECT_EQ(got->from, kLongMac);
  EXPECT_TRUE(std::equal(request.begin(), request.end(), buf.begin()));

  // A reply filled to Ethernet's minimum payload arrives with its fill.
  std::vector<std::uint8_t> reply(46, 0);
  // The 28 ARP bytes go first, which leaves 46 - 28 = 18 zero bytes of fill.
  std::copy(request.begin(), request.end(), reply.begin());
  // Bytes 6 and 7 hold the operation in network order, so 2 here turns the copied request into a
  // reply. The addresses stay those of the request, which the sockets do not mind.
  reply[7] = 2;
  sent = run(far.send_arp(reply, kLongMac));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 46u);
  received = recv(near, buf, 2s);
  // The pointer looks into `received`, which has just been assigned anew, so it has to be fetched
  // again.
  got = received.datagram();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->len, 46u);
  EXPECT_EQ(got->from, kPeerMac);
  // The buffer is reused and held 1 here after the request, so a 2 shows that the second frame was
  // really written.
  EXPECT_EQ(buf[7], 2);
}

// A zero timeout takes a frame that is already queued without waiting, and
// with none queued ends at once: nothing read is ever dropped.
TEST_F(PacketSocketTest, ZeroTimeoutTakesOnlyWhatIsQueued) {
  auto near = open(kLongName);
  // The receiving socket is opened before the send because a packet socket queues only frames that
  // arrive once it exists.
  auto far = open(kPeerName);
  const auto request =
      core::ArpPacket::request(kLongMac, make_address_v4("192.0.2.1"), make_address_v4("192.0.2.2")).to_bytes();
  ASSERT_TRUE(run(near.send_arp(request, core::MacAddr::broadcast())).has_value());

  std::array<std::uint8_t, 256> buf{};
  ::poll(std::array{pollfd{far.native_handle(), POLLIN, 0}}.data(), 1, 2000); // the frame is queued
  // The deadline has passed by the time the receive starts, so the frame can come only from the
  // read made before any wait.
  auto queued = recv(far, buf, 0ms);
  ASSERT_TRUE(queued.datagram());
  EXPECT_EQ(queued.datagram()->len, 28u);
  EXPECT_TRUE(recv(far, buf, 0ms).expired());
}

TEST_F(PacketSocketTest, WakeUpWithoutAFrameKeepsWaitingToTheDeadline) {
  auto near = open(kLongName);
  auto far = open(kPeerName);
  const auto request =
      core::ArpPacket::request(kLongMac, make_address_v4("192.0.2.1"), make_address_v4("192.0.2.2")).to_bytes();

  // A second reader on the same socket is woken by the same frame and takes
  // it first (its handler runs before the receive resumes): the receive then
  // sees readiness but reads nothing.
  asio::posix::stream_descriptor thief(ctx_, ::dup(far.native_handle()));
  bool stolen = false;
  // The thief is a dup of the far socket and shares its receive queue, so a frame read here is
  // gone for the receive below.
  thief.async_wait(asio::posix::stream_descriptor::wait_read, [&](asio::error_code ec) {
    std::uint8_t b[64];
    stolen = !ec && ::recv(thief.native_handle(), b, sizeof b, MSG_DONTWAIT) == 28;
  });
  // The 50 ms give the receive time to find the queue empty and begin waiting. Nothing queued on
  // ctx_ runs until recv() below drives it, so the timer, the send and the theft all happen during
  // that call.
  asio::steady_timer later(ctx_, 50ms);
  later.async_wait([&](asio::error_code) {
    asio::co_spawn(
        ctx_, [&]() -> asio::awaitable<void> { (void)co_await near.send_arp(request, core::MacAddr::broadcast()); },
        asio::detached);
  });
  std::array<std::uint8_t, 256> buf{};
  // Taken before recv() computes its deadline, so a full wait measures at least 300 ms here. A
  // receive that gave up at the empty wake-up would measure about 50 ms.
  const auto started = std::chrono::steady_clock::now();
  auto got = recv(far, buf, 300ms);
  // Without the theft there was no empty wake-up, and an expiry would prove nothing.
  ASSERT_TRUE(stolen);
  EXPECT_TRUE(got.expired());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "ended before its deadline";
}

} // namespace
} // namespace trelvix::transport
