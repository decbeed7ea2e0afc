// Where the targets of a ping run of many come from besides the command
// line: the addresses of a prefix (-g) and the lines of a list (-f).
//
// A prefix is checked when the command line is parsed, so a bad one is a
// usage error before anything is opened; its addresses are text, like every
// other target as written. A list is read by the run itself once its
// privileges are given up (a set-uid copy must not read what its caller
// cannot), so reading it is a plain function of the path alone.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "trelvix/core/error.hpp"
#include "trelvix/core/types/events.hpp"

namespace trelvix::probes::ping {

// The most addresses a prefix may yield, and the most targets a list may
// hold: beyond that a run is a mistake, not a sweep.
inline constexpr std::uint64_t kMaxGeneratedTargets = 1'048'576;

struct Prefix {
  core::IpAddr network; // no host bits set
  unsigned length = 0;

  // How many addresses it yields: an IPv4 prefix shorter than /31 leaves out
  // its network and broadcast addresses, IPv6 yields every one. Saturates at
  // the largest count (an IPv6 /64 and shorter).
  std::uint64_t count() const;
};

// "198.51.100.0/24", "2001:db8::/120": an address literal without a zone, a
// slash and a decimal length up to the family's width. A prefix with host
// bits set ("198.51.100.7/24") is refused rather than masked: a sweep of a
// network nobody wrote is more likely a typo in the length than a wish. The
// error is the reason only; the caller names the option and the text.
std::expected<Prefix, std::string> parse_prefix(std::string_view text);

// Appends the prefix's addresses as text, in ascending order. The caller
// holds count() to kMaxGeneratedTargets first.
void append_prefix_targets(const Prefix& prefix, std::vector<std::string>& out);

// The targets of a list: one per line, surrounding blanks (and a CR of a
// CRLF line end) trimmed; blank lines and lines starting with '#' skipped.
// "-" reads standard input. A file that cannot be opened or read is an
// error naming it and the reason; so is a line holding a NUL byte or longer
// than kMaxTargetLine bytes (a list is text), or a list of more than
// kMaxGeneratedTargets targets, each naming the line.
inline constexpr std::size_t kMaxTargetLine = 1024;
std::expected<std::vector<std::string>, core::Error> read_target_list(const std::string& path);

} // namespace trelvix::probes::ping
