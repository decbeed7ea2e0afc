#include "trelvix/core/error.hpp"

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>

#include <asio/error.hpp>
#include <gtest/gtest.h>

namespace trelvix::core {
namespace {

struct ErrorCase {
  const char* name;
  Error error;
  Error::Kind kind;
  const char* display;
  const char* debug;
};

class ErrorText : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorText, KindDisplayAndDebug) {
  const auto& c = GetParam();
  EXPECT_EQ(c.error.kind(), c.kind);
  EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(c.error.debug(), c.debug);
}

// Every variant, in declaration order, with the kind() it reports.
INSTANTIATE_TEST_SUITE_P(
    AllVariants, ErrorText,
    ::testing::Values(
        ErrorCase{"io_errno", Error::io(ENETUNREACH),
                  Error::Kind::Io, "I/O error: Network is unreachable (os error 101)",
                  "Io(Os { code: 101, message: \"Network is unreachable\" })"},
        ErrorCase{"io_kind", Error::io_message("failed to lookup address information"), Error::Kind::Io,
                  "I/O error: failed to lookup address information",
                  "Io(Custom { message: \"failed to lookup address information\" })"},
        ErrorCase{"invalid_address", Error::invalid_address(AddrParseKind::Ipv4), Error::Kind::InvalidAddress,
                  "Invalid address: invalid IPv4 address syntax", "InvalidAddress(AddrParseError(Ipv4))"},
        ErrorCase{"dns", Error::dns("example", "No IPv4 address found"), Error::Kind::DnsResolution,
                  "DNS resolution failed for example: No IPv4 address found",
                  "DnsResolution { hostname: \"example\", message: \"No IPv4 address found\" }"},
        ErrorCase{"socket_creation", Error::socket_creation("Address family not supported by protocol (os error 97)"),
                  Error::Kind::SocketCreation,
                  "Socket creation failed: Address family not supported by protocol (os error 97)",
                  "SocketCreation(\"Address family not supported by protocol (os error 97)\")"},
        ErrorCase{"permission_denied", Error::permission_denied("Cannot create raw socket. Need CAP_NET_RAW or root."),
                  Error::Kind::PermissionDenied,
                  "Permission denied: Cannot create raw socket. Need CAP_NET_RAW or root.",
                  "PermissionDenied(\"Cannot create raw socket. Need CAP_NET_RAW or root.\")"},
        ErrorCase{"invalid_packet", Error::invalid_packet("bad checksum"),
                  Error::Kind::InvalidPacket, "Invalid packet: bad checksum",
                  "InvalidPacket(\"bad checksum\")"},
        ErrorCase{"protocol", Error::protocol("Unknown ICMP type: 42"),
                  Error::Kind::Protocol, "Protocol error: Unknown ICMP type: 42",
                  "Protocol(\"Unknown ICMP type: 42\")"},
        ErrorCase{"config", Error::config("count must be positive"),
                  Error::Kind::Config, "Configuration error: count must be positive",
                  "Config(\"count must be positive\")"},
        ErrorCase{"other_bare", Error::other("x"), Error::Kind::Other, "x", "Other(\"x\")"},
        // The debug form quotes its payload: quote, backslash and controls escaped.
        ErrorCase{"other_escaped", Error::other("a\"b\\c\n\t\x1b\x7f"), Error::Kind::Other, "a\"b\\c\n\t\x1b\x7f",
                  "Other(\"a\\\"b\\\\c\\n\\t\\u{1b}\\u{7f}\")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorAddressTexts, AllSixParserTexts) {
  const std::pair<AddrParseKind, const char*> cases[] = {
      {AddrParseKind::Ip, "invalid IP address syntax"},
      {AddrParseKind::Ipv4, "invalid IPv4 address syntax"},
      {AddrParseKind::Ipv6, "invalid IPv6 address syntax"},
      {AddrParseKind::Socket, "invalid socket address syntax"},
      {AddrParseKind::SocketV4, "invalid IPv4 socket address syntax"},
      {AddrParseKind::SocketV6, "invalid IPv6 socket address syntax"},
  };
  for (const auto& [kind, text] : cases) {
    const Error e = Error::invalid_address(kind);
    EXPECT_EQ(e.display(), std::string("Invalid address: ") + text);
    EXPECT_EQ(e.source(), std::optional<std::string>(text));
  }
}

TEST(ErrorCause, OnlyWrappingVariantsHaveASource) {
  EXPECT_EQ(Error::io(ENETUNREACH).source(), "Network is unreachable (os error 101)");
  for (const Error& e : {Error::protocol("p"), Error::invalid_packet("i"), Error::other("o"),
                         Error::dns("h", "m"), Error::config("c")}) {
    EXPECT_EQ(e.source(), std::nullopt) << e.debug();
  }
}

TEST(ErrorReport, AppendsTheCauseChainIndented) {
  EXPECT_EQ(Error::io(ENETUNREACH).report(),
            "I/O error: Network is unreachable (os error 101)\n\nCaused by:\n    Network is unreachable (os error 101)");
  EXPECT_EQ(Error::invalid_address(AddrParseKind::Ip).report(),
            "Invalid address: invalid IP address syntax\n\nCaused by:\n    invalid IP address syntax");
  EXPECT_EQ(Error::permission_denied("Cannot create raw socket. Need CAP_NET_RAW or root.").report(),
            "Permission denied: Cannot create raw socket. Need CAP_NET_RAW or root.");
}

TEST(ErrorConversion, ErrorCodesBecomeIo) {
  // System and generic codes keep their number; others keep their message.
  const Error sys = std::error_code(ECONNREFUSED, std::system_category());
  EXPECT_EQ(sys.os_code(), ECONNREFUSED);
  EXPECT_EQ(sys.display(), "I/O error: Connection refused (os error 111)");

  const Error gen = std::make_error_code(std::errc::network_unreachable);
  EXPECT_EQ(gen.os_code(), ENETUNREACH);

  // Asio's own system category still carries the number (EMSGSIZE checks rely on it).
  const Error asio_sys = asio::error_code(EMSGSIZE, asio::error::get_system_category());
  EXPECT_EQ(asio_sys.os_code(), EMSGSIZE);
  EXPECT_EQ(asio_sys.display(), "I/O error: Message too long (os error 90)");

  const Error asio_eof = asio::error_code(asio::error::eof);
  EXPECT_EQ(asio_eof.kind(), Error::Kind::Io);
  EXPECT_EQ(asio_eof.os_code(), std::nullopt);
  EXPECT_EQ(asio_eof.display(), "I/O error: End of file");

  EXPECT_EQ(Error::other("o").os_code(), std::nullopt);
}

TEST(ErrorConversion, ReturnsThroughExpected) {
  const auto fail = []() -> std::expected<int, Error> {
    return std::unexpected(std::error_code(EACCES, std::system_category()));
  };
  const auto r = fail();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code(), EACCES);
}

} // namespace
} // namespace trelvix::core
