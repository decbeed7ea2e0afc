#include "trelvix/transport/raw_socket.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "control.hpp"
#include "fd.hpp"
#include "readiness.hpp"
#include "receive.hpp"

// The control message that gives a send's transmit stamp its key (Linux
// 6.13); older headers lack it. Its value is the generic one, which every
// architecture but alpha, mips, parisc and sparc uses; elsewhere batches go
// one datagram at a time.
#if !defined(SCM_TS_OPT_ID) && (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
                                defined(__arm__) || defined(__riscv) || defined(__powerpc__) || defined(__s390__))
#define SCM_TS_OPT_ID 81
#endif

namespace trelvix::transport {

namespace {

#ifdef SCM_TS_OPT_ID
constexpr bool kKeyedSends = true;
#else
constexpr bool kKeyedSends = false;
#define SCM_TS_OPT_ID 0
#endif

// Datagrams per sendmmsg.
constexpr std::size_t kMostPerSend = 64;
// Room for one error-queue message read with stamps: a stamp has no
// payload, an ICMP error keeps what the caller of a receive needs of the
// request it quotes (its header, the start of its payload).
constexpr std::size_t kErrorQueueSlot = 128;

RecvResult result_of(const ReceivedMessage& got) {
  RecvResult r;
  r.len = got.len;
  r.from = got.from;
  r.ttl = got.control.ttl;
  r.stamp = got.control.stamp;
  r.icmp_error = got.control.icmp_error;
  return r;
}

std::expected<UniqueFd, core::Error> open_socket(const core::IpFamily& family, bool allow_datagram) {
  constexpr int flags = SOCK_NONBLOCK | SOCK_CLOEXEC;
  if (allow_datagram) {
    int fd = ::socket(family.domain, SOCK_DGRAM | flags, family.socket_protocol);
    if (fd >= 0) return UniqueFd(fd);
  }
  int fd = ::socket(family.domain, SOCK_RAW | flags, family.socket_protocol);
  if (fd >= 0) return UniqueFd(fd);
  const int err = errno;
  if (err == EPERM || err == EACCES) return std::unexpected(core::Error::raw_socket_permission());
  return std::unexpected(core::Error::socket_creation(core::os_error_text(err)));
}

// One non-blocking recvmsg with its control data, and whether it was a
// transmit stamp; the errno on failure (EAGAIN when nothing waits).
std::expected<std::pair<RecvResult, bool>, int> read_message(int fd, std::span<std::uint8_t> buffer, int flags) {
  auto got = receive_message(fd, buffer, flags);
  if (!got) return std::unexpected(got.error());
  return std::pair{result_of(*got), got->control.transmit_stamp};
}

} // namespace

std::expected<RawSocketTransport, core::Error> RawSocketTransport::new_icmp_raw(const asio::any_io_executor& ex) {
  return create(ex, core::kIpv4, false);
}

std::expected<RawSocketTransport, core::Error> RawSocketTransport::create(const asio::any_io_executor& ex,
                                                                          const core::IpFamily& family,
                                                                          bool allow_datagram) {
  auto fd = open_socket(family, allow_datagram);
  if (!fd) return std::unexpected(fd.error());

  int type = 0;
  socklen_t type_len = sizeof type;
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_TYPE, &type, &type_len) < 0) return std::unexpected(last_os_error());
  const bool datagram = type == SOCK_DGRAM;

  auto ttl_option = set_int_option(fd->get(), family.option_level, family.receive_hop_limit, 1);
  if (!ttl_option) return std::unexpected(ttl_option.error());
  // The datagram kind hears of ICMP errors about its requests only here.
  if (datagram) {
    auto recverr = set_int_option(fd->get(), family.option_level, family.receive_errors, 1);
    if (!recverr) return std::unexpected(recverr.error());
  }

  // Kernel stamps when the kernel gives them; the probes fall back to the
  // user-space clock otherwise.
  const Stamping stamping = enable_timestamps(fd->get());

  auto socket = register_socket(ex, std::move(*fd));
  if (!socket) return std::unexpected(std::move(socket.error()));
  RawSocketTransport transport(std::move(*socket), datagram, family);
  transport.stamps_->enabled = stamping != Stamping::None;
  transport.stamps_->keyed = stamping == Stamping::Keyed && kKeyedSends;
  return transport;
}

RawSocketTransport::RawSocketTransport(std::shared_ptr<asio::posix::stream_descriptor> socket, bool is_datagram,
                                       const core::IpFamily& family)
    : socket_(std::move(socket)),
      inbox_(std::make_shared<ReadAhead>()),
      error_queue_(std::make_shared<ReadAhead>()),
      is_datagram_(is_datagram),
      family_(&family) {}

