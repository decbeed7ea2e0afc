/*
 * Turns the control messages of one recvmsg into a ControlData, and switches on the socket option
 * that makes the kernel attach time stamps. The parser walks the messages once and fills a field
 * for each kind it knows; messages that are unknown or too short leave their fields at the
 * defaults. A transmit stamp arrives as two messages, the time and the extended error that marks
 * it, so either may come first.
 */
#include "control.hpp"

#include <algorithm>
#include <cstring>

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>

namespace trelvix::transport {

namespace {

std::chrono::system_clock::time_point to_time_point(const timespec& ts) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// The sockaddr that follows the extended error, when the kernel put one.
std::optional<core::IpAddr> offender_of(const cmsghdr* c, std::size_t record) {
  // cmsg_len counts the header too. The caller has checked that the record fits; otherwise this
  // unsigned subtraction would wrap.
  const std::size_t room = c->cmsg_len - CMSG_LEN(record);
  sockaddr_storage ss{};
  const std::size_t len = std::min(room, sizeof ss);
  std::memcpy(&ss, CMSG_DATA(c) + record, len);
  const auto addr = from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), static_cast<socklen_t>(len));
  // A family of AF_UNSPEC, meaning no known offender, gives nothing here.
  if (!addr) return std::nullopt;
  return addr->ip;
}

} // namespace

ControlData parse_control(msghdr& msg) {
  ControlData out;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
        (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
      // CMSG_LEN adds the header to the payload size, so a message too short for its value is
      // skipped before the copy.
      if (c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
      int value = 0;
      std::memcpy(&value, CMSG_DATA(c), sizeof value);
      out.ttl = static_cast<std::uint8_t>(value);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      if (c->cmsg_len < CMSG_LEN(sizeof(in6_pktinfo))) continue;
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out.ifindex = static_cast<int>(info.ipi6_ifindex);
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPING) {
      if (c->cmsg_len < CMSG_LEN(sizeof(scm_timestamping))) continue;
      scm_timestamping ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      // ts[0] is the software stamp; all zero when there is none.
      if (ts.ts[0].tv_sec != 0 || ts.ts[0].tv_nsec != 0) out.stamp = to_time_point(ts.ts[0]);
    } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
               (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
      if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
      sock_extended_err ee{};
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      // The origin separates the two uses of this record: ee_data is a key for a stamp, while
      // ee_info belongs to an ICMP error. Other origins, such as local errors, set nothing.
      if (ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING) {
        out.transmit_stamp = true;
        out.stamp_key = ee.ee_data;
      } else if (ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6) {
        out.icmp_error = QueuedIcmpError{ee.ee_type, ee.ee_code, ee.ee_info, offender_of(c, sizeof ee)};
      }
    }
  }
  return out;
}

Stamping enable_timestamps(int fd) {
  const int flags = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_TX_SOFTWARE |
                    SOF_TIMESTAMPING_OPT_TSONLY;
  const int keyed = flags | SOF_TIMESTAMPING_OPT_ID;
  // The kernel refuses the whole option when it does not know a flag, so the fuller set goes first
  // and the plain one is the fallback.
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &keyed, sizeof keyed) == 0) return Stamping::Keyed;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0) return Stamping::Ordered;
  return Stamping::None;
}

} // namespace trelvix::transport
