// Big-endian loads and stores on byte buffers; callers check lengths first.
#pragma once

#include <cstdint>
#include <span>

namespace trelvix::core {

// Bytes 0x08, 0x06 give 0x0806; `at + 1` must lie inside the span, as its indexing is not required
// to check bounds.
inline std::uint16_t load_be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t load_be32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before shifting: left as a promoted int, 0x80 or more shifted by 24 would
  // reach the sign bit.
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}
inline std::uint64_t load_be64(std::span<const std::uint8_t> b, std::size_t at) {
  // The first word is widened first, since shifting a 32-bit value by 32 is undefined.
  return (std::uint64_t{load_be32(b, at)} << 32) | load_be32(b, at + 4);
}
inline void store_be16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  // The casts keep the low eight bits, so 0x0806 is stored as 0x08, 0x06.
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void store_be32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}
inline void store_be64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
  // High word first keeps all eight bytes big-endian, mirroring load_be64.
  store_be32(b, at, static_cast<std::uint32_t>(v >> 32));
  store_be32(b, at + 4, static_cast<std::uint32_t>(v));
}

} // namespace trelvix::core
