/* The schedule of a ping run of many targets, as the wire saw it. Watches
 * one interface of the answering side with an AF_PACKET socket and the
 * kernel's receive stamps, and for every ICMP echo request that arrives
 * (v4 type 8, v6 type 128) keys its destination address to the stamp of
 * that destination's previous request: the difference is one per-target
 * send interval. On SIGTERM or SIGINT it prints, one "name value" a line:
 *
 *   requests N        echo requests seen arriving
 *   replies N         echo replies seen leaving (v4 type 0, v6 type 129)
 *   targets N         distinct destinations
 *   gaps N            per-target intervals measured (requests - targets)
 *   interval_p50_us   the median interval
 *   dev_p50_us, dev_p99_us, dev_max_us
 *                     |interval - INTERVAL_S| at the 50th and 99th
 *                     percentile (nearest rank) and the largest
 *   first_round_ms    from the first request to the first request of the
 *                     last destination seen: how long the first requests
 *                     took to spread over all targets
 *   peak_pps          the most requests in one 100 ms bucket, times 10
 *   drops N           packets the socket lost (its buffer overflowed):
 *                     when not 0, the figures above miss requests
 *
 * It prints "ready" once it listens, so the caller can start the run.
 *
 *   wire_gaps IFNAME INTERVAL_S
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop;
static void on_signal(int sig) { (void)sig; stop = 1; }

/* Destinations in an open-addressing table; an IPv4 address is stored
 * IPv4-mapped, so both families share one key form. */
struct slot {
  unsigned char key[16];
  unsigned char used;
  int64_t last_ns;
};
static struct slot *table;
static size_t capacity = 1 << 16, filled;

static size_t hash(const unsigned char *key) {
  uint64_t h = 1469598103934665603ull; /* FNV-1a */
  for (int i = 0; i < 16; i++) h = (h ^ key[i]) * 1099511628211ull;
  return (size_t)(h ^ (h >> 29));
}

static struct slot *find(struct slot *t, size_t cap, const unsigned char *key) {
  for (size_t i = hash(key) & (cap - 1);; i = (i + 1) & (cap - 1))
    if (!t[i].used || memcmp(t[i].key, key, 16) == 0) return &t[i];
}

static void grow(void) {
  size_t cap = capacity * 2;
  struct slot *t = calloc(cap, sizeof *t);
  if (!t) { perror("calloc"); exit(2); }
  for (size_t i = 0; i < capacity; i++)
    if (table[i].used) *find(t, cap, table[i].key) = table[i];
  free(table);
  table = t;
  capacity = cap;
}

/* Deviations, then intervals, in nanoseconds. */
struct series {
  int64_t *v;
  size_t n, cap;
};
static struct series devs, intervals;

static void push(struct series *s, int64_t x) {
  if (s->n == s->cap) {
    s->cap = s->cap ? s->cap * 2 : 1 << 16;
    s->v = realloc(s->v, s->cap * sizeof *s->v);
    if (!s->v) { perror("realloc"); exit(2); }
  }
  s->v[s->n++] = x;
}

static int by_value(const void *a, const void *b) {
  int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
  return (x > y) - (x < y);
}

/* Nearest rank: the smallest value with at least p of the series at or below it. */
static double rank_us(struct series *s, double p) {
  if (s->n == 0) return -1;
  size_t k = (size_t)(p * (double)s->n + 0.999999);
  if (k < 1) k = 1;
  if (k > s->n) k = s->n;
  return (double)s->v[k - 1] / 1000.0;
}

