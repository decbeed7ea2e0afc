// Target look-up shared by the probes: from a typed target to the address
// of the run (the reverse look-up of an address is transport's
// `lookup_host_name`).
//
// A target is an address literal or a name. Without a family preference a
// name takes the system's preferred address: the resolver's first answer,
// asked with AI_ADDRCONFIG so that a host without IPv6 (or without IPv4)
// is never handed an address it cannot reach. With -4 or -6 only that
// family counts, and a literal of the other family is a failure to
// resolve, in the same words as a name without such an address.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/runtime/channel.hpp"
#include "trelvix/core/family.hpp"
#include "trelvix/core/runtime/running_flag.hpp"
#include "trelvix/core/types/events.hpp"

namespace trelvix::probes {

enum class Family : std::uint8_t { Any, V4, V6 };

// -4 and -6: one family, or either when both or neither are given.
Family family_of(bool ipv4, bool ipv6);
// Whether the choice lets a run use `family`.
bool allows(Family choice, const core::IpFamily& family);

// An IPv4 or IPv6 address literal (a zone allowed: fe80::1%eth0), or nothing.
std::optional<core::IpAddr> parse_ip_literal(const std::string& text);

// The destination for a typed target: an address literal as it stands,
// otherwise the resolver's first address of the family, looked up on the
// blocking pool. Failures of the look-up itself are stage Resolve:
// `DnsResolution` ("No IPv4 address found", "No IPv6 address found", "No
// address found") or `Io` (the resolver's own failure). Stage Run: `Other`
// when no thread could run the look-up, or "Interrupted" when `stop` was
// stopped during it (the look-up is then abandoned).
asio::awaitable<std::expected<core::IpAddr, core::Failure>> resolve_target(const std::string& target, Family family,
                                                                           core::RunningFlag* stop);

// The destination of a run that has just started `running`: `known` when
// set, else resolve_target's answer. The error side is how the run ends
// instead: the failure, or success with nothing to report when an interrupt
// abandoned the look-up.
asio::awaitable<std::expected<core::IpAddr, core::RunOutcome>> resolve_for_run(const std::string& target,
                                                                               std::optional<core::IpAddr> known,
                                                                               Family family,
                                                                               core::RunningFlag& running);

// Blocking forward look-up behind resolve_target, for tests.
std::expected<core::IpAddr, core::Error> lookup_first(const std::string& target, Family family);

} // namespace trelvix::probes