int RawSocketTransport::native_handle() const { return socket_->native_handle(); }

std::expected<void, core::Error> RawSocketTransport::set_ttl(std::uint8_t ttl) {
  if (ttl == 0) return std::unexpected(core::Error::ttl_out_of_range());
  return set_int_option(native_handle(), family_->option_level, family_->hop_limit_option, ttl);
}

void RawSocketTransport::set_receive_buffer(int bytes) {
  // Beyond the system's limit only with CAP_NET_ADMIN; without it the
  // kernel caps the plain option at that limit, which is still the best
  // there is.
  if (::setsockopt(native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
  (void)::setsockopt(native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void RawSocketTransport::take_error_queue(std::span<std::uint8_t> buffer, std::optional<RecvResult>* icmp_error,
                                          bool until_empty) {
  // Without ICMP errors to look for, the read stops at the last stamp
  // owed: no read that is known to find nothing.
  while (icmp_error || until_empty || stamps_->pending > 0) {
    auto queued = read_message(native_handle(), buffer, MSG_ERRQUEUE);
    if (!queued) return;
    auto& [message, transmit] = *queued;
    if (transmit) {
      if (stamps_->pending > 0) --stamps_->pending;
      stamps_->last_send = message.stamp;
    } else if (message.icmp_error && icmp_error) {
      *icmp_error = std::move(message);
      return;
    } else if (message.icmp_error) {
      hold_error(message, buffer.first(std::min(message.len, buffer.size())));
    }
  }
}

void RawSocketTransport::hold_error(const RecvResult& message, std::span<const std::uint8_t> bytes) {
  // Read on the way to a stamp: kept for the next receive, which would
  // otherwise never see it (a run with many requests in flight). The raw
  // kind hears errors as datagrams; its error queue holds stamps only.
  if (!is_datagram_ || stamps_->held.size() >= Stamps::kMostHeld) return;
  stamps_->held.push_back({*message.icmp_error, message.from, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

void RawSocketTransport::take_keyed_stamps(std::uint32_t first_key, std::size_t count, std::span<SendReport> reports) {
  ReadAhead& queue = *error_queue_;
  std::array<std::uint8_t, kErrorQueueSlot> buffer{};
  std::size_t found = 0;
  // Until this batch's stamps are in, or the queue is empty; whatever was
  // read ahead is seen to the end, errors included.
  while (found < count || queue.holds()) {
    auto got = queue.next(native_handle(), buffer, MSG_ERRQUEUE);
    if (!got) return;
    if (got->control.transmit_stamp) {
      if (stamps_->pending > 0) --stamps_->pending;
      const std::uint32_t i = got->control.stamp_key - first_key;
      if (i < count && got->control.stamp && !reports[i].stamp) {
        reports[i].stamp = got->control.stamp;
        ++found;
      }
    } else if (got->control.icmp_error) {
      hold_error(result_of(*got), std::span(buffer).first(got->len));
    }
  }
}

std::size_t RawSocketTransport::try_send_batch(std::span<const Outgoing> batch, std::span<SendReport> reports) {
  const bool keyed = stamps_->enabled && stamps_->keyed;
  // Unkeyed stamps come back in the order the datagrams left, which a
  // queueing discipline may change: one datagram at a time then, each
  // stamp read as it is sent.
  if (stamps_->enabled && !keyed) return Transport::try_send_batch(batch, reports);
  const std::size_t n = std::min(batch.size(), kMostPerSend);
  struct KeyControl {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint32_t))];
  };
  // Only the first n entries are set up and used.
  std::array<mmsghdr, kMostPerSend> messages;
  std::array<iovec, kMostPerSend> iovs;
  std::array<sockaddr_storage, kMostPerSend> to;
  std::array<KeyControl, kMostPerSend> controls;
  const std::uint32_t first_key = stamps_->next_key;
  for (std::size_t i = 0; i < n; ++i) {
    iovs[i] = {const_cast<std::uint8_t*>(batch[i].bytes.data()), batch[i].bytes.size()};
    messages[i] = mmsghdr{};
    msghdr& m = messages[i].msg_hdr;
    m.msg_name = &to[i];
    m.msg_namelen = to_sockaddr(batch[i].to, to[i]);
    m.msg_iov = &iovs[i];
    m.msg_iovlen = 1;
    if (keyed) {
      m.msg_control = controls[i].bytes;
      m.msg_controllen = sizeof controls[i].bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_TS_OPT_ID;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint32_t));
      const std::uint32_t key = first_key + static_cast<std::uint32_t>(i);
      std::memcpy(CMSG_DATA(c), &key, sizeof key);
    }
  }
  int sent;
  do {
    sent = ::sendmmsg(native_handle(), messages.data(), static_cast<unsigned>(n), 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return 0;
    if (keyed && err == EINVAL && !stamps_->keys_confirmed) {
      // A kernel that keys no single send: one at a time from now on.
      stamps_->keyed = false;
      return Transport::try_send_batch(batch, reports);
    }
    // The first datagram's own failure; the next call goes on after it.
    reports[0] = {core::Error::io(err), std::nullopt};
    return 1;
  }
  const auto count = static_cast<std::size_t>(sent);
  for (std::size_t i = 0; i < count; ++i) reports[i] = {};
  if (keyed && count > 0) {
    stamps_->keys_confirmed = true;
    stamps_->next_key = first_key + static_cast<std::uint32_t>(count);
    stamps_->pending += sent;
    take_keyed_stamps(first_key, count, reports);
  }
  return count;
}

std::expected<void, core::Error> RawSocketTransport::accept_only(std::initializer_list<std::uint8_t> types) {
  if (is_datagram_) return {}; // the kernel delivers only this socket's own traffic
  // Each family's kernel has its own filter: ICMPv6's any type, ICMP's a
  // mask of the first 32.
  if (family_->socket_protocol == IPPROTO_ICMPV6) {
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (auto t : types) ICMP6_FILTER_SETPASS(t, &filter);
    if (::setsockopt(native_handle(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) < 0)
      return std::unexpected(last_os_error());
    return {};
  }
  icmp_filter filter{};
  filter.data = ~0U; // a set bit blocks that type
  for (auto t : types) {
    if (t < 32) filter.data &= ~(1U << t);
  }
  if (::setsockopt(native_handle(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter) < 0)
    return std::unexpected(last_os_error());
  return {};
}

std::expected<std::optional<std::size_t>, core::Error> RawSocketTransport::try_send(std::span<const std::uint8_t> message,
                                                                                    SocketAddr destination) {
  // A stamp still queued belongs to an earlier datagram: read it away, so
  // that the next one found is this datagram's.
  if (stamps_->pending > 0) {
    std::array<std::uint8_t, 64> scratch{};
    take_error_queue(scratch, nullptr);
    stamps_->pending = 0;
  }
  stamps_->last_send.reset();
  sockaddr_storage to{};
  const socklen_t to_len = to_sockaddr(destination, to);
  auto sent = try_send_to(native_handle(), message, reinterpret_cast<const sockaddr*>(&to), to_len);
  if (sent && *sent && stamps_->enabled) ++stamps_->pending;
  return sent;
}

std::expected<std::optional<RecvResult>, core::Error> RawSocketTransport::try_recv(std::span<std::uint8_t> buffer) {
  auto got = inbox_->next(native_handle(), buffer, 0);
  if (got) return std::optional<RecvResult>(result_of(*got));
  // With IP_RECVERR a pending ICMP error also fails the plain read (the
  // socket's error, e.g. EHOSTUNREACH); its details wait in the error
  // queue, together with our transmit stamps.
  if (got.error() != EAGAIN && !is_datagram_) return std::unexpected(core::Error::io(got.error()));
  if (!stamps_->held.empty()) {
    const HeldError& held = stamps_->held.front();
    RecvResult out;
    out.len = std::min(held.bytes.size(), buffer.size());
    std::copy_n(held.bytes.begin(), out.len, buffer.begin());
    out.from = held.from;
    out.icmp_error = held.error;
    stamps_->held.pop_front();
    return std::optional<RecvResult>(std::move(out));
  }
  if (is_datagram_ || stamps_->pending > 0 || stamps_->look_at_errors) {
    std::optional<RecvResult> error;
    take_error_queue(buffer, is_datagram_ ? &error : nullptr, std::exchange(stamps_->look_at_errors, false));
    if (error) return error;
  }
  return std::optional<RecvResult>();
}

std::optional<std::chrono::system_clock::time_point> RawSocketTransport::send_stamp() {
  if (!stamps_->last_send && stamps_->pending > 0) {
    std::array<std::uint8_t, 64> scratch{};
    take_error_queue(scratch, nullptr);
  }
  return stamps_->last_send;
}

asio::awaitable<std::expected<void, core::Error>> RawSocketTransport::wait_writable() {
  auto socket = socket_; // keeps the descriptor open across the wait
  co_return co_await transport::wait_writable(*socket);
}

asio::awaitable<std::expected<Wake, core::Error>> RawSocketTransport::wait_readable(Clock::time_point deadline,
                                                                                    core::RunningFlag* stop) {
  if (inbox_->holds()) co_return Wake::Ready;
  auto socket = socket_;
  auto wake = co_await transport::wait_readable(*socket, deadline, stop);
  if (wake && *wake == Wake::Ready) stamps_->look_at_errors = true;
  co_return wake;
}

} // namespace trelvix::transport
