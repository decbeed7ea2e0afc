/*
 * Pins down the texts and codes that errors show to users and callers. A table checks the kind and
 * display text of each way to build an error; the other tests cover the cause, the full report,
 * and the conversion from standard and Asio error codes. Expected texts hold the system's own
 * messages and Linux errno numbers, such as 101 for ENETUNREACH, so they hold only where the C
 * library words them the same way.
 */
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
  // Becomes the test's name suffix, so it must be unique in the table and use only letters, digits
  // and underscores.
  const char* name;
  Error error;
  Error::Kind kind;
  const char* display;
};

class ErrorText : public ::testing::TestWithParam<ErrorCase> {};

// Kind and text are checked apart because several errors share a kind: the three socket permission
// errors are all PermissionDenied and differ only in wording.
TEST_P(ErrorText, KindAndDisplay) {
  const auto& c = GetParam();
  EXPECT_EQ(c.error.kind(), c.kind);
  EXPECT_EQ(c.error.display(), c.display);
}

// Every variant, in declaration order, with the kind() it reports.
INSTANTIATE_TEST_SUITE_P(
    AllVariants, ErrorText,
    ::testing::Values(
        ErrorCase{"io_errno", Error::io(ENETUNREACH), Error::Kind::Io,
                  "I/O error: Network is unreachable (os error 101)"},
        ErrorCase{"io_kind", Error::io_message("failed to lookup address information"), Error::Kind::Io,
                  "I/O error: failed to lookup address information"},
        ErrorCase{"dns", Error::dns("example", "No IPv4 address found"), Error::Kind::DnsResolution,
                  "DNS resolution failed for example: No IPv4 address found"},
        ErrorCase{"socket_creation", Error::socket_creation("Address family not supported by protocol (os error 97)"),
                  Error::Kind::SocketCreation,
                  "Socket creation failed: Address family not supported by protocol (os error 97)"},
        ErrorCase{"permission_denied", Error::permission_denied("Cannot create UDP socket"),
                  Error::Kind::PermissionDenied, "Permission denied: Cannot create UDP socket"},
        ErrorCase{"invalid_packet", Error::invalid_packet("bad checksum"), Error::Kind::InvalidPacket,
                  "Invalid packet: bad checksum"},
        ErrorCase{"protocol", Error::protocol("Unknown ICMP type: 42"), Error::Kind::Protocol,
                  "Protocol error: Unknown ICMP type: 42"},
        ErrorCase{"config", Error::config("count must be positive"), Error::Kind::Config,
                  "Configuration error: count must be positive"},
        ErrorCase{"other", Error::other("x"), Error::Kind::Other, "x"},
        // The fixed wordings, as a user reads them.
        ErrorCase{"raw_socket_permission", Error::raw_socket_permission(), Error::Kind::PermissionDenied,
                  "Permission denied: Cannot create raw socket. Need CAP_NET_RAW or root."},
        ErrorCase{"packet_socket_permission", Error::packet_socket_permission(), Error::Kind::PermissionDenied,
                  "Permission denied: Cannot create packet socket. Need CAP_NET_RAW or root."},
        ErrorCase{"icmp_error_socket_permission", Error::icmp_error_socket_permission(),
                  Error::Kind::PermissionDenied,
                  "Permission denied: Cannot create raw ICMP socket. Need CAP_NET_RAW or root."},
        ErrorCase{"output_failed", Error::output_failed(ENOSPC), Error::Kind::Other,
                  "Cannot write to standard output: No space left on device (os error 28)"},
        ErrorCase{"privileges_not_dropped", Error::privileges_not_dropped("capabilities remain"),
                  Error::Kind::Other, "Cannot drop privileges: capabilities remain"},
        ErrorCase{"runtime_not_built", Error::runtime_not_built("Too many open files"), Error::Kind::Other,
                  "Failed building the Runtime: Too many open files"},
        ErrorCase{"probe_failed", Error::probe_failed(), Error::Kind::Other, "the probe failed"},
        ErrorCase{"internal_failure", Error::internal_failure(), Error::Kind::Other, "internal failure"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorCause, OnlyWrappingVariantsHaveASource) {
  // The cause is the system's text alone, without the "I/O error: " prefix that display() puts
  // before it.
  EXPECT_EQ(Error::io(ENETUNREACH).source(), "Network is unreachable (os error 101)");
  for (const Error& e : {Error::protocol("p"), Error::invalid_packet("i"), Error::other("o"),
                         Error::dns("h", "m"), Error::config("c")}) {
    // The display text in the message tells which error of the loop failed.
    EXPECT_EQ(e.source(), std::nullopt) << e.display();
  }
}

// The last words of a failed command: the prefix, then the cause chain.
TEST(ErrorReport, PrefixesAndAppendsTheCauseChainIndented) {
  // The system text appears twice on purpose: once inside the display line, and once as the cause,
  // after a blank line and indented by four spaces.
  EXPECT_EQ(Error::io(ENETUNREACH).report(),
            "Error: I/O error: Network is unreachable (os error 101)\n\nCaused by:\n    Network is unreachable (os "
            "error 101)");
  // With no cause, the report ends after the display text, with no "Caused by" block and no
  // trailing newline.
  EXPECT_EQ(Error::raw_socket_permission().report(),
            "Error: Permission denied: Cannot create raw socket. Need CAP_NET_RAW or root.");
  // This kind adds no prefix of its own, so only "Error: " stands before the message.
  EXPECT_EQ(Error::other("scripted failure").report(), "Error: scripted failure");
}

// Each code is assigned with =, which compiles only while the conversion to Error stays implicit.
TEST(ErrorConversion, ErrorCodesBecomeIo) {
  // System and generic codes keep their number; others keep their message.
  const Error sys = std::error_code(ECONNREFUSED, std::system_category());
  EXPECT_EQ(sys.os_code(), ECONNREFUSED);
  EXPECT_EQ(sys.display(), "I/O error: Connection refused (os error 111)");

  // A generic code's value is an errno number too, so it can be kept as the OS code.
  const Error gen = std::make_error_code(std::errc::network_unreachable);
  EXPECT_EQ(gen.os_code(), ENETUNREACH);

  // Asio's own system category still carries the number (EMSGSIZE checks rely on it).
  const Error asio_sys = asio::error_code(EMSGSIZE, asio::error::get_system_category());
  EXPECT_EQ(asio_sys.os_code(), EMSGSIZE);
  EXPECT_EQ(asio_sys.display(), "I/O error: Message too long (os error 90)");

  // End of file belongs to one of Asio's own categories, whose numbers are not errno values.
  // Keeping the number would make os_code() name an unrelated system error, so only the message
  // survives.
  const Error asio_eof = asio::error_code(asio::error::eof);
  EXPECT_EQ(asio_eof.kind(), Error::Kind::Io);
  EXPECT_EQ(asio_eof.os_code(), std::nullopt);
  EXPECT_EQ(asio_eof.display(), "I/O error: End of file");

  // Callers must be ready for an empty os_code(), since errors that did not come from the system
  // have no number.
  EXPECT_EQ(Error::other("o").os_code(), std::nullopt);
}

// Covers the usual way to pass on a failure: a function returning expected<int, Error> hands back
// a bare error code. This too needs the implicit conversion, and the number must survive it.
TEST(ErrorConversion, ReturnsThroughExpected) {
  const auto fail = []() -> std::expected<int, Error> {
    return std::unexpected(std::error_code(EACCES, std::system_category()));
  };
  const auto r = fail();
  // An assertion that stops the test, because error() may not be read on a result that holds a
  // value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code(), EACCES);
}

} // namespace
} // namespace trelvix::core
