// tracepath's answer readers of both families and the matching of an answer
// to the probe in flight: over IPv4 the decoder of what the raw socket
// delivers, the check that the quote is one of our probes, and the
// identification bookkeeping (ProbeIds) driven by a script of sends and of
// the copies the kernel queues; over IPv6 the decoder of what the error
// queue holds and the counter its quote carries.
//
// Input: mode u8 (bit 0: IPv6), then
//   IPv4: the sender's address, our local UDP port u16, the destination
//         address, the probe script (a step count u8, then per step an op
//         u8: 0 sent, TTL u8, IPv4 length u16; 1 the send failed; 2 a queued
//         copy, TTL u8, length u16, identification u16), then the datagram
//         as the raw socket delivered it (IPv4 header, ICMP error, quoted
//         IPv4 + UDP headers);
//   IPv6: the queued error (type u8, code u8, info u32, offender address),
//         the hop limit (flag u8, u8), the counter of the probe in flight
//         u32, then the quoted UDP payload.
#include <vector>

#include "fuzz_input.hpp"
#include "tracepath/sent.hpp"
#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/protocol/icmp.hpp"
#include "trelvix/core/protocol/icmpv6.hpp"
#include "trelvix/probes/tracepath/reader.hpp"

using namespace trelvix;
using probes::tracepath::IcmpResponse;
namespace icmpv4 = core::icmpv4;
namespace icmpv6 = core::icmpv6;

