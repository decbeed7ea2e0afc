// What the text formatters of the four commands share: round-trip times as
// milliseconds, names from the network made safe for a terminal, and the
// reverse look-up of a sender.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "trelvix/core/types/events.hpp"

namespace trelvix::output {

// Microseconds as milliseconds with three decimals, rounding the exact
// binary value of the double to nearest, ties to even.
std::string rtt_ms(std::uint64_t us);

// Code points that a name from the network may not put on a terminal raw,
// in text or JSON: the controls (C0, DEL, C1), which drive the terminal; the
// line and paragraph separators (U+2028, U+2029); every format character
// (general category Cf: bidirectional overrides and isolates, which make a
// reversed name pose as another, zero-width characters, tags, the Arabic,
// Egyptian and musical format controls); every default-ignorable code point,
// which a terminal shows as nothing (variation selectors, the combining
// grapheme joiner U+034F, the Hangul fillers U+115F, U+1160, U+3164, U+FFA0,
// and the unassigned code points reserved as default-ignorable, such as
// U+2065 and the rest of U+E0000-U+E0FFF); and the Braille blank U+2800,
// shown as a space. As of Unicode 17. Text writes them as \xNN per byte
// (below), JSON as \uXXXX.
bool must_escape(char32_t cp);

// A name that came from the network, made safe for a terminal: every byte of
// a code point that must_escape names, and every byte of an invalid UTF-8
// sequence, becomes \xNN (two lower-case hex digits), and a backslash
// becomes \\ so the form stays unambiguous.
std::string escape_network_text(std::string_view text);

// Reverse lookup of a reply's sender: the registered name, or nothing.
using NameLookup = std::function<std::optional<std::string>(const core::IpAddr&)>;

// getnameinfo with NI_NAMEREQD | NI_NUMERICSERV; blocks for as long as the
// resolver takes.
std::optional<std::string> system_reverse_lookup(const core::IpAddr& addr);

} // namespace trelvix::output
