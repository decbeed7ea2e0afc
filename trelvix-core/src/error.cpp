#include "trelvix/core/error.hpp"

#include <cstring>

#include <asio/error.hpp>
#include <fmt/format.h>

namespace trelvix::core {

std::string_view addr_parse_text(AddrParseKind kind) {
  switch (kind) {
  case AddrParseKind::Ip: return "invalid IP address syntax";
  case AddrParseKind::Ipv4: return "invalid IPv4 address syntax";
  case AddrParseKind::Ipv6: return "invalid IPv6 address syntax";
  case AddrParseKind::Socket: return "invalid socket address syntax";
  case AddrParseKind::SocketV4: return "invalid IPv4 socket address syntax";
  case AddrParseKind::SocketV6: return "invalid IPv6 socket address syntax";
  }
  return "invalid IP address syntax";
}

namespace {

std::string_view addr_parse_name(AddrParseKind kind) {
  switch (kind) {
  case AddrParseKind::Ip: return "Ip";
  case AddrParseKind::Ipv4: return "Ipv4";
  case AddrParseKind::Ipv6: return "Ipv6";
  case AddrParseKind::Socket: return "Socket";
  case AddrParseKind::SocketV4: return "SocketV4";
  case AddrParseKind::SocketV6: return "SocketV6";
  }
  return "Ip";
}

// Debug form of a string: quoted, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  out += '"';
  return out;
}

std::string io_text(const Error::Io& io) {
  return io.os_code ? os_error_text(*io.os_code) : io.message;
}

template <class... F> struct overloaded : F... { using F::operator()...; };

} // namespace

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

Error Error::io(const std::error_code& ec) {
  // Asio reports system errors in a category object of its own.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      ec.category() == asio::error::get_system_category()) {
    return Io{ec.value(), {}};
  }
  return Io{std::nullopt, ec.message()};
}

std::optional<int> Error::os_code() const {
  if (const auto* io = get<Io>()) return io->os_code;
  return std::nullopt;
}

std::string Error::display() const {
  return std::visit(
      overloaded{
          [](const Io& e) { return "I/O error: " + io_text(e); },
          [](const InvalidAddress& e) { return fmt::format("Invalid address: {}", addr_parse_text(e.kind)); },
          [](const DnsResolution& e) {
            return fmt::format("DNS resolution failed for {}: {}", e.hostname, e.message);
          },
          [](const SocketCreation& e) { return "Socket creation failed: " + e.text; },
          [](const PermissionDenied& e) { return "Permission denied: " + e.text; },
          [](const InvalidPacket& e) { return "Invalid packet: " + e.text; },
          [](const Protocol& e) { return "Protocol error: " + e.text; },
          [](const Config& e) { return "Configuration error: " + e.text; },
          [](const Other& e) { return e.text; },
      },
      payload_);
}

std::string Error::debug() const {
  return std::visit(
      overloaded{
          [](const Io& e) {
            if (e.os_code) {
              char buf[256];
              return fmt::format("Io(Os {{ code: {}, message: {} }})", *e.os_code,
                                 quoted(strerror_r(*e.os_code, buf, sizeof buf)));
            }
            return fmt::format("Io(Custom {{ message: {} }})", quoted(e.message));
          },
          [](const InvalidAddress& e) {
            return fmt::format("InvalidAddress(AddrParseError({}))", addr_parse_name(e.kind));
          },
          [](const DnsResolution& e) {
            return fmt::format("DnsResolution {{ hostname: {}, message: {} }}", quoted(e.hostname),
                               quoted(e.message));
          },
          [](const SocketCreation& e) { return "SocketCreation(" + quoted(e.text) + ")"; },
          [](const PermissionDenied& e) { return "PermissionDenied(" + quoted(e.text) + ")"; },
          [](const InvalidPacket& e) { return "InvalidPacket(" + quoted(e.text) + ")"; },
          [](const Protocol& e) { return "Protocol(" + quoted(e.text) + ")"; },
          [](const Config& e) { return "Config(" + quoted(e.text) + ")"; },
          [](const Other& e) { return "Other(" + quoted(e.text) + ")"; },
      },
      payload_);
}

std::optional<std::string> Error::source() const {
  if (const auto* io = get<Io>()) return io_text(*io);
  if (const auto* a = get<InvalidAddress>()) return std::string(addr_parse_text(a->kind));
  return std::nullopt;
}

std::string Error::report() const {
  std::string out = display();
  if (auto cause = source()) {
    out += "\n\nCaused by:\n    ";
    out += *cause;
  }
  return out;
}

} // namespace trelvix::core
