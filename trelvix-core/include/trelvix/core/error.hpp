// The one error type of codecs, transports and probes.
//
// A closed set of nine variants with fixed display texts. `Io` and
// `InvalidAddress` wrap a lower-level error that `source()` exposes so the
// driver can print a cause chain; the others carry plain text or a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

namespace trelvix::core {

// The fixed texts of the address parser.
enum class AddrParseKind : std::uint8_t { Ip, Ipv4, Ipv6, Socket, SocketV4, SocketV6 };
std::string_view addr_parse_text(AddrParseKind kind);

class Error {
 public:
  // An operating-system error (with its number) or a described failure
  // without one, such as a resolver error.
  struct Io {
    std::optional<int> os_code;
    std::string message; // used when os_code is absent
  };
  struct InvalidAddress { AddrParseKind kind; };
  struct DnsResolution { std::string hostname; std::string message; };
  struct SocketCreation { std::string text; };
  struct PermissionDenied { std::string text; };
  struct InvalidPacket { std::string text; };
  struct Protocol { std::string text; };
  struct Config { std::string text; };
  struct Other { std::string text; };

  using Payload = std::variant<Io, InvalidAddress, DnsResolution, SocketCreation, PermissionDenied,
                               InvalidPacket, Protocol, Config, Other>;

  enum class Kind : std::uint8_t {
    Io, InvalidAddress, DnsResolution, SocketCreation, PermissionDenied,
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
  static Error invalid_address(AddrParseKind kind) { return InvalidAddress{kind}; }
  static Error dns(std::string hostname, std::string message) {
    return DnsResolution{std::move(hostname), std::move(message)};
  }
  static Error socket_creation(std::string text) { return SocketCreation{std::move(text)}; }
  static Error permission_denied(std::string text) { return PermissionDenied{std::move(text)}; }
  static Error invalid_packet(std::string text) { return InvalidPacket{std::move(text)}; }
  static Error protocol(std::string text) { return Protocol{std::move(text)}; }
  static Error config(std::string text) { return Config{std::move(text)}; }
  static Error other(std::string text) { return Other{std::move(text)}; }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <class T> const T* get() const { return std::get_if<T>(&payload_); }

  // The system error number of an `Io` error, if it carries one.
  std::optional<int> os_code() const;

  std::string display() const;
  std::string debug() const;
  // The wrapped error's own text (`Io`, `InvalidAddress`), else nothing.
  std::optional<std::string> source() const;
  // Display text plus the "Caused by:" chain, as the driver reports it.
  std::string report() const;

 private:
  Payload payload_;
};

// "{strerror} (os error {code})", the text of a system error number.
std::string os_error_text(int code);

} // namespace trelvix::core
