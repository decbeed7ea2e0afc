// Self-test of a chain of kernel routers built with the lab:
//
//   host 198.51.100.1 -- .2 r1 .5 -- .6 r2 .9 -- (MTU 1280) -- .10 dest
//
// The real stack forwards, answers time exceeded from each router,
// fragmentation needed where the MTU drops, and port unreachable at the end.
#include <gtest/gtest.h>
#include <linux/errqueue.h>

#include <thread>

#include "lab.hpp"
#include "selftest_util.hpp"

using namespace trelvix::lab;
using namespace trelvix::lab::selftest;
using namespace std::chrono_literals;

namespace {

struct Chain {
  Netns host{"host"}, r1{"r1"}, r2{"r2"}, dest{"dest"};

  explicit Chain(bool routers_unlimited = true) {
    add_veth({&host, "h0", "198.51.100.1/30"}, {&r1, "r1a", "198.51.100.2/30"});
    add_veth({&r1, "r1b", "198.51.100.5/30"}, {&r2, "r2a", "198.51.100.6/30"});
    add_veth({&r2, "r2b", "198.51.100.9/30"}, {&dest, "d0", "198.51.100.10/30"}, 1280);
    host.route("198.51.100.0/24", "198.51.100.2");
    r1.route("198.51.100.8/30", "198.51.100.6");
    r2.route("198.51.100.0/30", "198.51.100.5");
    dest.route("198.51.100.0/24", "198.51.100.9");
    if (routers_unlimited) {
      r1.make_router();
      r2.make_router();
    } else {
      r1.sysctl("net.ipv4.ip_forward", "1");
      r2.sysctl("net.ipv4.ip_forward", "1");
    }
  }
};

struct Answer {
  int errnum = 0;
  std::string offender;
  uint32_t info = 0;
};

Fd probe_socket(const Netns& ns) {
  Fd udp = socket_in(ns, AF_INET, SOCK_DGRAM, 0);
  int on = 1, probe = IP_PMTUDISC_PROBE;
  ::setsockopt(udp.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  ::setsockopt(udp.get(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  auto sa = sockaddr_of(ip4("198.51.100.10"), 33434);
  if (::connect(udp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw LabError("connect");
  return udp;
}

Answer probe(int udp, int ttl, size_t len, std::chrono::milliseconds wait = 2s) {
  ::setsockopt(udp, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  std::vector<uint8_t> payload(len, 0);
  if (::send(udp, payload.data(), payload.size(), 0) < 0) throw LabError("send: " + std::string(std::strerror(errno)));
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    uint8_t data[2048];
    char control[512];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(udp, &msg, MSG_ERRQUEUE) < 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      sockaddr_in off;
      std::memcpy(&off, reinterpret_cast<const uint8_t*>(CMSG_DATA(c)) + sizeof ee, sizeof off);
      return {static_cast<int>(ee.ee_errno), ip4_text(ntohl(off.sin_addr.s_addr)), ee.ee_info};
    }
  }
  return {};
}

TEST(LabRouterChain, ForwardsAndAnswersLikeRouters) {
  Chain chain;
  Fd udp = probe_socket(chain.host);
  struct Row {
    int ttl;
    size_t len;
    Answer want;
  };
  const Row rows[] = {
      {1, 64, {EHOSTUNREACH, "198.51.100.2", 0}},
      {2, 64, {EHOSTUNREACH, "198.51.100.6", 0}},
      {3, 64, {ECONNREFUSED, "198.51.100.10", 0}},
      {3, 1400, {EMSGSIZE, "198.51.100.6", 1280}},  // r2's next link is narrower
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("ttl " + std::to_string(r.ttl) + " len " + std::to_string(r.len));
    Answer a = probe(udp.get(), r.ttl, r.len);
    EXPECT_EQ(a.errnum, r.want.errnum);
    EXPECT_EQ(a.offender, r.want.offender);
    EXPECT_EQ(a.info, r.want.info);
  }
}

// Kernel ICMP rate limits are per namespace: without make_router a burst of
// expiring probes loses answers, with it every probe is answered.
TEST(LabRouterChain, MakeRouterLiftsTheIcmpRateLimit) {
  for (bool unlimited : {true, false}) {
    SCOPED_TRACE(unlimited ? "make_router" : "forwarding only");
    Chain chain(unlimited);
    Fd udp = probe_socket(chain.host);
    int answered = 0;
    for (int i = 0; i < 10; ++i) answered += probe(udp.get(), 2, 64, 300ms).errnum == EHOSTUNREACH;
    if (unlimited) {
      EXPECT_EQ(answered, 10);
    } else {
      EXPECT_LT(answered, 10);
    }
  }
}

}  // namespace
