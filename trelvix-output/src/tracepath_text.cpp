// Host texts are padded to a fixed column by characters (code points), not
// bytes, and never cut.
#include "trelvix/output/tracepath_text.hpp"

#include <fmt/format.h>

#include "trelvix/core/protocol/icmp.hpp"
#include "trelvix/core/protocol/icmpv6.hpp"
#include "trelvix/output/text.hpp"

namespace trelvix::output {

namespace ev = core::event;
namespace icmpv4 = core::icmpv4;
namespace icmpv6 = core::icmpv6;

namespace {

// Left-aligned in a field of `width` characters (code points), never cut.
std::string pad_right(std::string text, std::size_t width) {
  std::size_t chars = 0;
  // A continuation byte has the form 10xxxxxx and adds nothing, so "é" (c3 a9) counts as one
  // character.
  for (unsigned char c : text) chars += (c & 0xc0) != 0x80 ? 1 : 0;
  // The test also keeps the unsigned width - chars from wrapping round when the text is longer
  // than the field.
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

// Why a hop's destination unreachable ended the trace, by its code.
std::string unreachable_mark(std::uint8_t code) {
  switch (code) {
  case icmpv4::kNetUnreachable: case icmpv4::kNetUnknown: case icmpv4::kNetUnreachableForTos: return "!N";
  case icmpv4::kHostUnreachable: case icmpv4::kHostUnknown: case icmpv4::kHostUnreachableForTos: return "!H";
  case icmpv4::kProtocolUnreachable: return "!P";
  case icmpv4::kSourceRouteFailed: return "!S";
  case icmpv4::kNetProhibited: case icmpv4::kHostProhibited: case icmpv4::kCommunicationProhibited: return "!X";
  case icmpv4::kHostPrecedenceViolation: return "!V";
  case icmpv4::kPrecedenceCutoff: return "!C";
  // A code without a letter keeps its number: 200 becomes "!200".
  default: return fmt::format("!{}", unsigned{code});
  }
}

// The same for ICMPv6's destination unreachable (RFC 4443), whose codes
// differ.
std::string unreachable6_mark(std::uint8_t code) {
  switch (code) {
  case icmpv6::kNoRoute: return "!N";
  case icmpv6::kBeyondScope: return "!S";
  case icmpv6::kAddressUnreachable: return "!H";
  case icmpv6::kAdministrativelyProhibited: case icmpv6::kSourcePolicyFailed: case icmpv6::kRejectRoute: return "!X";
  default: return fmt::format("!{}", unsigned{code});
  }
}

std::string hop_line(const ev::TracepathHop& e) {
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
      // One column less than the timed form, because whatever is appended next begins with a
      // space: the word "pmtu" then starts after 5 + 53 + 1 = 59 characters, where the time starts
      // in a timed line (5 + 54).
      out = fmt::format("{:2}?: {}", ttl, pad_right(std::move(host), 53));
    }
    // The address family picks the table, as the same numbers mean different things: code 1 is
    // "!H" over IPv4 but "!X" over IPv6. An empty icmp_type compares unequal to the constant, so
    // such a hop gets no mark.
    if (e.addr->is_v6()) {
      if (e.icmp_type == icmpv6::kDestinationUnreachable && e.icmp_code) out += " " + unreachable6_mark(*e.icmp_code);
    } else if (e.icmp_type == icmpv4::kDestinationUnreachable && e.icmp_code) {
      out += " " + unreachable_mark(*e.icmp_code);
    }
    if (e.rtt_us && e.reached) out += " reached";
  }
  if (e.pmtu) out += fmt::format(" pmtu {}", *e.pmtu);
  // Zero asymmetry prints nothing; a negative one keeps its sign, as in " asymm -3".
  if (e.addr && e.rtt_us && e.asymm && *e.asymm != 0) out += fmt::format(" asymm {}", *e.asymm);
  return out;
}

} // namespace

std::optional<std::string> TracepathTextFormatter::format_event(const core::ProbeEvent& event) {
  if (const auto* e = std::get_if<ev::TracepathHop>(&event)) return hop_line(*e);
  if (const auto* e = std::get_if<ev::PmtuDiscovered>(&event)) {
    return fmt::format("     Resume: pmtu {} hops {} back {} ", e->pmtu, unsigned{e->hops}, unsigned{e->back});
  }
  // Events of the other kinds have no line in this output.
  return std::nullopt;
}

} // namespace trelvix::output