namespace {

// What the script told ProbeIds, kept independently of it.
struct Flight {
  bool in_flight = false;
  std::uint8_t ttl = 0;
  std::size_t len = 0;
  bool any_copy = false;
  std::optional<std::uint16_t> copied_id; // the copy of the probe in flight
};

void run_script(fuzz::FuzzInput& in, probes::tracepath::ProbeIds& ids, Flight& f) {
  for (std::uint8_t steps = in.u8(); steps > 0; --steps) {
    switch (in.u8() % 3) {
    case 0: {
      f.ttl = in.u8();
      f.len = in.u16();
      f.in_flight = true;
      f.copied_id.reset();
      ids.sent(f.ttl, f.len);
      break;
    }
    case 1: {
      const bool any_copy = f.any_copy;
      f = Flight{};
      f.any_copy = any_copy;
      ids.send_failed();
      break;
    }
    default: {
      probes::tracepath::SentCopy copy;
      copy.ttl = in.u8();
      copy.total_len = in.u16();
      copy.id = in.u16();
      f.any_copy = true;
      const bool current = f.in_flight && copy.ttl == f.ttl && copy.total_len == f.len;
      FUZZ_CHECK(ids.copied(copy) == current);
      if (current) f.copied_id = copy.id;
      break;
    }
    }
  }
}

// An answer quoting `id` after the script: taken only for the probe in
// flight, by its copy once copies come, and never again for the next one.
void check_matching(probes::tracepath::ProbeIds& ids, const Flight& f, std::uint16_t id) {
  const bool taken = ids.answers_current(id);
  if (fuzz::print_enabled()) std::fprintf(stderr, "answers_current(%u): %s\n", id, taken ? "yes" : "no");
  if (!f.in_flight) FUZZ_CHECK(!taken);
  if (f.copied_id) FUZZ_CHECK(taken == (id == *f.copied_id));
  if (f.any_copy && !f.copied_id) FUZZ_CHECK(!taken);
  if (!taken) return;
  FUZZ_CHECK(ids.answers_current(id));
  FUZZ_CHECK(!ids.answers_current(static_cast<std::uint16_t>(id + 1)));
  // A late copy of it arriving after the next probe left is no answer to that one.
  ids.sent(static_cast<std::uint8_t>(f.ttl + 1), f.len);
  FUZZ_CHECK(!ids.answers_current(id));
}

void fuzz_ipv4(fuzz::FuzzInput& in) {
  const core::IpAddr sender = in.ip();
  const std::uint16_t local_port = in.u16();
  const core::IpAddr destination = in.ip();
  probes::tracepath::ProbeIds ids;
  Flight flight;
  run_script(in, ids, flight);
  const auto datagram = in.rest();

  const auto response = probes::tracepath::decode_icmp_datagram(datagram, sender);
  const bool ours = response && probes::tracepath::is_our_response(*response, local_port, destination);
  if (fuzz::print_enabled())
    std::fprintf(stderr, "decode_icmp_datagram: %s, is_our_response: %s\n", response ? "decoded" : "nothing",
                 ours ? "yes" : "no");
  if (!response) return;

  FUZZ_CHECK(sender.is_v4() && response->source == sender && !response->ipv6);
  const std::size_t h = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
  FUZZ_CHECK(h >= 20 && h + 8 <= datagram.size());
  // The kernel has not checked it: the reader has.
  FUZZ_CHECK(core::internet_sum(datagram.subspan(h)) == 0xFFFF);
  std::vector<std::uint8_t> forged(datagram.begin(), datagram.end());
  forged[h + (forged.size() - h) / 2] ^= 0x01;
  FUZZ_CHECK(!probes::tracepath::decode_icmp_datagram(forged, sender));

  const std::uint8_t type = datagram[h];
  const std::uint8_t code = datagram[h + 1];
  FUZZ_CHECK(type == icmpv4::kDestinationUnreachable || type == icmpv4::kTimeExceeded);
  FUZZ_CHECK(response->type == type && response->code == code && response->ttl == datagram[8]);
  FUZZ_CHECK(response->quoted.size() == datagram.size() - h - 8);
  FUZZ_CHECK(std::equal(response->quoted.begin(), response->quoted.end(), datagram.begin() + h + 8));
  const bool frag_needed = type == icmpv4::kDestinationUnreachable && code == icmpv4::kFragmentationNeeded;
  if (response->mtu) {
    FUZZ_CHECK(frag_needed);
    FUZZ_CHECK(*response->mtu == core::load_be16(datagram, h + 6));
  }
  if (frag_needed && datagram.size() - h >= 12) FUZZ_CHECK(response->mtu.has_value());
  FUZZ_CHECK(response->port_unreachable ==
             (type == icmpv4::kDestinationUnreachable && code == icmpv4::kPortUnreachable));
  FUZZ_CHECK(probes::tracepath::is_too_big(*response) == frag_needed);
  FUZZ_CHECK(!probes::tracepath::quoted_counter(*response));

  if (!ours) return;
  const auto& q = response->quoted;
  FUZZ_CHECK(q.size() >= 28 && q[0] == 0x45 && q[9] == 17);
  FUZZ_CHECK(core::load_be16(q, 20) == local_port);
  if (destination.is_v4()) FUZZ_CHECK(core::load_be32(q, 16) == destination.to_v4().to_uint());
  const std::uint16_t id = probes::tracepath::quoted_ip_id(*response);
  FUZZ_CHECK(id == core::load_be16(q, 4));
  check_matching(ids, flight, id);
}

void fuzz_ipv6(fuzz::FuzzInput& in) {
  const auto error = in.queued_error<transport::QueuedIcmpError>();
  const bool has_hop_limit = in.flag();
  const std::uint8_t hop_limit_value = in.u8();
  const std::optional<std::uint8_t> hop_limit = has_hop_limit ? std::optional(hop_limit_value) : std::nullopt;
  const std::uint32_t in_flight = in.u32();
  const auto payload = in.rest();

  const auto response = probes::tracepath::decode_queued_icmpv6(error, payload, hop_limit);
  if (fuzz::print_enabled()) std::fprintf(stderr, "decode_queued_icmpv6: %s\n", response ? "decoded" : "nothing");
  if (!response) return;

  FUZZ_CHECK(error.type == icmpv6::kDestinationUnreachable || error.type == icmpv6::kPacketTooBig ||
             error.type == icmpv6::kTimeExceeded);
  FUZZ_CHECK(error.offender && error.offender->is_v6() && response->source == *error.offender);
  FUZZ_CHECK(response->ipv6 && response->type == error.type && response->code == error.code);
  FUZZ_CHECK(response->ttl == hop_limit.value_or(0));
  const bool too_big = error.type == icmpv6::kPacketTooBig;
  const bool unreachable = error.type == icmpv6::kDestinationUnreachable;
  FUZZ_CHECK(response->mtu == (too_big ? std::optional(error.info) : std::nullopt));
  FUZZ_CHECK(response->port_unreachable == (unreachable && error.code == icmpv6::kPortUnreachable));
  FUZZ_CHECK(probes::tracepath::is_too_big(*response) == too_big);
  FUZZ_CHECK(probes::tracepath::ends_path(*response) == (unreachable && error.code != icmpv6::kPortUnreachable));
  FUZZ_CHECK(std::equal(response->quoted.begin(), response->quoted.end(), payload.begin(), payload.end()));
  FUZZ_CHECK(!probes::tracepath::is_our_response(*response, 0, core::IpAddr()));

  // The counter tells which probe it is about: only the one in flight's is
  // taken, and a quote too short for it names none.
  const auto counter = probes::tracepath::quoted_counter(*response);
  FUZZ_CHECK(counter.has_value() == (payload.size() >= probes::tracepath::kCounterLen));
  if (counter) FUZZ_CHECK(*counter == core::load_be32(payload, 0));
  std::vector<std::uint8_t> probe(payload.begin(), payload.end());
  probes::tracepath::write_counter(probe, in_flight);
  auto echoed = probes::tracepath::decode_queued_icmpv6(error, probe, hop_limit);
  FUZZ_CHECK(echoed.has_value());
  FUZZ_CHECK(probes::tracepath::quoted_counter(*echoed) == (counter ? std::optional(in_flight) : std::nullopt));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  if ((in.u8() & 1) != 0) {
    fuzz_ipv6(in);
  } else {
    fuzz_ipv4(in);
  }
  return 0;
}
