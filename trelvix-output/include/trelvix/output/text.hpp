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

// A name that came from the network, made safe for a terminal: every byte of
// a control character (C0, DEL, C1), of an invisible format character
// (U+00AD, U+061C, U+180E, U+200B-U+200F, U+2028-U+202E, U+2060-U+2069,
// U+FEFF) or of an invalid UTF-8 sequence becomes \xNN (two lower-case hex
// digits), and a backslash becomes \\ so the form stays unambiguous.
std::string escape_network_text(std::string_view text);

// Reverse lookup of a reply's sender: the registered name, or nothing.
using NameLookup = std::function<std::optional<std::string>(const core::IpAddr&)>;

// getnameinfo with NI_NAMEREQD | NI_NUMERICSERV; blocks for as long as the
// resolver takes.
std::optional<std::string> system_reverse_lookup(const core::IpAddr& addr);

} // namespace trelvix::output
