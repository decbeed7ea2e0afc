// The classic text lines.
//
// Round-trip times are microseconds printed as milliseconds with three
// decimals and loss as a whole percentage; both round the exact binary value
// of the double to nearest, ties to even (fmt's fixed formatting does this,
// so 12.5 % prints as 12). Names that reach us from the network (a reply
// sender's reverse lookup, a tracepath hop's host name) are escaped before
// they are printed, so a hostile resolver cannot drive the terminal.
#include "legacy.hpp"

#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace trelvix::output {

namespace ev = core::event;

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex_escape(std::string& out, unsigned char c) {
  out += "\\x";
  out += hex_digits[c >> 4];
  out += hex_digits[c & 0x0f];
}

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed UTF-8 sequence that starts at text[i] (no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const std::size_t left = text.size() - i;
  const unsigned char c = at(0);
  if (in(c, 0xc2, 0xdf)) return left >= 2 && in(at(1), 0x80, 0xbf) ? 2 : 0;
  if (in(c, 0xe0, 0xef)) {
    if (left < 3) return 0;
    const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xbf) ? 3 : 0;
  }
  if (in(c, 0xf0, 0xf4)) {
    if (left < 4) return 0;
    const unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xbf) && in(at(3), 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// Left-aligned in a field of `width` characters (code points), never cut.
std::string pad_right(std::string text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xc0) != 0x80 ? 1 : 0;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

// Code points that show nothing but change what is shown around them:
// bidirectional overrides and isolates (a reversed name can pose as another),
// zero-width characters, line and paragraph separators, soft hyphen.
bool invisible(char32_t cp) {
  return cp == 0x00AD || cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

char32_t decode_utf8(std::string_view seq) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(seq[k])); };
  switch (seq.size()) {
  case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
  case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
  case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  default: return b(0);
  }
}

std::string rtt_ms(std::uint64_t us) { return fmt::format("{:.3f}", static_cast<double>(us) / 1000.0); }

} // namespace

std::string escape_network_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      append_hex_escape(out, c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = utf8_length(text, i); n == 0) {
      append_hex_escape(out, c);
      ++i;
    } else if (const char32_t cp = decode_utf8(text.substr(i, n)); (cp >= 0x80 && cp <= 0x9f) || invisible(cp)) {
      // C1 controls (U+0080..U+009F, CSI among them) act on many terminals;
      // invisible format characters disguise what surrounds them.
      for (std::size_t k = 0; k < n; ++k) append_hex_escape(out, static_cast<unsigned char>(text[i + k]));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string> system_reverse_lookup(const core::IpAddr& addr) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (addr.is_v4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    const auto bytes = addr.to_v4().to_bytes();
    std::memcpy(&sin.sin_addr, bytes.data(), bytes.size());
    std::memcpy(&storage, &sin, sizeof sin);
    length = sizeof sin;
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    const auto v6 = addr.to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(&sin6.sin6_addr, bytes.data(), bytes.size());
    sin6.sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
    std::memcpy(&storage, &sin6, sizeof sin6);
    length = sizeof sin6;
  }
  char host[NI_MAXHOST];
  const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof host, nullptr, 0,
                               NI_NAMEREQD | NI_NUMERICSERV);
  if (rc != 0) return std::nullopt;
  return std::string(host);
}

std::optional<std::string> LegacyFormatter::format_header(std::string_view typed, std::string_view address,
                                                          std::size_t size) {
  // ICMP and IPv4 headers, or ICMPv6 and IPv6; 128 bits so a huge size
  // cannot wrap the total.
  const bool ipv6 = address.find(':') != std::string_view::npos;
  const auto total = static_cast<unsigned __int128>(size) + (ipv6 ? 48 : 28);
  return fmt::format("PING {} ({}) {}({}) bytes of data.", typed, address, size, total);
}

std::optional<std::string> LegacyFormatter::format_event(const core::ProbeEvent& event) {
  return std::visit([this](const auto& e) { return format(e); }, event);
}

std::optional<std::string> LegacyFormatter::format(const ev::DnsResolved& e) {
  if (!s_.payload_size || e.addresses.empty()) return std::nullopt; // ping only
  destination_ = e.addresses.front().to_string();
  return format_header(s_.target ? std::string_view(*s_.target) : std::string_view(*destination_), *destination_,
                       *s_.payload_size);
}

const std::optional<std::string>* LegacyFormatter::known_name(const core::IpAddr& addr) const {
  for (const auto& [known, name] : names_) {
    if (known == addr) return &name;
  }
  return nullptr;
}

