/*
 * Writes a whole buffer to a descriptor, resuming after short writes and interrupting signals;
 * another error ends it with its errno.
 */
#include "trelvix/core/write_all.hpp"

#include <cerrno>

#include <unistd.h>

namespace trelvix::core {

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

} // namespace trelvix::core
