// Self-test of chains of kernel routers built with the lab, one per family:
//
//   IPv4: host 198.51.100.1 -- .2 r1 .5 -- .6 r2 .9 -- (MTU 1280) -- .10 dest
//   IPv6: host 2001:db8:1::1 -- ::2 r1 2001:db8:2::1 -- (MTU 1400) --
//         ::2 r2 2001:db8:3::1 -- ::2 dest
//
// The real stack forwards, answers time exceeded from each router,
// fragmentation needed / packet too big where the MTU drops, and port
// unreachable at the end.
#include <gtest/gtest.h>

#include "lab.hpp"
#include "selftest_util.hpp"

using namespace trelvix::lab;
using namespace trelvix::lab::selftest;
using namespace std::chrono_literals;

namespace {

// The chain of the header: each family narrows a different link.
RouterChain chain_of(bool v6, bool forwarding_only = false) {
  return RouterChain({.ipv6 = v6,
                      .mtus = v6 ? std::array{1500, 1400, 1500} : std::array{1500, 1500, 1280},
                      .forwarding_only = forwarding_only});
}

struct Row {
  int ttl;
  size_t len;
  ErrAnswer want;
};

struct ChainCase {
  const char* name;
  bool v6;
  std::vector<Row> rows;
};

class LabRouterChain : public testing::TestWithParam<ChainCase> {};

TEST_P(LabRouterChain, ForwardsAndAnswersLikeRouters) {
  const ChainCase& c = GetParam();
  RouterChain chain = chain_of(c.v6);
  Fd udp = connected_udp(chain.host, chain.dest_ip, 33434);
  for (const Row& r : c.rows) {
    SCOPED_TRACE("ttl " + std::to_string(r.ttl) + " len " + std::to_string(r.len));
    ErrAnswer a = udp_probe(udp.get(), r.ttl, r.len, 2s);
    EXPECT_EQ(a.errnum, r.want.errnum);
    EXPECT_EQ(a.offender, r.want.offender);
    EXPECT_EQ(a.type, r.want.type);
    EXPECT_EQ(a.code, r.want.code);
    EXPECT_EQ(a.info, r.want.info);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, LabRouterChain,
    testing::Values(
        ChainCase{"Ipv4",
                  false,
                  {{1, 64, {EHOSTUNREACH, "198.51.100.2", 11, 0, 0}},
                   {2, 64, {EHOSTUNREACH, "198.51.100.6", 11, 0, 0}},
                   {3, 64, {ECONNREFUSED, "198.51.100.10", 3, 3, 0}},
                   {3, 1400, {EMSGSIZE, "198.51.100.6", 3, 4, 1280}}}},  // r2's next link is narrower
        ChainCase{"Ipv6",
                  true,
                  {{1, 64, {EHOSTUNREACH, "2001:db8:1::2", 3, 0, 0}},
                   {2, 64, {EHOSTUNREACH, "2001:db8:2::2", 3, 0, 0}},
                   {3, 64, {ECONNREFUSED, "2001:db8:3::2", 1, 4, 0}},
                   {3, 1352, {ECONNREFUSED, "2001:db8:3::2", 1, 4, 0}},  // 1400 with headers: fits
                   {3, 1450, {EMSGSIZE, "2001:db8:1::2", 2, 0, 1400}}}}),  // r1's next link is narrower
    [](const testing::TestParamInfo<ChainCase>& i) { return std::string(i.param.name); });

// Kernel ICMP rate limits are per namespace: without make_router a burst of
// expiring probes loses answers, with it every probe is answered.
class LabRouterRateLimit : public testing::TestWithParam<bool> {};

TEST_P(LabRouterRateLimit, MakeRouterLiftsIt) {
  const bool v6 = GetParam();
  for (bool unlimited : {true, false}) {
    SCOPED_TRACE(unlimited ? "make_router" : "forwarding only");
    RouterChain chain = chain_of(v6, !unlimited);
    // Errors are counted on a raw socket: a UDP socket that queued one
    // would fail its next send with it.
    Fd raw = v6 ? icmp6_socket(chain.host) : socket_in(chain.host, AF_INET, SOCK_RAW, IPPROTO_ICMP);
    Fd udp = socket_in(chain.host, v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    int ttl = 2;
    ::setsockopt(udp.get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_UNICAST_HOPS : IP_TTL, &ttl, sizeof ttl);
    // A burst, sent faster than any limit refills.
    const std::vector<uint8_t> payload(64, 0);
    for (int i = 0; i < 10; ++i) {
      if (v6) {
        send6_to(udp.get(), payload, chain.dest_ip, 33434);
      } else {
        send_to(udp.get(), payload, ip4(chain.dest_ip.c_str()), 33434);
      }
    }
    int answered = 0;
    if (v6) {
      for (const Icmp6& m : collect_icmp6(raw.get(), 10, 2s, 500ms)) answered += m.type() == 3;
    } else {
      for (const Icmp& m : collect_icmp(raw.get(), 10, 2s, 500ms)) answered += m.type() == 11;
    }
    if (unlimited) {
      EXPECT_EQ(answered, 10);
    } else {
      EXPECT_LT(answered, 10);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, LabRouterRateLimit, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Ipv6" : "Ipv4"; });

}  // namespace
