#include "receive.hpp"

#include <cerrno>

#include <netinet/in.h>
#include <sys/uio.h>

namespace trelvix::transport {

std::size_t discard_queued(int fd, std::size_t cap) {
  std::size_t n = 0;
  char scratch[64];
  for (; n < cap; ++n) {
    if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT | MSG_TRUNC) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      break;
  }
  return n;
}

std::expected<ReceivedMessage, int> receive_message(int fd, std::span<std::uint8_t> buffer, int flags) {
  sockaddr_storage from{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[kControlSpace];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, flags | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno == EWOULDBLOCK ? EAGAIN : errno);
  return ReceivedMessage{static_cast<std::size_t>(n),
                         from_sockaddr(reinterpret_cast<const sockaddr*>(&from), msg.msg_namelen).value_or(SocketAddr{}),
                         parse_control(msg)};
}

} // namespace trelvix::transport