int main(int argc, char **argv) {
  if (argc != 3) { fprintf(stderr, "usage: wire_gaps IFNAME INTERVAL_S\n"); return 2; }
  const int64_t interval_ns = (int64_t)(atof(argv[2]) * 1e9 + 0.5);
  int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
  if (fd < 0) { perror("socket"); return 2; }
  /* A whole second of a fast run fits: the figures must not depend on
   * whether this process was scheduled in time. */
  int rcvbuf = 256 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  struct sockaddr_ll sll = {.sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_ALL),
                            .sll_ifindex = (int)if_nametoindex(argv[1])};
  if (sll.sll_ifindex == 0 || bind(fd, (struct sockaddr *)&sll, sizeof sll) != 0) { perror("bind"); return 2; }
  /* The first stamp request turns stamping on (and finds none yet). Not
   * SO_TIMESTAMPNS: with it the stamp goes to control data only. */
  struct timespec ts;
  ioctl(fd, SIOCGSTAMPNS, &ts);
  struct tpacket_stats stats;
  socklen_t stats_len = sizeof stats;
  getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &stats_len); /* resets the counters */
  struct sigaction sa = {.sa_handler = on_signal};
  sigaction(SIGTERM, &sa, NULL); /* no SA_RESTART: recvmsg returns */
  sigaction(SIGINT, &sa, NULL);
  table = calloc(capacity, sizeof *table);
  if (!table) { perror("calloc"); return 2; }
  printf("ready\n");
  fflush(stdout);

  uint64_t requests = 0, replies = 0;
  int64_t first_ns = -1, last_new_ns = -1, bucket = -1;
  uint64_t in_bucket = 0, peak = 0;
  unsigned char buf[2048];
  while (!stop) {
    struct sockaddr_ll from;
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &from_len);
    if (n < 0) continue;
    /* The kernel's stamp of the packet just read, taken on arrival. */
    if (ioctl(fd, SIOCGSTAMPNS, &ts) != 0) continue;
    const int64_t at = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
    unsigned char key[16] = {0};
    int type;
    if (n >= 28 && (buf[0] >> 4) == 4 && buf[9] == 1 && (buf[0] & 0x0f) * 4 + 8 <= n) {
      type = buf[(buf[0] & 0x0f) * 4];
      key[10] = key[11] = 0xff;
      memcpy(key + 12, buf + 16, 4);
      if (type == 8) type = 128;
      else if (type == 0) type = 129;
    } else if (n >= 48 && (buf[0] >> 4) == 6 && buf[6] == 58) {
      type = buf[40];
      memcpy(key, buf + 24, 16);
    } else {
      continue;
    }
    if (type == 129 && from.sll_pkttype == PACKET_OUTGOING) replies++;
    if (type != 128 || from.sll_pkttype == PACKET_OUTGOING) continue;

    requests++;
    if (first_ns < 0) first_ns = at;
    const int64_t b = at / 100000000;
    if (b != bucket) bucket = b, in_bucket = 0;
    if (++in_bucket > peak) peak = in_bucket;
    if ((filled + 1) * 2 > capacity) grow();
    struct slot *s = find(table, capacity, key);
    if (!s->used) {
      memcpy(s->key, key, 16);
      s->used = 1;
      filled++;
      last_new_ns = at;
    } else {
      const int64_t gap = at - s->last_ns;
      push(&intervals, gap);
      push(&devs, gap > interval_ns ? gap - interval_ns : interval_ns - gap);
    }
    s->last_ns = at;
  }

  stats_len = sizeof stats;
  if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &stats_len) != 0) stats.tp_drops = 0;
  qsort(devs.v, devs.n, sizeof *devs.v, by_value);
  qsort(intervals.v, intervals.n, sizeof *intervals.v, by_value);
  printf("requests %llu\nreplies %llu\ntargets %zu\ngaps %zu\n", (unsigned long long)requests,
         (unsigned long long)replies, filled, devs.n);
  printf("interval_p50_us %.1f\ndev_p50_us %.1f\ndev_p99_us %.1f\ndev_max_us %.1f\n", rank_us(&intervals, 0.5),
         rank_us(&devs, 0.5), rank_us(&devs, 0.99), rank_us(&devs, 1.0));
  printf("first_round_ms %.3f\npeak_pps %llu\ndrops %u\n", first_ns < 0 ? -1.0 : (double)(last_new_ns - first_ns) / 1e6,
         (unsigned long long)peak * 10, stats.tp_drops);
  return 0;
}
