// Forward and reverse name look-ups shared by the probes.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "runtime/channel.hpp"
#include "runtime/running_flag.hpp"
#include "types/events.hpp"

namespace trelvix::probes {

// An IPv4 or IPv6 address literal, or nothing.
std::optional<core::IpAddr> parse_ip_literal(const std::string& text);

// The destination for a typed target: an address literal as it stands,
// otherwise the first IPv4 address the system resolver returns, looked up
// on the blocking pool. Failures of the look-up itself are stage Resolve:
// `DnsResolution` ("No IPv4 address found") or `Io` (the resolver's own
// failure). Stage Run: `Other` when no thread could run the look-up, or
// "Interrupted" when `stop` was stopped during it (the look-up is then
// abandoned).
asio::awaitable<std::expected<core::IpAddr, core::Failure>> resolve_target(const std::string& target,
                                                                           core::RunningFlag* stop);

// The destination of a run that has just started `running`: `known` when
// set, else resolve_target's answer, refused when it is an IPv6 address
// (Config "IPv6 not yet supported": the probes' sockets are IPv4). The
// error side is how the run ends instead: the failure, or success with
// nothing to report when an interrupt abandoned the look-up.
asio::awaitable<std::expected<core::IpAddr, core::RunOutcome>> resolve_for_run(const std::string& target,
                                                                               std::optional<core::IpAddr> known,
                                                                               core::RunningFlag& running);

inline constexpr const char* kIpv6Unsupported = "IPv6 not yet supported";

// Blocking forward look-up behind resolve_target, for tests.
std::expected<core::IpAddr, core::Error> lookup_first_ipv4(const std::string& target);

} // namespace trelvix::probes
