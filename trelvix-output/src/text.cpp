// Helpers of the text formatters.
//
// Round-trip times are microseconds printed as milliseconds with three
// decimals; fmt's fixed formatting rounds the exact binary value of the
// double to nearest, ties to even. Names that reach us from the network (a
// reply sender's reverse lookup, a tracepath hop's host name) are escaped
// before they are printed, so a hostile resolver cannot drive the terminal
// nor hide what it shows; the JSON formatter escapes the same code points.
#include "trelvix/output/text.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <netdb.h>

#include <fmt/format.h>

#include "utf8.hpp"
#include "trelvix/transport/address.hpp"

namespace trelvix::output {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex_escape(std::string& out, unsigned char c) {
  out += "\\x";
  out += hex_digits[c >> 4];
  out += hex_digits[c & 0x0f];
}

struct Range {
  char32_t first;
  char32_t last;
};

// What must_escape names, as sorted, disjoint ranges (adjacent ones merged).
// Cf and Default_Ignorable_Code_Point as of Unicode 17.
constexpr Range kMustEscape[] = {
    {0x0000, 0x001F},   // C0
    {0x007F, 0x009F},   // DEL, C1 (U+009B is CSI)
    {0x00AD, 0x00AD},   // soft hyphen
    {0x034F, 0x034F},   // combining grapheme joiner
    {0x0600, 0x0605},   // Arabic number signs
    {0x061C, 0x061C},   // Arabic letter mark
    {0x06DD, 0x06DD},   // Arabic end of ayah
    {0x070F, 0x070F},   // Syriac abbreviation mark
    {0x0890, 0x0891},   // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},   // Arabic disputed end of ayah
    {0x115F, 0x1160},   // Hangul choseong and jungseong fillers
    {0x17B4, 0x17B5},   // Khmer inherent vowels
    {0x180B, 0x180F},   // Mongolian variation selectors, vowel separator
    {0x200B, 0x200F},   // zero width space, joiners, LRM, RLM
    {0x2028, 0x202E},   // line and paragraph separators, bidi embeddings and overrides
    {0x2060, 0x206F},   // word joiner, invisible operators, bidi isolates, deprecated format
    {0x2800, 0x2800},   // Braille pattern blank
    {0x3164, 0x3164},   // Hangul filler
    {0xFE00, 0xFE0F},   // variation selectors
    {0xFEFF, 0xFEFF},   // zero width no-break space (BOM)
    {0xFFA0, 0xFFA0},   // halfwidth Hangul filler
    {0xFFF0, 0xFFFB},   // reserved default-ignorable, interlinear annotation
    {0x110BD, 0x110BD}, // Kaithi number sign
    {0x110CD, 0x110CD}, // Kaithi number sign above
    {0x13430, 0x1343F}, // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3}, // shorthand format controls
    {0x1D173, 0x1D17A}, // musical symbol format controls
    {0xE0000, 0xE0FFF}, // tags, variation selectors supplement, reserved default-ignorable
};

constexpr bool sorted_and_disjoint() {
  for (std::size_t k = 0; k < std::size(kMustEscape); ++k) {
    if (kMustEscape[k].first > kMustEscape[k].last) return false;
    if (k > 0 && kMustEscape[k - 1].last + 1 >= kMustEscape[k].first) return false;
  }
  return true;
}
static_assert(sorted_and_disjoint(), "the binary search needs sorted ranges, adjacent ones merged");

} // namespace

bool must_escape(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7f) return false; // printable ASCII, nearly every byte of a name
  // The first range that starts above cp; the one before it may hold cp.
  const auto* after = std::upper_bound(std::begin(kMustEscape), std::end(kMustEscape), cp,
                                       [](char32_t v, const Range& r) { return v < r.first; });
  return after != std::begin(kMustEscape) && cp <= (after - 1)->last;
}

// Whole microseconds as milliseconds with three decimals, in integers: the
// same digits as printing us / 1000.0 with three decimals, at a fraction of
// the cost (thousands of summary lines end a run of many).
std::string rtt_ms(std::uint64_t us) { return fmt::format("{}.{:03}", us / 1000, us % 1000); }

std::string escape_network_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    const CodePoint cp = code_point_at(text, i);
    if (cp.length == 0) {
      append_hex_escape(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (must_escape(cp.value)) {
      for (std::size_t k = 0; k < cp.length; ++k) append_hex_escape(out, static_cast<unsigned char>(text[i + k]));
    } else {
      out.append(text.substr(i, cp.length));
    }
    i += cp.length;
  }
  return out;
}

std::optional<std::string> system_reverse_lookup(const core::IpAddr& addr) {
  return transport::lookup_host_name(addr, NI_NAMEREQD | NI_NUMERICSERV);
}

} // namespace trelvix::output
