// One whole write to a descriptor: output lines, the parser's text and log
// records all leave through it, each in as few write(2) calls as the kernel
// allows (one, on a pipe or a terminal, for what fits), so nothing else
// written to the same descriptor lands inside it.
#pragma once

#include <expected>
#include <string_view>

namespace trelvix::core {

// Writes all of `data` to `fd`, going on after a short write or an
// interruption; the errno of the write that failed.
std::expected<void, int> write_all(int fd, std::string_view data);

} // namespace trelvix::core
