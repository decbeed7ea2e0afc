// Owning file descriptor and small system-call helpers shared by the sockets.
#pragma once

#include <expected>
#include <utility>

#include "trelvix/core/error.hpp"

namespace trelvix::transport {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Sets an int-valued socket option; `Io` with errno on failure.
std::expected<void, core::Error> set_int_option(int fd, int level, int name, int value);
// `Io` from the current errno.
core::Error last_os_error();

} // namespace trelvix::transport