std::optional<core::IpAddr> LegacyFormatter::name_wanted(const core::ProbeEvent& event) const {
  const auto* reply = std::get_if<ev::Received>(&event);
  if (!reply || s_.quiet || !s_.resolve_names || !lookup_ || known_name(reply->from)) return std::nullopt;
  return reply->from;
}

void LegacyFormatter::learn_name(const core::IpAddr& addr, std::optional<std::string> name) {
  constexpr std::size_t kKept = 64;
  if (names_.size() >= kKept) names_.erase(names_.begin());
  names_.emplace_back(addr, std::move(name));
}

std::string LegacyFormatter::sender_text(const core::IpAddr& from) {
  const std::string address = from.to_string();
  if (!s_.resolve_names || !lookup_) return address;
  // Looked up here only when nobody did it beforehand; a failure just
  // leaves the address.
  if (!known_name(from)) learn_name(from, lookup_(from));
  if (const auto& name = *known_name(from)) return fmt::format("{} ({})", escape_network_text(*name), address);
  return address;
}

std::optional<std::string> LegacyFormatter::format(const ev::Received& e) {
  if (s_.quiet) return std::nullopt;
  const std::string sender = sender_text(e.from);
  const unsigned ttl = e.ttl;
  if (s_.payload_size && *s_.payload_size == 0) {
    return fmt::format("{} bytes from {}: icmp_seq={} ttl={}", e.size, sender, e.seq, ttl);
  }
  return fmt::format("{} bytes from {}: icmp_seq={} ttl={} time={} ms", e.size, sender, e.seq, ttl, rtt_ms(e.rtt_us));
}

std::optional<std::string> LegacyFormatter::format(const ev::IcmpError& e) const {
  return fmt::format("From gateway: icmp_seq={} {}", e.seq, e.message);
}

std::optional<std::string> LegacyFormatter::format(const ev::Summary& e) const {
  const auto& s = e.summary;
  if (s_.arping_mode) {
    if (s_.quiet) return std::nullopt;
    return fmt::format("Sent {} probes (1 broadcast(s))\nReceived {} response(s)", s.transmitted, s.received);
  }
  const std::string_view name = destination_ ? std::string_view(*destination_)
                                : s_.target     ? std::string_view(*s_.target)
                                                : std::string_view("unknown");
  std::string out = fmt::format("\n--- {} ping statistics ---\n", name);
  out += fmt::format("{} packets transmitted, {} received, {:.0f}% packet loss, time {}ms\n", s.transmitted, s.received,
                     s.loss_percent, s.time_ms);
  const bool times_shown = !s_.payload_size || *s_.payload_size != 0;
  if (times_shown && s.rtt_min_us && s.rtt_avg_us && s.rtt_max_us && s.rtt_mdev_us) {
    out += fmt::format("rtt min/avg/max/mdev = {}/{}/{}/{} ms", rtt_ms(*s.rtt_min_us), rtt_ms(*s.rtt_avg_us),
                       rtt_ms(*s.rtt_max_us), rtt_ms(*s.rtt_mdev_us));
  }
  return out;
}

std::optional<std::string> LegacyFormatter::format(const ev::ArpReceived& e) const {
  if (s_.quiet) return std::nullopt;
  return fmt::format("Unicast reply from {} [{}]  {}ms", e.from_ip.to_string(), e.from_mac, rtt_ms(e.rtt_us));
}

std::optional<std::string> LegacyFormatter::format(const ev::ArpDuplicate& e) const {
  return fmt::format("Duplicate from {} [{}]", e.from_ip.to_string(), e.from_mac);
}

std::optional<std::string> LegacyFormatter::format(const ev::TracepathHop& e) const {
  constexpr std::uint8_t kDestUnreach = 3;
  // Why a hop's destination unreachable ended the trace, by its code.
  const auto unreachable_mark = [](std::uint8_t code) -> std::string {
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
  };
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
    if (e.icmp_type == kDestUnreach && e.icmp_code) out += " " + unreachable_mark(*e.icmp_code);
    if (e.rtt_us && e.reached) out += " reached";
  }
  if (e.pmtu) out += fmt::format(" pmtu {}", *e.pmtu);
  if (e.addr && e.rtt_us && e.asymm && *e.asymm != 0) out += fmt::format(" asymm {}", *e.asymm);
  return out;
}

std::optional<std::string> LegacyFormatter::format(const ev::PmtuDiscovered& e) const {
  return fmt::format("     Resume: pmtu {} hops {} back {} ", e.pmtu, unsigned{e.hops}, unsigned{e.back});
}

std::optional<std::string> LegacyFormatter::format(const ev::ClockdiffResult& e) const {
  return fmt::format("host={} offset={} delay={}", s_.target ? std::string_view(*s_.target) : "unknown", e.offset_us,
                     e.delay_us);
}

} // namespace trelvix::output
