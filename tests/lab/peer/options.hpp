// The peer's script: command-line options (or the same, one per line, in a
// --script file). docs/network-tests.md lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wire.hpp"

namespace trelvix::lab::peer {

// "0,2,5-7": request ordinals, from 0.
class OrdinalSet {
public:
  static std::optional<OrdinalSet> parse(const std::string& text);
  bool empty() const { return ranges_.empty(); }
  bool contains(uint64_t n) const;

private:
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
};

// How one kind of answer misbehaves.
struct Knobs {
  bool silent = false;
  OrdinalSet drop;
  OrdinalSet select;
  int delay_ms = 0;
  int dup = 0;
  bool bad_checksum = false;
  std::optional<uint16_t> id_xor;
  int seq_offset = 0;
  std::optional<uint8_t> type;
  std::optional<uint32_t> from;
  std::optional<Ip6> from6;
  std::optional<size_t> truncate;
  bool ip_options = false;
  std::optional<uint8_t> ttl;
  bool error_first = false;
  int flood = 0;
  bool also_real = false;

  // Whether the answer differs from the true one.
  bool garbles() const { return bad_checksum || id_xor || seq_offset != 0 || type || truncate; }
};

// A hop refusing datagrams longer than `mtu` (0: every datagram) with
// fragmentation needed / packet too big carrying `reported`.
struct HopMtu {
  int hop = 0;
  uint32_t mtu = 0;
  uint32_t reported = 0;
};

struct Config {
  std::string ifname;
  uint32_t ip = 0;          // 0: no IPv4 address (no ARP answers)
  std::vector<Ip6> ip6;     // IPv6 addresses it owns (NDP answers)
  bool ndp_proxy = false;   // answer neighbour solicitations for any target
  std::optional<Mac> mac;
  int lifetime_s = 60;
  int flood_pps = 0;

  Knobs arp, echo, ts, udp, ndp;
  std::vector<Mac> arp_dup_macs;
  std::vector<std::string> arp_junk;
  std::vector<Mac> ndp_dup_macs;
  std::vector<std::string> ndp_junk;
  long ts_offset_ms = 0;
  long ts_turnaround_ms = 0;

  std::vector<uint32_t> hops;
  std::vector<Ip6> hops6;
  std::vector<int> silent_hops;
  std::vector<HopMtu> hop_mtus;
  std::vector<std::pair<int, uint8_t>> hop_unreach;   // (hop, ICMP code)
  std::vector<std::pair<int, uint8_t>> hop6_unreach;  // (hop, ICMPv6 code)
  uint8_t dest_code = 3;
  uint8_t dest6_code = 4;
};

// Parses argv (without the program name). On failure returns the message.
std::pair<std::optional<Config>, std::string> parse_options(std::vector<std::string> args);

}  // namespace trelvix::lab::peer
