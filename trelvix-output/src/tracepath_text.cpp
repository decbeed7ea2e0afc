// Host texts are padded to a fixed column by characters (code points), not
// bytes, and never cut.
#include "trelvix/output/tracepath_text.hpp"

#include <fmt/format.h>

#include "trelvix/output/text.hpp"

namespace trelvix::output {

namespace ev = core::event;

namespace {

// Left-aligned in a field of `width` characters (code points), never cut.
std::string pad_right(std::string text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xc0) != 0x80 ? 1 : 0;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

// Why a hop's destination unreachable ended the trace, by its code.
std::string unreachable_mark(std::uint8_t code) {
  switch (code) {
  case 0: case 6: case 11: return "!N";   // network
  case 1: case 7: case 12: return "!H";   // host
  case 2: return "!P";                    // protocol
  case 5: return "!S";                    // source route failed
  case 9: case 10: case 13: return "!X";  // administratively prohibited
  case 14: return "!V";                   // host precedence violation
  case 15: return "!C";                   // precedence cut off
  default: return fmt::format("!{}", unsigned{code});
  }
}

// The same for ICMPv6's destination unreachable (RFC 4443), whose codes
// differ.
std::string unreachable6_mark(std::uint8_t code) {
  switch (code) {
  case 0: return "!N";                    // no route
  case 2: return "!S";                    // beyond the scope of the source
  case 3: return "!H";                    // address unreachable
  case 1: case 5: case 6: return "!X";    // prohibited, source policy, reject route
  default: return fmt::format("!{}", unsigned{code});
  }
}

std::string hop_line(const ev::TracepathHop& e) {
  constexpr std::uint8_t kDestUnreach = 3;
  constexpr std::uint8_t kDestUnreach6 = 1;
  const unsigned ttl = e.ttl;
  std::string out;
  if (!e.addr) {
    out = fmt::format("{:2}:  no reply", ttl);
  } else {
    std::string host = e.addr->to_string();
    if (e.hostname) host = fmt::format("{} ({})", escape_network_text(*e.hostname), host);
    if (e.rtt_us) {
      out = fmt::format("{:2}:  {}{}ms", ttl, pad_right(std::move(host), 54), rtt_ms(*e.rtt_us));
    } else {
      out = fmt::format("{:2}?: {}", ttl, pad_right(std::move(host), 53));
    }
    if (e.addr->is_v6()) {
      if (e.icmp_type == kDestUnreach6 && e.icmp_code) out += " " + unreachable6_mark(*e.icmp_code);
    } else if (e.icmp_type == kDestUnreach && e.icmp_code) {
      out += " " + unreachable_mark(*e.icmp_code);
    }
    if (e.rtt_us && e.reached) out += " reached";
  }
  if (e.pmtu) out += fmt::format(" pmtu {}", *e.pmtu);
  if (e.addr && e.rtt_us && e.asymm && *e.asymm != 0) out += fmt::format(" asymm {}", *e.asymm);
  return out;
}

} // namespace

std::optional<std::string> TracepathTextFormatter::format_event(const core::ProbeEvent& event) {
  if (const auto* e = std::get_if<ev::TracepathHop>(&event)) return hop_line(*e);
  if (const auto* e = std::get_if<ev::PmtuDiscovered>(&event)) {
    return fmt::format("     Resume: pmtu {} hops {} back {} ", e->pmtu, unsigned{e->hops}, unsigned{e->back});
  }
  return std::nullopt;
}

} // namespace trelvix::output
