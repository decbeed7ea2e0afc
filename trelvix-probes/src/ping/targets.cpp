/*
 * Turns ping's target specifications into lists of target strings, from either an address prefix
 * or a text list. A prefix is parsed and checked first; its count then drives the expansion into
 * one numeric address string per host, appended to the caller's vector. A list is read in chunks
 * from a file or standard input, cut into numbered lines, and each line goes to a callback that
 * filters it and collects the targets. Failures come back as values: plain text for a prefix, an
 * error with the line number for a bad list line.
 */
#include "trelvix/probes/ping/targets.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

namespace trelvix::probes::ping {

namespace {

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The address with every bit past `length` cleared.
core::IpAddr masked(const core::IpAddr& address, unsigned length) {
  if (address.is_v4()) {
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
    return asio::ip::address_v4(address.to_v4().to_uint() & mask);
  }
  auto bytes = address.to_v6().to_bytes();
  for (unsigned i = 0; i < bytes.size(); ++i) {
    // The inner min keeps the unsigned subtraction from wrapping once 8 * i passes the length. For
    // a /20, bytes 0 and 1 keep 8 bits, byte 2 keeps 4 (mask 0xf0), and the rest keep none.
    const unsigned kept = std::min(8u, length - std::min(length, 8 * i)); // bits of this byte in the prefix
    bytes[i] &= static_cast<unsigned char>(kept == 0 ? 0 : 0xff << (8 - kept));
  }
  return asio::ip::address_v6(bytes);
}

unsigned width_of(const core::IpAddr& address) { return address.is_v4() ? 32 : 128; }

} // namespace

std::uint64_t Prefix::count() const {
  const unsigned host_bits = width_of(network) - length;
  // Saturates, since 2^64 does not fit: an IPv6 /64 or shorter reports the maximum, a /65 reports
  // 2^63.
  if (host_bits >= 64) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t all = std::uint64_t{1} << host_bits;
  // /31 and /32 have no network or broadcast address to leave out.
  return network.is_v4() && length < 31 ? all - 2 : all;
}

std::expected<Prefix, std::string> parse_prefix(std::string_view text) {
  // Splits at the first slash, so a second one lands in the length text and fails the digit check.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected("not of the form ADDRESS/LENGTH");
  const std::string_view address_text = text.substr(0, slash);
  const std::string_view length_text = text.substr(slash + 1);
  if (address_text.find('%') != std::string_view::npos) return std::unexpected("a prefix takes no zone");
  asio::error_code ec;
  const auto address = asio::ip::make_address(std::string(address_text), ec);
  if (ec) return std::unexpected(quoted(address_text) + " is not an IPv4 or IPv6 address");

  const unsigned width = width_of(address);
  const auto family = address.is_v4() ? "IPv4" : "IPv6";
  const auto bad_length = [&] {
    return std::unexpected(fmt::format("{} is not a prefix length of {} (0 to {})", quoted(length_text), family, width));
  };
  // Decimal digits only: from_chars alone would take a sign.
  const bool digits = !length_text.empty() &&
                      std::all_of(length_text.begin(), length_text.end(), [](char c) { return c >= '0' && c <= '9'; });
  unsigned length = 0;
  const auto [end, error] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  // The conversion error still matters when all characters are digits: a number too large for
  // unsigned leaves length at 0, which would otherwise pass as /0.
  if (!digits || error != std::errc() || length > width) return bad_length();

  const auto network = masked(address, length);
  if (network != address)
    return std::unexpected(fmt::format("host bits are set (the network is {}/{})", network.to_string(), length));
  return Prefix{network, length};
}

// Memory and time grow with count(), so the caller must bound it before calling. Existing entries
// in `out` are kept.
void append_prefix_targets(const Prefix& prefix, std::vector<std::string>& out) {
  const std::uint64_t count = prefix.count();
  out.reserve(out.size() + count);
  if (prefix.network.is_v4()) {
    const std::uint32_t first = prefix.network.to_v4().to_uint() + (prefix.length < 31 ? 1 : 0);
    for (std::uint64_t i = 0; i < count; ++i)
      out.push_back(asio::ip::address_v4(static_cast<std::uint32_t>(first + i)).to_string());
    return;
  }
  // Fewer than 2^64 addresses: only the low 64 bits change.
  auto bytes = prefix.network.to_v6().to_bytes();
  std::uint64_t low = 0;
  for (unsigned i = 8; i < 16; ++i) low = low << 8 | bytes[i];
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t value = low + i;
    // Writes the value back big-endian, lowest byte into bytes[15] first, up to bytes[8].
    for (unsigned b = 16; b-- > 8; value >>= 8) bytes[b] = static_cast<unsigned char>(value);
    out.push_back(asio::ip::address_v6(bytes).to_string());
  }
}

