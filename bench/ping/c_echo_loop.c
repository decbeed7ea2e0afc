/* The floor for the ping benchmark: the same work as `trelvix ping -q -i 0
 * -c N 127.0.0.1` (or ::1) with nothing around it. A raw ICMP or ICMPv6
 * socket, one request outstanding, 56 bytes of payload with a time stamp, a
 * poll() bounded by a one-second timeout, the reply matched by type,
 * identifier, sequence and checksum (our own request on loopback is passed
 * over by its type), and min/avg/max at the end.
 *
 * The family follows the address. Over IPv6 the kernel fills in the
 * checksum of what we send (it covers a pseudo-header of both addresses)
 * and drops what arrives with a bad one before a raw socket sees it, and
 * the socket hands over the ICMPv6 message without its IP header.
 *
 *   c_echo_loop N [ADDRESS [INTERVAL_MS [stamps]]]
 *
 * With an interval (-1: none) it pauses that long between requests and
 * prints each reply's RTT ("rtt_us N", the user-space monotonic clock
 * around the exchange), for the benchmark's accuracy table.
 *
 * With "stamps" the RTT comes from the kernel's software stamps, as trelvix
 * measures it: SO_TIMESTAMPING on the socket, the receive stamp from each
 * reply's control data, the transmit stamp read from the error queue once
 * the reply has come. That is the floor for trelvix's own loop; without it
 * the loop reads no stamps at all.
 */
#include <time.h> /* before linux/errqueue.h, which uses struct timespec */
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

static uint16_t checksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += (uint32_t)p[n - 1] << 8;
  while (sum >> 16) sum = (sum >> 16) + (sum & 0xffff);
  return (uint16_t)~sum;
}

static int64_t ts_ns(const struct timespec *ts) { return (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec; }

/* The software stamp of a message's control data, or 0. */
static int64_t stamp_of(struct msghdr *msg) {
  for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c != NULL; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPING &&
        c->cmsg_len >= CMSG_LEN(sizeof(struct scm_timestamping))) {
      struct scm_timestamping ts;
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return ts_ns(&ts.ts[0]);
    }
  }
  return 0;
}

/* One non-blocking recvmsg; its stamp (or 0) in *stamp. */
static ssize_t recv_stamped(int fd, uint8_t *buf, size_t len, int flags, int64_t *stamp) {
  struct iovec iov = {buf, len};
  char control[512];
  struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  ssize_t n = recvmsg(fd, &msg, flags | MSG_DONTWAIT);
  *stamp = n >= 0 ? stamp_of(&msg) : 0;
  return n;
}

static int64_t now_ns(clockid_t c) {
  struct timespec ts;
  clock_gettime(c, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int main(int argc, char **argv) {
  long count = argc > 1 ? atol(argv[1]) : 1000;
  const char *dest = argc > 2 ? argv[2] : "127.0.0.1";
  const long interval_ms = argc > 3 ? atol(argv[3]) : -1;
  const int stamps = argc > 4 && strcmp(argv[4], "stamps") == 0;
  struct sockaddr_storage to = {0};
  socklen_t to_len;
  const int v6 = strchr(dest, ':') != NULL;
  if (v6) {
    struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)&to;
    sin6->sin6_family = AF_INET6;
    to_len = sizeof *sin6;
    if (inet_pton(AF_INET6, dest, &sin6->sin6_addr) != 1) { fprintf(stderr, "bad address %s\n", dest); return 2; }
  } else {
    struct sockaddr_in *sin = (struct sockaddr_in *)&to;
    sin->sin_family = AF_INET;
    to_len = sizeof *sin;
    if (inet_pton(AF_INET, dest, &sin->sin_addr) != 1) { fprintf(stderr, "bad address %s\n", dest); return 2; }
  }
  const uint8_t request_type = v6 ? 128 : 8, reply_type = v6 ? 129 : 0;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW, v6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP);
  if (fd < 0) { perror("socket"); return 2; }
  if (stamps) {
    const int flags = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_TX_SOFTWARE |
                      SOF_TIMESTAMPING_OPT_TSONLY;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) < 0) { perror("SO_TIMESTAMPING"); return 2; }
  }
  const uint16_t id = (uint16_t)getpid();
  uint8_t req[64], buf[1500];
  long received = 0;
  int64_t min = INT64_MAX, max = 0, sum = 0;
  for (long i = 0; i < count; ++i) {
    const uint16_t seq = (uint16_t)(i + 1);
    memset(req, 0, sizeof req);
    req[0] = request_type;
    req[4] = id >> 8; req[5] = id & 0xff;
    req[6] = seq >> 8; req[7] = seq & 0xff;
    int64_t wall = now_ns(CLOCK_REALTIME);
    uint64_t secs = (uint64_t)(wall / 1000000000);
    uint32_t usec = (uint32_t)(wall % 1000000000 / 1000);
    for (int k = 0; k < 8; ++k) req[8 + k] = (uint8_t)(secs >> (56 - 8 * k));
    for (int k = 0; k < 4; ++k) req[16 + k] = (uint8_t)(usec >> (24 - 8 * k));
    req[20] = seq >> 8; req[21] = seq & 0xff;
    if (!v6) {
      uint16_t c = checksum(req, sizeof req);
      req[2] = c >> 8; req[3] = c & 0xff;
    }
    const int64_t sent = now_ns(CLOCK_MONOTONIC);
    if (sendto(fd, req, sizeof req, 0, (struct sockaddr *)&to, to_len) < 0) { perror("sendto"); continue; }
    const int64_t deadline = sent + 1000000000;
    for (;;) {
      int64_t rx = 0;
      ssize_t n = stamps ? recv_stamped(fd, buf, sizeof buf, 0, &rx) : recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        int64_t left = deadline - now_ns(CLOCK_MONOTONIC);
        if (left <= 0) break;
        struct pollfd p = {.fd = fd, .events = POLLIN};
        poll(&p, 1, (int)(left / 1000000) + 1);
        continue;
      }
      size_t ihl = v6 ? 0 : (size_t)(buf[0] & 0x0f) * 4;
      if ((size_t)n < ihl + 8) continue;
      const uint8_t *m = buf + ihl;
      size_t len = (size_t)n - ihl;
      if (m[0] != reply_type || (!v6 && checksum(m, len) != 0)) continue;
      if ((m[4] << 8 | m[5]) != id || (m[6] << 8 | m[7]) != seq) continue;
      int64_t rtt = (now_ns(CLOCK_MONOTONIC) - sent) / 1000;
      if (stamps) {
        /* The transmit stamp waits on the error queue. */
        int64_t tx = 0;
        uint8_t scratch[64];
        while (tx == 0 && recv_stamped(fd, scratch, sizeof scratch, MSG_ERRQUEUE, &tx) >= 0) {
        }
        if (rx != 0 && tx != 0) rtt = (rx - tx) / 1000;
      }
      if (interval_ms >= 0) printf("rtt_us %lld\n", (long long)rtt);
      ++received;
      sum += rtt;
      if (rtt < min) min = rtt;
      if (rtt > max) max = rtt;
      break;
    }
    if (interval_ms > 0) {
      struct timespec pause = {interval_ms / 1000, (interval_ms % 1000) * 1000000};
      nanosleep(&pause, NULL);
    }
  }
  printf("%ld transmitted, %ld received", count, received);
  if (received) printf(", rtt min/avg/max = %lld/%lld/%lld us", (long long)min, (long long)(sum / received), (long long)max);
  printf("\n");
  return received ? 0 : 1;
}
