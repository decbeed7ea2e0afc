// The one error type of codecs, transports and probes.
//
// A closed set of eight variants with fixed display texts. `Io` wraps a
// lower-level error that `source()` exposes so the top-level report can
// print a cause chain; the others carry plain text or a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

namespace trelvix::core {

class Error {
 public:
  // An operating-system error (with its number) or a described failure
  // without one, such as a resolver error.
  struct Io {
    std::optional<int> os_code;
    std::string message; // used when os_code is absent
  };
  struct DnsResolution { std::string hostname; std::string message; };
  struct SocketCreation { std::string text; };
  struct PermissionDenied { std::string text; };
  struct InvalidPacket { std::string text; };
  struct Protocol { std::string text; };
  struct Config { std::string text; };
  struct Other { std::string text; };

  using Payload = std::variant<Io, DnsResolution, SocketCreation, PermissionDenied,
                               InvalidPacket, Protocol, Config, Other>;

  enum class Kind : std::uint8_t {
    Io, DnsResolution, SocketCreation, PermissionDenied,
    InvalidPacket, Protocol, Config, Other,
  };

  // Any variant converts implicitly: `return Error::Config{text};` reads well.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Error> && std::is_constructible_v<Payload, T>)
  Error(T&& payload) : payload_(std::forward<T>(payload)) {} // NOLINT(google-explicit-constructor)

  // A failed system call's error code becomes `Io`: the one automatic
  // conversion, so transports can `return ec;`.
  Error(const std::error_code& ec) : Error(io(ec)) {} // NOLINT(google-explicit-constructor)

  static Error io(int os_code) { return Io{os_code, {}}; }
  static Error io(const std::error_code& ec);
  static Error io_message(std::string message) { return Io{std::nullopt, std::move(message)}; }
  static Error dns(std::string hostname, std::string message) {
    return DnsResolution{std::move(hostname), std::move(message)};
  }
  static Error socket_creation(std::string text) { return SocketCreation{std::move(text)}; }
  static Error permission_denied(std::string text) { return PermissionDenied{std::move(text)}; }
  static Error invalid_packet(std::string text) { return InvalidPacket{std::move(text)}; }
  static Error protocol(std::string text) { return Protocol{std::move(text)}; }
  static Error config(std::string text) { return Config{std::move(text)}; }
  static Error other(std::string text) { return Other{std::move(text)}; }

  // Failures whose wording is fixed here rather than where they happen.
  // Opening a socket without CAP_NET_RAW: the ICMP socket (ping, clockdiff),
  // the ARP packet socket, tracepath's raw ICMP reader, arping's raw
  // ICMPv6 socket.
  static Error raw_socket_permission();
  static Error neighbour_socket_permission();
  static Error packet_socket_permission();
  static Error icmp_error_socket_permission();
  // tracepath's UDP probe socket refused.
  static Error udp_socket_permission();
  // A TTL (hop limit) of 0.
  static Error ttl_out_of_range();
  // An echo payload of `size` bytes above the `max` one IPv`family`
  // datagram carries.
  static Error payload_too_large(std::uint64_t size, std::uint64_t max, int family);
  // No thread could be started for name look-ups.
  static Error lookup_thread_failed(int os_code);
  // Standard output refused a write with `os_code`.
  static Error output_failed(int os_code);
  // A step of the privilege drop failed; `what` says which.
  static Error privileges_not_dropped(std::string_view what);
  // The runtime could not be built, so nothing ran.
  static Error runtime_not_built(std::string_view what);
  // A file the run reads (ping's target list; `name` "standard input" for
  // -) that could not be opened or read: "{name}: {reason}".
  static Error file_unreadable(std::string_view name, int os_code);
  // A line of a target list that is no target: "{name}: line {line}: {problem}".
  static Error target_list_line(std::string_view name, std::uint64_t line, std::string_view problem);
  // The metrics endpoint could not be served: "Cannot serve metrics on
  // {endpoint}: {reason}".
  static Error metrics_endpoint_failed(std::string_view endpoint, std::string_view reason);
  // The metrics file could not be written: "Cannot write metrics to
  // {path}: {reason}".
  static Error metrics_file_failed(std::string_view path, int os_code);
  // An exception of no known type, out of the probe's task or elsewhere.
  static Error probe_failed();
  static Error internal_failure();

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  template <class T> const T* get() const { return std::get_if<T>(&payload_); }

  // The system error number of an `Io` error, if it carries one.
  std::optional<int> os_code() const;

  std::string display() const;
  // The wrapped error's own text (`Io`), else nothing.
  std::optional<std::string> source() const;
  // The top-level report of a failed command: "Error: {display}" plus the
  // "Caused by:" chain, without a final newline.
  std::string report() const;

 private:
  Payload payload_;
};

// "{strerror} (os error {code})", the text of a system error number.
std::string os_error_text(int code);

} // namespace trelvix::core
