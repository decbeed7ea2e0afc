#include "common/resolve.hpp"

#include <cerrno>
#include <exception>
#include <cstring>
#include <memory>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/this_coro.hpp>

#include "runtime/blocking.hpp"

namespace trelvix::probes {

std::optional<core::IpAddr> parse_ip_literal(const std::string& text) {
  asio::error_code ec;
  auto addr = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return addr;
}

std::expected<core::IpAddr, core::Error> lookup_first_ipv4(const std::string& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM; // one entry per address
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(target.c_str(), "0", &hints, &raw);
  if (rc != 0) {
    if (rc == EAI_SYSTEM && errno != 0) return std::unexpected(core::Error::io(errno));
    return std::unexpected(
        core::Error::io_message(std::string("failed to lookup address information: ") + ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(raw, &::freeaddrinfo);
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin{};
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      return core::IpAddr(asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)));
    }
  }
  return std::unexpected(core::Error::dns(target, "No IPv4 address found"));
}

asio::awaitable<std::expected<core::IpAddr, core::Failure>> resolve_target(const std::string& target,
                                                                           core::RunningFlag* stop) {
  using Stage = core::Failure::Stage;
  if (auto literal = parse_ip_literal(target)) co_return *literal;
  auto ex = co_await asio::this_coro::executor;
  // The job owns its copy: an abandoned look-up outlives this frame.
  auto job = [name = std::make_shared<const std::string>(target)] { return lookup_first_ipv4(*name); };
  auto found = co_await core::run_blocking(ex, std::move(job), stop);
  std::expected<core::IpAddr, core::Failure> result = core::IpAddr{};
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
                                                                               core::RunningFlag& running) {
  std::expected<core::IpAddr, core::RunOutcome> result = core::IpAddr{};
  if (known) {
    result = *known;
  } else {
    auto found = co_await resolve_target(target, &running);
    if (found) {
      result = *found;
    } else if (running.stop_requested()) {
      result = std::unexpected(core::RunOutcome{}); // interrupted: nothing to report
    } else {
      result = std::unexpected(core::RunOutcome(std::unexpected(std::move(found.error()))));
    }
  }
  // An IPv4 socket cannot reach an IPv6 address: refuse instead of failing
  // every send for the rest of the run.
  if (result && result->is_v6()) result = std::unexpected(core::failed(core::Error::config(kIpv6Unsupported)));
  co_return result;
}

} // namespace trelvix::probes
