// Typed values read off the front of a fuzzer's input.
//
// Every target starts its input with a small context block (how the run
// would have been set up: identifiers, addresses, lengths), then the bytes
// under test, so a seed is "context, then a packet exactly as the socket
// delivered it" (see README.md). Numbers are big-endian; an address is a
// kind byte (low bit clear: IPv4, 4 bytes; set: IPv6, 16 bytes, with the
// high nibble as scope id) and its bytes. Reading past the end yields zeros, so every input is usable.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "trelvix/core/types/events.hpp"

namespace trelvix::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  std::size_t remaining() const { return rest_.size(); }
  bool empty() const { return rest_.empty(); }

  std::uint8_t u8() { return static_cast<std::uint8_t>(be(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(be(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(be(4)); }
  std::uint64_t u64() { return be(8); }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  bool flag() { return (u8() & 1) != 0; }

  // Up to `n` bytes (fewer at the end).
  std::span<const std::uint8_t> bytes(std::size_t n) {
    const auto taken = rest_.first(std::min(n, rest_.size()));
    rest_ = rest_.subspan(taken.size());
    return taken;
  }
  std::span<const std::uint8_t> rest() { return bytes(rest_.size()); }

  // A length byte, then that many bytes taken as they are (any encoding).
  std::string string() {
    const auto b = bytes(u8());
    return std::string(b.begin(), b.end());
  }

  core::IpAddr ip() {
    const std::uint8_t kind = u8();
    if ((kind & 1) == 0) {
      std::array<std::uint8_t, 4> a{};
      const auto b = bytes(a.size());
      std::copy(b.begin(), b.end(), a.begin());
      return asio::ip::address_v4(a);
    }
    std::array<std::uint8_t, 16> a{};
    const auto b = bytes(a.size());
    std::copy(b.begin(), b.end(), a.begin());
    return asio::ip::address_v6(a, kind >> 4);
  }

  // An ICMP error as a socket's error queue gives it (a
  // transport::QueuedIcmpError; a template, so that targets built without
  // the transport package need not see it): type u8, code u8, info u32,
  // the sender's address (none when unspecified).
  template <class QueuedIcmpError> QueuedIcmpError queued_error() {
    QueuedIcmpError e;
    e.type = u8();
    e.code = u8();
    e.info = u32();
    e.offender = ip();
    if (e.offender->is_unspecified()) e.offender.reset();
    return e;
  }

  template <class T, class Read> std::optional<T> maybe(Read read) {
    if (!flag()) return std::nullopt;
    return read(*this);
  }

 private:
  std::uint64_t be(std::size_t n) {
    std::uint64_t v = 0;
    for (auto b : bytes(n)) v = (v << 8) | b;
    return v;
  }

  std::span<const std::uint8_t> rest_;
};

// TRELVIX_FUZZ_PRINT=1 makes a target tell what an input came to, to look
// at seeds: `TRELVIX_FUZZ_PRINT=1 build/fuzz/fuzz/fuzz_NAME corpus/NAME/*`.
inline bool print_enabled() {
  static const bool on = std::getenv("TRELVIX_FUZZ_PRINT") != nullptr;
  return on;
}

// An invariant the target checks: a violation aborts, which libFuzzer
// records as a crash with the input that caused it.
#define FUZZ_CHECK(cond)                                                                          \
  do {                                                                                            \
    if (!(cond)) {                                                                                \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond);           \
      std::abort();                                                                               \
    }                                                                                             \
  } while (0)

} // namespace trelvix::fuzz
