// The JSON formatter: each event's members in a fixed order, dumped by
// nlohmann/json, then made as safe for a terminal as the text formatters'
// output.
//
// The dump escapes C0 controls but leaves DEL, C1 controls and format
// characters raw. Everything outside a string in our dump is ASCII we wrote
// (names, numbers, punctuation, the indentation), so any byte from 0x7f on
// lies inside a string: each code point that must_escape names becomes
// \uXXXX there (a surrogate pair above U+FFFF), which a parser reads back
// as the same string.
//
// A ping run of many targets hands its list over in its first event, which
// writes nothing itself; every later event about one target names it, as
// written, with its address right after "type", so a stream can be split
// by target without keeping any state.
#include "trelvix/output/json.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "targets.hpp"
#include "trelvix/output/text.hpp"
#include "utf8.hpp"

namespace trelvix::output {

namespace {

using ojson = nlohmann::ordered_json;
namespace ev = core::event;

template <class T> ojson opt(const std::optional<T>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson addr(const core::IpAddr& a) { return a.to_string(); }
ojson opt_addr(const std::optional<core::IpAddr>& a) { return a ? addr(*a) : ojson(nullptr); }

void fields(ojson& j, const ev::Sent& e) {
  j["seq"] = e.seq;
  j["size"] = e.size;
}
void fields(ojson& j, const ev::Received& e) {
  j["seq"] = e.seq;
  j["rtt_us"] = e.rtt_us;
  j["ttl"] = e.ttl;
  j["size"] = e.size;
  j["from"] = addr(e.from);
}
void fields(ojson& j, const ev::Timeout& e) { j["seq"] = e.seq; }
void fields(ojson& j, const ev::IcmpError& e) {
  j["seq"] = e.seq;
  j["icmp_type"] = e.icmp_type;
  j["icmp_code"] = e.icmp_code;
  j["message"] = e.message;
}
void fields(ojson& j, const ev::DnsResolved& e) {
  j["hostname"] = e.hostname;
  auto list = ojson::array();
  for (const auto& a : e.addresses) list.push_back(addr(a));
  j["addresses"] = std::move(list);
}
// The counts of a summary; a run of one's writes its time after them.
void count_fields(ojson& j, const core::RawSummary& s) {
  j["transmitted"] = s.transmitted;
  j["received"] = s.received;
  j["loss_percent"] = s.loss_percent; // NaN and infinities come out as null
}
void rtt_fields(ojson& j, const core::RawSummary& s) {
  j["rtt_min_us"] = opt(s.rtt_min_us);
  j["rtt_avg_us"] = opt(s.rtt_avg_us);
  j["rtt_max_us"] = opt(s.rtt_max_us);
  j["rtt_mdev_us"] = opt(s.rtt_mdev_us);
}
void fields(ojson& j, const ev::Summary& e) {
  count_fields(j, e.summary);
  j["time_ms"] = e.summary.time_ms;
  rtt_fields(j, e.summary);
  j["destination"] = e.destination;
}
// Present over IPv6 only: ARP's events keep the members they always had.
void neighbour_flags(ojson& j, const std::optional<ev::NeighbourFlags>& flags) {
  if (!flags) return;
  ojson f = ojson::object();
  f["router"] = flags->router;
  f["solicited"] = flags->solicited;
  f["override"] = flags->override;
  j["flags"] = std::move(f);
}
void fields(ojson& j, const ev::ArpReceived& e) {
  j["seq"] = e.seq;
  j["rtt_us"] = e.rtt_us;
  j["from_mac"] = e.from_mac;
  j["from_ip"] = addr(e.from_ip);
  neighbour_flags(j, e.flags);
}
void fields(ojson& j, const ev::ArpDuplicate& e) {
  j["seq"] = e.seq;
  j["from_mac"] = e.from_mac;
  j["from_ip"] = addr(e.from_ip);
  neighbour_flags(j, e.flags);
}
void fields(ojson& j, const ev::TracepathHop& e) {
  j["ttl"] = e.ttl;
  j["addr"] = opt_addr(e.addr);
  j["hostname"] = opt(e.hostname);
  j["rtt_us"] = opt(e.rtt_us);
  j["pmtu"] = opt(e.pmtu);
  j["asymm"] = opt(e.asymm);
  j["reached"] = e.reached;
  j["icmp_type"] = opt(e.icmp_type);
  j["icmp_code"] = opt(e.icmp_code);
}
void fields(ojson& j, const ev::PmtuDiscovered& e) {
  j["pmtu"] = e.pmtu;
  j["hops"] = e.hops;
  j["back"] = e.back;
}
void fields(ojson& j, const ev::ClockdiffResult& e) {
  j["offset_us"] = opt(e.offset_us);
  j["delay_us"] = opt(e.delay_us);
  j["samples"] = e.samples;
}
// Written by format_event: the list itself prints nothing.
void fields(ojson&, const ev::TargetList&) {}
void fields(ojson& j, const ev::LateReply& e) { fields(j, e.reply); }
void fields(ojson& j, const ev::DuplicateReply& e) { fields(j, e.reply); }
// A summary's members but time_ms, the run's duration and not the
// target's, and destination, which "target" and "addr" say.
void fields(ojson& j, const ev::TargetSummary& e) {
  count_fields(j, e.summary);
  rtt_fields(j, e.summary);
  j["late"] = e.late;
  j["duplicates"] = e.duplicates;
}
void fields(ojson& j, const ev::RunTotals& e) {
  j["targets"] = e.targets;
  j["answered"] = e.answered;
  j["unanswered"] = e.unanswered;
  j["transmitted"] = e.transmitted;
  j["received"] = e.received;
  j["late"] = e.late;
  j["duplicates"] = e.duplicates;
  j["unresolved"] = e.unresolved;
}

void append_u_escape(std::string& out, char32_t unit) {
  fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(unit));
}

// The dump with every code point that must_escape names written as an escape.
std::string escape_code_points(std::string dumped) {
  const auto unsafe_byte = [](char c) { return static_cast<unsigned char>(c) >= 0x7f; };
  if (std::none_of(dumped.begin(), dumped.end(), unsafe_byte)) return dumped;
  std::string out;
  out.reserve(dumped.size() + 16);
  for (std::size_t i = 0; i < dumped.size();) {
    const CodePoint cp = code_point_at(dumped, i);
    // The dump replaced invalid UTF-8, so every length is above 0; a 0
    // would copy the byte.
    const std::size_t n = std::max<std::size_t>(cp.length, 1);
    // Below DEL: the dump's own escapes, or the layout's newlines.
    if (cp.length == 0 || cp.value < 0x7f || !must_escape(cp.value)) {
      out.append(dumped, i, n);
    } else if (cp.value <= 0xffff) {
      append_u_escape(out, cp.value);
    } else {
      const char32_t v = cp.value - 0x10000;
      append_u_escape(out, 0xd800 + (v >> 10));
      append_u_escape(out, 0xdc00 + (v & 0x3ff));
    }
    i += n;
  }
  return out;
}

} // namespace

std::optional<std::string> JsonFormatter::format_event(const core::ProbeEvent& event) {
  // Nothing may escape the formatter; a failure only costs the line.
  try {
    if (const auto* list = std::get_if<ev::TargetList>(&event)) {
      targets_ = *list;
      return std::nullopt;
    }
    ojson j = ojson::object();
    j["type"] = std::string(core::event_tag(event));
    if (const core::TargetIndex index = target_of(event); index != core::kSingleTarget) {
      const core::Target* target = target_at(targets_, index);
      if (!target) return std::nullopt;
      j["target"] = target->name;
      j["addr"] = addr(target->addr);
    }
    std::visit([&j](const auto& e) { fields(j, e); }, event);
    // Text from the command line or the network may not be valid UTF-8;
    // replace bad bytes rather than lose the event.
    return escape_code_points(j.dump(pretty_ ? 2 : -1, ' ', false, ojson::error_handler_t::replace));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

} // namespace trelvix::output
