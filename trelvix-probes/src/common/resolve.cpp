#include "common/resolve.hpp"

#include <cerrno>
#include <exception>
#include <cstring>
#include <memory>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

asio::awaitable<std::expected<core::IpAddr, core::Error>> resolve_target(std::string target) {
  if (auto literal = parse_ip_literal(target)) co_return *literal;
  try {
    // By reference: g++ 12 copies a closure argument of a coroutine bytewise,
    // which breaks a captured short string; `target` outlives the job.
    co_return co_await core::run_blocking([&target] { return lookup_first_ipv4(target); });
  } catch (const std::exception& e) {
    co_return std::unexpected(core::Error::other(e.what()));
  }
}

} // namespace trelvix::probes
