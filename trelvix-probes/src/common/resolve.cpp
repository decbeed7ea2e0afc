#include "trelvix/probes/common/resolve.hpp"

#include <cerrno>
#include <memory>

#include <netdb.h>
#include <sys/socket.h>

#include <asio/this_coro.hpp>

#include "trelvix/core/runtime/blocking.hpp"
#include "trelvix/transport/address.hpp"

namespace trelvix::probes {

namespace {

const char* missing_text(Family family) {
  switch (family) {
  case Family::V4: return "No IPv4 address found";
  case Family::V6: return "No IPv6 address found";
  case Family::Any: break;
  }
  return "No address found";
}

} // namespace

bool allows(Family choice, const core::IpFamily& family) {
  return choice == Family::Any || (choice == Family::V4) == (family == core::kIpv4);
}

Family family_of(bool ipv4, bool ipv6) {
  if (ipv4 == ipv6) return Family::Any;
  return ipv4 ? Family::V4 : Family::V6;
}

std::optional<core::IpAddr> parse_ip_literal(const std::string& text) {
  asio::error_code ec;
  auto addr = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return addr;
}

std::expected<core::IpAddr, core::Error> lookup_first(const std::string& target, Family family) {
  addrinfo hints{};
  // Both families are asked for even under -4/-6, so that a name with only
  // the other family is told apart from a name that does not exist.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM; // one entry per address
  // The system's preference among the families this host can reach; a
  // family asked for by name is taken as asked.
  if (family == Family::Any) hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(target.c_str(), "0", &hints, &raw);
  // AI_ADDRCONFIG counts no loopback address, so a name of ::1 (or one of a
  // family only the loopback has) would vanish; take it as it stands then.
  if ((rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) && hints.ai_flags != 0) {
    hints.ai_flags = 0;
    rc = ::getaddrinfo(target.c_str(), "0", &hints, &raw);
  }
  if (rc == EAI_ADDRFAMILY || (rc == EAI_NODATA && family != Family::Any))
    return std::unexpected(core::Error::dns(target, missing_text(family)));
  if (rc != 0) {
    if (rc == EAI_SYSTEM && errno != 0) return std::unexpected(core::Error::io(errno));
    return std::unexpected(
        core::Error::io_message(std::string("failed to lookup address information: ") + ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(raw, &::freeaddrinfo);
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    const auto addr = transport::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
    if (addr && allows(family, core::family_of(addr->ip))) return addr->ip;
  }
  return std::unexpected(core::Error::dns(target, missing_text(family)));
}

asio::awaitable<std::expected<core::IpAddr, core::Failure>> resolve_target(const std::string& target, Family family,
                                                                           core::RunningFlag* stop) {
  using Stage = core::Failure::Stage;
  std::expected<core::IpAddr, core::Failure> result = core::IpAddr{};
  if (auto literal = parse_ip_literal(target)) {
    if (allows(family, core::family_of(*literal))) {
      result = *literal;
    } else {
      result = std::unexpected(core::Failure{core::Error::dns(target, missing_text(family)), Stage::Resolve});
    }
    co_return result;
  }
  auto ex = co_await asio::this_coro::executor;
  // The job owns its copy: an abandoned look-up outlives this frame.
  auto job = [name = std::make_shared<const std::string>(target), family] { return lookup_first(*name, family); };
  auto found = co_await core::run_blocking(ex, std::move(job), stop);
  if (!found) {
    result = std::unexpected(core::Failure{std::move(found.error()), Stage::Run});
  } else if (!*found) {
    result = std::unexpected(core::Failure{std::move(found->error()), Stage::Resolve});
  } else {
    result = **found;
  }
  co_return result;
}

asio::awaitable<std::expected<core::IpAddr, core::RunOutcome>> resolve_for_run(const std::string& target,
                                                                               std::optional<core::IpAddr> known,
                                                                               Family family,
                                                                               core::RunningFlag& running) {
  std::expected<core::IpAddr, core::RunOutcome> result = core::IpAddr{};
  if (known) {
    result = *known;
    co_return result;
  }
  auto found = co_await resolve_target(target, family, &running);
  if (found) {
    result = *found;
  } else if (running.stop_requested()) {
    result = std::unexpected(core::RunOutcome{}); // interrupted: nothing to report
  } else {
    result = std::unexpected(core::RunOutcome(std::unexpected(std::move(found.error()))));
  }
  co_return result;
}

} // namespace trelvix::probes
