/*
 * Closes owned descriptors and turns failed system calls into errors.
 */
#include "fd.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace trelvix::transport {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Call it straight after the failure, since a later call may overwrite errno.
core::Error last_os_error() { return core::Error::io(errno); }

std::expected<void, core::Error> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) < 0) return std::unexpected(last_os_error());
  return {};
}

} // namespace trelvix::transport
