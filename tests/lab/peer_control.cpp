// Starting, stopping and scripting trelvix_lab_peer from a test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "lab.hpp"
#include "process.hpp"

namespace trelvix::lab {

using Clock = std::chrono::steady_clock;
using detail::Fd;

std::string peer_bin() { return TRELVIX_PEER_BIN; }

namespace {

// Turns one set of misbehaviours into options prefixed with its kind: with kind "echo" and a delay
// of 50 it adds "--echo-delay" and "50" as two separate arguments. Settings left at their defaults
// add nothing, so the peer's own defaults apply.
void render(std::vector<std::string>& a, const std::string& kind, const Misbehave& m) {
  const std::string p = "--" + kind + "-";
  if (m.silent) a.push_back(p + "silent");
  if (!m.drop.empty()) a.insert(a.end(), {p + "drop", m.drop});
  if (!m.select.empty()) a.insert(a.end(), {p + "select", m.select});
  if (m.delay_ms > 0) a.insert(a.end(), {p + "delay", std::to_string(m.delay_ms)});
  if (m.dup > 0) a.insert(a.end(), {p + "dup", std::to_string(m.dup)});
  if (m.bad_checksum) a.push_back(p + "bad-checksum");
  if (m.id_xor) a.insert(a.end(), {p + "id-xor", std::to_string(*m.id_xor)});
  if (m.seq_offset != 0) a.insert(a.end(), {p + "seq-offset", std::to_string(m.seq_offset)});
  if (m.type) a.insert(a.end(), {p + "type", std::to_string(*m.type)});
  if (!m.from.empty()) a.insert(a.end(), {p + "from", m.from});
  if (!m.from6.empty()) a.insert(a.end(), {p + "from", m.from6});
  if (m.truncate) a.insert(a.end(), {p + "truncate", std::to_string(*m.truncate)});
  if (m.ip_options) a.push_back(p + "ip-options");
  if (m.ttl) a.insert(a.end(), {p + "ttl", std::to_string(*m.ttl)});
  if (m.error_first) a.push_back(p + "error-first");
  if (m.flood > 0) a.insert(a.end(), {p + "flood", std::to_string(m.flood)});
  if (m.also_real) a.push_back(p + "also-real");
}

// Reads what is available on fd into `into`; false at end of stream.
bool read_some(int fd, std::string& into) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  // An interrupted or empty read leaves the stream open with `into` unchanged; end of file and
  // other errors end it.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Searching for the space and the equals sign with the key keeps "echo" from matching "echo6". In
// "stats arp=3 echo=2" the match for "echo" is at 11, and 11 + 4 + 2 = 17 is where the "2" starts.
// A missing key gives -1.
long stat_value(const std::string& line, const std::string& key) {
  auto pos = line.find(" " + key + "=");
  if (pos == std::string::npos) return -1;
  return std::stol(line.substr(pos + key.size() + 2));
}

}  // namespace

// Builds the peer's command line without the program name, which the Peer constructor puts in
// front. List members repeat their option once per entry.
std::vector<std::string> PeerOptions::args() const {
  std::vector<std::string> a = {"--ifname", ifname, "--lifetime", std::to_string(lifetime_s)};
  if (!ip.empty()) a.insert(a.end(), {"--ip", ip});
  for (const auto& v6 : ip6) a.insert(a.end(), {"--ip6", v6});
  if (!mac.empty()) a.insert(a.end(), {"--mac", mac});
  render(a, "ndp", ndp);
  if (ndp_proxy) a.push_back("--ndp-proxy");
  for (const auto& m : ndp_dup_macs) a.insert(a.end(), {"--ndp-dup-mac", m});
  if (!ndp_junk.empty()) a.insert(a.end(), {"--ndp-junk", ndp_junk});
  render(a, "arp", arp);
  for (const auto& m : arp_dup_macs) a.insert(a.end(), {"--arp-dup-mac", m});
  if (!arp_junk.empty()) a.insert(a.end(), {"--arp-junk", arp_junk});
  render(a, "echo", echo);
  render(a, "ts", ts);
  if (ts_offset_ms != 0) a.insert(a.end(), {"--ts-offset", std::to_string(ts_offset_ms)});
  if (ts_turnaround_ms != 0) a.insert(a.end(), {"--ts-turnaround", std::to_string(ts_turnaround_ms)});
  for (const auto& h : hops) a.insert(a.end(), {"--hop", h});
  for (const auto& h : hops6) a.insert(a.end(), {"--hop6", h});
  for (int k : silent_hops) a.insert(a.end(), {"--silent-hop", std::to_string(k)});
  for (const HopMtu& m : hop_mtus) {
    // Gives "2:1400", or "2:1400:1300" when the hop reports an MTU other than the one it enforces.
    std::string v = std::to_string(m.hop) + ":" + std::to_string(m.mtu);
    if (m.reported) v += ":" + std::to_string(*m.reported);
    a.insert(a.end(), {"--hop-mtu", v});
  }
  for (auto [k, code] : hop_unreach) a.insert(a.end(), {"--hop-unreach", std::to_string(k) + ":" + std::to_string(code)});
  for (auto [k, code] : hop6_unreach)
    a.insert(a.end(), {"--hop6-unreach", std::to_string(k) + ":" + std::to_string(code)});
  if (dest_unreach_code) a.insert(a.end(), {"--dest-code", std::to_string(*dest_unreach_code)});
  if (dest6_unreach_code) a.insert(a.end(), {"--dest6-code", std::to_string(*dest6_unreach_code)});
  render(a, "udp", udp);
  if (flood_pps > 0) a.insert(a.end(), {"--flood-pps", std::to_string(flood_pps)});
  // Last, so that a test's raw arguments follow the generated ones.
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Starts the peer in the given namespace and returns only once it has printed "ready", so a test
// can send traffic straight away. Its standard output is a pipe kept for the final statistics, and
// its standard error goes to the log file.
Peer::Peer(const Netns& ns, PeerOptions options) {
  log_path_ = detail::temp_file("tvx-peer-log-", "");
  Fd log_fd(::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!log_fd) throw LabError("open " + log_path_ + ": " + std::strerror(errno));
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw LabError("pipe2: " + std::string(std::strerror(errno)));
  Fd out_r(out[0]), out_w(out[1]);
  Fd netns = detail::open_netns(ns.name());

  detail::SpawnSpec spec;
  spec.argv = {peer_bin()};
  for (auto& a : options.args()) spec.argv.push_back(std::move(a));
  spec.netns_fd = netns.get();
  spec.env = detail::make_env({});
  spec.stdout_fd = out_w.get();
  spec.stderr_fd = log_fd.get();
  detail::Child child = detail::spawn(spec);
  pid_ = child.pid;
  // While this process held a write end, the peer's death would never show up as end of file on
  // the pipe.
  out_w.reset();
  // From here on the object owns the descriptor, and stop() closes it.
  out_fd_ = out_r.release();

  // Wait for "ready" (or the peer's death, whose reason is in its log).
  std::string seen;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (seen.find("ready") == std::string::npos) {
    // Recomputed each round, so output arriving in small pieces can't stretch the wait beyond ten
    // seconds in total.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{out_fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0 || !read_some(out_fd_, seen)) {
      // The destructor doesn't run when a constructor throws, so the peer has to be stopped here.
      // Doing so before log() also lets its last messages reach the file.
      stop();
      throw LabError("peer did not become ready (" + seen + "):\n" + log());
    }
  }
}

// stop() can throw, for instance when a statistic isn't a number, and an exception leaving a
// destructor would end the test program.
Peer::~Peer() {
  try {
    stop();
  } catch (...) {
  }
  if (!log_path_.empty()) ::unlink(log_path_.c_str());
}

// Asks the peer to end, collects its statistics and reaps it. The result is kept in stats_, so
// later calls, including the destructor's, return the same numbers without touching the process
// again.
PeerStats Peer::stop() {
  if (stats_) return *stats_;
  std::string out;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    bool open = out_fd_ >= 0;
    // Reads until end of file rather than just waiting for the exit: the statistics come through
    // this pipe, and draining it keeps the peer from blocking on a full one. After five seconds
    // the peer is killed, and whatever was read so far is still parsed.
    while (open) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{out_fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
        ::kill(pid_, SIGKILL);
        break;
      }
      open = read_some(out_fd_, out);
    }
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;

  // -1 everywhere when the peer died without reporting.
  PeerStats s{-1, -1, -1, -1, -1, -1, -1, -1, -1};
  std::istringstream lines(out);
  // Other output is skipped; if several "stats" lines arrive, the last one counts.
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("stats ")) continue;
    s.arp_requests = stat_value(line, "arp");
    s.echo_requests = stat_value(line, "echo");
    s.ts_requests = stat_value(line, "ts");
    s.udp_datagrams = stat_value(line, "udp");
    s.other_frames = stat_value(line, "other");
    s.sent_frames = stat_value(line, "sent");
    s.ndp_solicitations = stat_value(line, "ndp");
    s.echo6_requests = stat_value(line, "echo6");
    s.udp6_datagrams = stat_value(line, "udp6");
  }
  stats_ = s;
  return s;
}

// Reads the file anew on each call, so it can be used while the peer is still running and shows
// what has been written up to then.
std::string Peer::log() const { return detail::read_file(log_path_); }

}  // namespace trelvix::lab