namespace {

core::Error too_long(std::string_view name, std::uint64_t number) {
  return core::Error::target_list_line(name, number, fmt::format("longer than {} bytes", kMaxTargetLine));
}

// Reads a descriptor to its end, one chunk at a time, handing each line
// (without its '\n') to `line`; stops at the first error either reports.
// A descriptor left non-blocking by whoever opened it is waited on.
template <typename OnLine>
std::optional<core::Error> for_each_line(int fd, std::string_view name, OnLine line) {
  std::array<char, 65536> chunk;
  std::string current;
  std::uint64_t number = 1;
  bool ended = false;
  while (!ended) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd wait{fd, POLLIN, 0};
        // After a successful wait, or one cut short by a signal, the read is tried again;
        // otherwise errno now holds poll's failure, which is reported below.
        if (::poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return core::Error::file_unreadable(name, errno);
    }
    ended = n == 0;
    for (const char c : std::string_view(chunk.data(), static_cast<std::size_t>(n))) {
      if (c == '\n') {
        // `line` gets a view of `current`, which is cleared next, so the callback must copy what
        // it keeps.
        if (auto error = line(current, number)) return error;
        current.clear();
        ++number;
      } else if (c == '\0') {
        return core::Error::target_list_line(name, number, "a NUL byte: a target list is text");
      } else if (current.size() > kMaxTargetLine) { // room for the CR of a CRLF end
        return too_long(name, number);
      } else {
        current.push_back(c);
      }
    }
  }
  if (!current.empty()) return line(current, number); // a last line without its '\n'
  return std::nullopt;
}

} // namespace

std::expected<std::vector<std::string>, core::Error> read_target_list(const std::string& path) {
  const bool standard_input = path == "-";
  const std::string name = standard_input ? "standard input" : path;
  int fd = STDIN_FILENO;
  if (!standard_input) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(core::Error::file_unreadable(name, errno));
  }

  std::vector<std::string> targets;
  const auto error = for_each_line(fd, name, [&](std::string_view line, std::uint64_t number) -> std::optional<core::Error> {
    // Removed before the length check, so a CRLF ending does not count towards the limit;
    // surrounding blanks and comment text do.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxTargetLine) return too_long(name, number);
    constexpr std::string_view blanks = " \t\r\v\f";
    const auto first = line.find_first_not_of(blanks);
    if (first == std::string_view::npos || line[first] == '#') return std::nullopt;
    line = line.substr(first, line.find_last_not_of(blanks) - first + 1);
    // Checked only for lines that hold a target, so blanks and comments after a full list are
    // still accepted. Duplicates count separately.
    if (targets.size() == kMaxGeneratedTargets)
      return core::Error::target_list_line(name, number, fmt::format("more than {} targets", kMaxGeneratedTargets));
    targets.emplace_back(line);
    return std::nullopt;
  });
  // Closed before the error is looked at, so both outcomes release the descriptor; standard input
  // stays open.
  if (!standard_input) ::close(fd);
  if (error) return std::unexpected(*error);
  return targets;
}

} // namespace trelvix::probes::ping
