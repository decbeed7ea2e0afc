/*
 * Builds the program's error values and turns them into text. The factories choose an alternative
 * of the payload, and that choice fixes the prefix display() puts in front of the message. An
 * error code kept in Io stays readable through os_code(); the factories that return Other with a
 * code write it into the message, where only a reader of the text finds it. report() joins
 * display() and source() into the full multi-line form.
 */
#include "trelvix/core/error.hpp"

#include <cstring>

#include <asio/error.hpp>
#include <fmt/format.h>

namespace trelvix::core {

namespace {

// A stored code wins over the message, which is consulted only when there is no code; Error::io
// fills just one of the two.
std::string io_text(const Error::Io& io) {
  return io.os_code ? os_error_text(*io.os_code) : io.message;
}

// Merges the lambdas in display() into one visitor. With no catch-all among them, a new payload
// alternative that none accepts stops the build.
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
    // The message stays empty because the text is made from the code on demand. Any other
    // category, such as Asio's resolver errors, has numbers that are not errno values, so its text
    // is kept and no code.
    return Io{ec.value(), {}};
  }
  return Io{std::nullopt, ec.message()};
}

Error Error::raw_socket_permission() {
  return PermissionDenied{"Cannot create raw socket. Need CAP_NET_RAW or root."};
}

Error Error::neighbour_socket_permission() {
  return PermissionDenied{"Cannot create raw ICMPv6 socket. Need CAP_NET_RAW or root."};
}

Error Error::packet_socket_permission() {
  return PermissionDenied{"Cannot create packet socket. Need CAP_NET_RAW or root."};
}

Error Error::icmp_error_socket_permission() {
  return PermissionDenied{"Cannot create raw ICMP socket. Need CAP_NET_RAW or root."};
}

Error Error::udp_socket_permission() { return PermissionDenied{"Cannot create UDP socket"}; }

Error Error::ttl_out_of_range() { return Config{"TTL must be between 1 and 255"}; }

Error Error::payload_too_large(std::uint64_t size, std::uint64_t max, int family) {
  // The family lands right after "IPv", so it is the version number 4 or 6, not an address-family
  // constant.
  return Other{fmt::format("packet size {} is too large: at most {} data bytes fit in one IPv{} datagram", size, max,
                           family)};
}

Error Error::lookup_thread_failed(int os_code) {
  return Other{"Failed to start a thread for name look-ups: " + os_error_text(os_code)};
}

Error Error::output_failed(int os_code) { return Other{"Cannot write to standard output: " + os_error_text(os_code)}; }

Error Error::privileges_not_dropped(std::string_view what) {
  return Other{fmt::format("Cannot drop privileges: {}", what)};
}

Error Error::runtime_not_built(std::string_view what) {
  return Other{fmt::format("Failed building the Runtime: {}", what)};
}

Error Error::file_unreadable(std::string_view name, int os_code) {
  char buf[256];
  // Uses the bare system text, without the "(os error N)" that os_error_text appends.
  return Other{fmt::format("{}: {}", name, strerror_r(os_code, buf, sizeof buf))};
}

Error Error::metrics_endpoint_failed(std::string_view endpoint, std::string_view reason) {
  return Other{fmt::format("Cannot serve metrics on {}: {}", endpoint, reason)};
}

Error Error::metrics_file_failed(std::string_view path, int os_code) {
  return Other{fmt::format("Cannot write metrics to {}: {}", path, os_error_text(os_code))};
}

Error Error::target_list_line(std::string_view name, std::uint64_t line, std::string_view problem) {
  return Other{fmt::format("{}: line {}: {}", name, line, problem)};
}

Error Error::probe_failed() { return Other{"the probe failed"}; }

// run_blocking starts from this value, and it remains the result when a job throws something not
// derived from std::exception.
Error Error::internal_failure() { return Other{"internal failure"}; }

std::optional<int> Error::os_code() const {
  if (const auto* io = get<Io>()) return io->os_code;
  return std::nullopt;
}

std::string Error::display() const {
  return std::visit(
      overloaded{
          [](const Io& e) { return "I/O error: " + io_text(e); },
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

std::optional<std::string> Error::source() const {
  if (const auto* io = get<Io>()) return io_text(*io);
  return std::nullopt;
}

// Only Io has a cause, so its text appears twice: code 13 gives "Error: I/O error: Permission
// denied (os error 13)", then the same text without prefixes under "Caused by:". Other errors end
// after the first part, with no trailing newline added.
std::string Error::report() const {
  std::string out = "Error: " + display();
  if (auto cause = source()) {
    out += "\n\nCaused by:\n    ";
    out += *cause;
  }
  return out;
}

} // namespace trelvix::core
