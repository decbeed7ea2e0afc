// Reading UTF-8 one code point at a time, for the two escapers (text's
// escape_network_text, JSON's rewrite of the dumped text).
#pragma once

#include <cstddef>
#include <string_view>

namespace trelvix::output {

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0; // bytes; 0: no well-formed sequence starts here
};

// The well-formed UTF-8 sequence that starts at text[i] (no overlong forms,
// no surrogates, nothing above U+10FFFF), or a length of 0.
inline CodePoint code_point_at(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  const auto cont = [&](std::size_t k) { return in(at(k), 0x80, 0xbf); };
  const auto bits = [&](std::size_t k) { return static_cast<char32_t>(at(k) & 0x3f); };
  const std::size_t left = text.size() - i;
  const unsigned char c = at(0);
  if (c < 0x80) return {c, 1};
  if (in(c, 0xc2, 0xdf)) {
    if (left < 2 || !cont(1)) return {};
    return {(static_cast<char32_t>(c & 0x1f) << 6) | bits(1), 2};
  }
  if (in(c, 0xe0, 0xef)) {
    if (left < 3) return {};
    const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    if (!in(at(1), lo, hi) || !cont(2)) return {};
    return {(static_cast<char32_t>(c & 0x0f) << 12) | (bits(1) << 6) | bits(2), 3};
  }
  if (in(c, 0xf0, 0xf4)) {
    if (left < 4) return {};
    const unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    if (!in(at(1), lo, hi) || !cont(2) || !cont(3)) return {};
    return {(static_cast<char32_t>(c & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  }
  return {};
}

} // namespace trelvix::output
