/* A delay line for the ping benchmark's emulated link: a TUN device in each
 * of two network namespaces, joined by this process, which holds every
 * packet a fixed time before handing it to the other side. The kernel has
 * no netem here, so this is the wire with a known delay.
 *
 *   delay_line NETNS_A NETNS_B DELAY_US
 *
 * Creates "tvxa" in /run/netns/NETNS_A and "tvxb" in NETNS_B (no address;
 * the caller configures them), prints "ready" and forwards both ways until
 * SIGTERM or SIGINT. Packets of either IP version pass unchanged (the
 * devices carry no header of their own: the kernel reads the version from
 * the packet). Packets keep their order; each one is released within
 * the scheduler's wake-up latency of its due time, and the benchmark
 * measures what really happened on the wire, not this nominal delay.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define SLOTS 4096
#define MTU 2048

struct packet {
  int64_t due_ns;
  int to_fd;
  size_t len;
  unsigned char data[MTU];
};

static struct packet queue[SLOTS];
static size_t head, tail; /* queue[head..tail) */
static volatile sig_atomic_t stop;

static void on_signal(int sig) { (void)sig; stop = 1; }

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int open_tun_in(const char *netns, const char *name) {
  char path[256];
  snprintf(path, sizeof path, "/run/netns/%s", netns);
  int ns = open(path, O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) { perror(path); exit(2); }
  close(ns);
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) { perror("/dev/net/tun"); exit(2); }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) { perror("TUNSETIFF"); exit(2); }
  return fd;
}

int main(int argc, char **argv) {
  if (argc != 4) { fprintf(stderr, "usage: delay_line NETNS_A NETNS_B DELAY_US\n"); return 2; }
  const int64_t delay = atoll(argv[3]) * 1000;
  const int a = open_tun_in(argv[1], "tvxa");
  const int b = open_tun_in(argv[2], "tvxb");
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  printf("ready\n");
  fflush(stdout);

  struct pollfd fds[2] = {{.fd = a, .events = POLLIN}, {.fd = b, .events = POLLIN}};
  while (!stop) {
    /* Release everything that is due. */
    int64_t now = now_ns();
    while (head != tail && queue[head % SLOTS].due_ns <= now) {
      struct packet *p = &queue[head % SLOTS];
      /* EIO: that side is not up yet, and its packet is lost as on a wire. */
      if (write(p->to_fd, p->data, p->len) < 0 && errno != EAGAIN && errno != EIO) perror("write");
      ++head;
    }
    /* Wait for a packet or the next due time, whichever comes first. */
    struct timespec wait = {1, 0};
    if (head != tail) {
      int64_t left = queue[head % SLOTS].due_ns - now_ns();
      if (left < 0) left = 0;
      wait.tv_sec = left / 1000000000;
      wait.tv_nsec = left % 1000000000;
    }
    if (ppoll(fds, 2, &wait, NULL) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        if (tail - head >= SLOTS) break; /* full: the kernel queues for us */
        struct packet *p = &queue[tail % SLOTS];
        ssize_t n = read(fds[i].fd, p->data, sizeof p->data);
        if (n <= 0) break;
        p->len = (size_t)n;
        p->to_fd = i == 0 ? b : a;
        p->due_ns = now_ns() + delay;
        ++tail;
      }
    }
  }
  return 0;
}
