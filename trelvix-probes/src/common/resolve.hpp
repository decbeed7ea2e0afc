// Forward and reverse name look-ups shared by the probes.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "types/events.hpp"

namespace trelvix::probes {

// An IPv4 or IPv6 address literal, or nothing.
std::optional<core::IpAddr> parse_ip_literal(const std::string& text);

// The destination for a typed target: an address literal as it stands,
// otherwise the first IPv4 address the system resolver returns, looked up
// on the blocking pool. Errors: `DnsResolution` ("No IPv4 address found"),
// `Io` (the resolver's own failure), `Other` (the job failed).
asio::awaitable<std::expected<core::IpAddr, core::Error>> resolve_target(std::string target);

// Blocking forward look-up behind resolve_target, for tests.
std::expected<core::IpAddr, core::Error> lookup_first_ipv4(const std::string& target);

} // namespace trelvix::probes
