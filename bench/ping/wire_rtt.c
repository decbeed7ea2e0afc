/* The reference of the ping benchmark: the round-trip time on the wire.
 * Watches one interface with an AF_PACKET socket and the kernel's receive
 * stamps (taken as each packet passes the device, in either direction),
 * pairs every ICMP echo request (v4 type 8, v6 type 128) with its reply by
 * identifier and sequence number, and prints each pair's time in
 * microseconds, one per line, until SIGTERM or SIGINT.
 *
 *   wire_rtt IFNAME
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop;
static void on_signal(int sig) { (void)sig; stop = 1; }

/* Request times by (identifier, sequence), both 16 bits. */
static int64_t sent_ns[65536];
static uint16_t sent_id[65536];
static unsigned char have[65536];

int main(int argc, char **argv) {
  if (argc != 2) { fprintf(stderr, "usage: wire_rtt IFNAME\n"); return 2; }
  int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
  if (fd < 0) { perror("socket"); return 2; }
  struct sockaddr_ll sll = {.sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_ALL),
                            .sll_ifindex = (int)if_nametoindex(argv[1])};
  if (sll.sll_ifindex == 0 || bind(fd, (struct sockaddr *)&sll, sizeof sll) != 0) { perror("bind"); return 2; }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  struct sigaction sa = {.sa_handler = on_signal};
  sigaction(SIGTERM, &sa, NULL); /* no SA_RESTART: recvmsg returns */
  sigaction(SIGINT, &sa, NULL);
  setvbuf(stdout, NULL, _IOLBF, 0);

  unsigned char buf[2048];
  char control[256];
  while (!stop) {
    struct iovec iov = {buf, sizeof buf};
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) continue;
    int64_t at = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        struct timespec ts;
        memcpy(&ts, CMSG_DATA(c), sizeof ts);
        at = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
      }
    }
    if (at < 0) continue;
    const unsigned char *icmp;
    int request, reply;
    if (n >= 28 && (buf[0] >> 4) == 4 && buf[9] == 1) {
      icmp = buf + (buf[0] & 0x0f) * 4;
      request = icmp[0] == 8;
      reply = icmp[0] == 0;
    } else if (n >= 48 && (buf[0] >> 4) == 6 && buf[6] == 58) {
      icmp = buf + 40;
      request = icmp[0] == 128;
      reply = icmp[0] == 129;
    } else {
      continue;
    }
    if (icmp + 8 > buf + n) continue;
    const uint16_t id = (uint16_t)(icmp[4] << 8 | icmp[5]);
    const uint16_t seq = (uint16_t)(icmp[6] << 8 | icmp[7]);
    if (request) {
      sent_ns[seq] = at;
      sent_id[seq] = id;
      have[seq] = 1;
    } else if (reply && have[seq] && sent_id[seq] == id) {
      have[seq] = 0;
      printf("%.3f\n", (double)(at - sent_ns[seq]) / 1000.0);
    }
  }
  return 0;
}
