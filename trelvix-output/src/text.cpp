// Helpers of the text formatters.
//
// Round-trip times are microseconds printed as milliseconds with three
// decimals; fmt's fixed formatting rounds the exact binary value of the
// double to nearest, ties to even. Names that reach us from the network (a
// reply sender's reverse lookup, a tracepath hop's host name) are escaped
// before they are printed, so a hostile resolver cannot drive the terminal.
#include "trelvix/output/text.hpp"

#include <netdb.h>

#include <fmt/format.h>

#include "trelvix/transport/address.hpp"

namespace trelvix::output {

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

} // namespace

std::string rtt_ms(std::uint64_t us) { return fmt::format("{:.3f}", static_cast<double>(us) / 1000.0); }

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
  return transport::lookup_host_name(addr, NI_NAMEREQD | NI_NUMERICSERV);
}

} // namespace trelvix::output
