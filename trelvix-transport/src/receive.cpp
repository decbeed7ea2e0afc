/*
 * Takes datagrams off a socket without waiting, one by recvmsg or a batch by recvmmsg, and gives
 * each its length, sender and parsed control data. ReadAhead refills its arrays only after the
 * previous batch has been handed out, which keeps arrival order. Both receive paths retry EINTR
 * and turn EWOULDBLOCK into EAGAIN, so callers test one errno for an empty queue.
 */
#include "receive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/uio.h>

namespace trelvix::transport {

std::size_t discard_queued(int fd, std::size_t cap) {
  std::size_t n = 0;
  char scratch[64];
  for (; n < cap; ++n) {
    // A failure other than an empty queue counts as a read too, so a repeating error still ends at
    // `cap`.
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

void ReadAhead::make_room(std::size_t slot) {
  slot_ = slot;
  // A 1500-byte slot gives 65536 / 1500 = 43, clamped to 32; a 4096-byte slot gives 16; a slot
  // above kBytes gives 0, raised to 1.
  const std::size_t count = std::clamp<std::size_t>(kBytes / std::max<std::size_t>(slot_, 1), 1, kMost);
  bytes_.assign(count * slot_, 0);
  control_.assign(count * kControlSpace, 0);
  from_.assign(count, sockaddr_storage{});
  iovs_.resize(count);
  messages_.assign(count, mmsghdr{});
  got_.reserve(count);
  // The headers hold raw pointers into the arrays, so these are sized first and any later resize
  // must rebuild the headers.
  for (std::size_t i = 0; i < count; ++i) {
    iovs_[i] = {bytes_.data() + i * slot_, slot_};
    msghdr& m = messages_[i].msg_hdr;
    m.msg_name = &from_[i];
    m.msg_iov = &iovs_[i];
    m.msg_iovlen = 1;
    m.msg_control = control_.data() + i * kControlSpace;
  }
}

std::expected<ReceivedMessage, int> ReadAhead::next(int fd, std::span<std::uint8_t> buffer, int flags) {
  if (!holds()) {
    if (buffer.size() != slot_ || messages_.empty()) make_room(buffer.size());
    // What the last call wrote back into the headers.
    for (mmsghdr& m : messages_) {
      m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      m.msg_hdr.msg_controllen = kControlSpace;
      m.msg_hdr.msg_flags = 0;
    }
    int n;
    do {
      n = ::recvmmsg(fd, messages_.data(), static_cast<unsigned>(messages_.size()), flags | MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(errno == EWOULDBLOCK ? EAGAIN : errno);
    got_.clear();
    next_ = 0;
    for (int i = 0; i < n; ++i) {
      msghdr& m = messages_[i].msg_hdr;
      // With MSG_TRUNC in `flags`, msg_len may exceed the bytes stored in the slot.
      got_.push_back({std::min<std::size_t>(messages_[i].msg_len, slot_),
                      from_sockaddr(reinterpret_cast<const sockaddr*>(&from_[i]), m.msg_namelen).value_or(SocketAddr{}),
                      parse_control(m)});
    }
    if (got_.empty()) return std::unexpected(EAGAIN);
  }
  const std::size_t i = next_++;
  ReceivedMessage& out = got_[i];
  // The batch may have been read for a larger buffer than this one.
  out.len = std::min(out.len, buffer.size());
  std::memcpy(buffer.data(), bytes_.data() + i * slot_, out.len);
  return std::move(out);
}

} // namespace trelvix::transport
