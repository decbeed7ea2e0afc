// trelvix ping's metrics, end to end: a real Prometheus scraping a run
// whose targets answer, stay silent, draw ICMP errors or answer late; the
// exposition checked by promtool; hostile HTTP clients against a running
// probe; an endpoint that cannot be served; the text file and its atomic
// replacement.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checks.hpp"
#include "json_output.hpp"
#include "lab.hpp"
#include "ping_run.hpp"
#include "prefixes_lab.hpp"

namespace {

using namespace trelvix::lab;
using namespace std::chrono_literals;
using nlohmann::json;
using trelvix::e2e::ended_with;
using trelvix::e2e::json_objects;
using trelvix::e2e::ping;
using trelvix::e2e::Prefixes;
using trelvix::e2e::summaries;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "192.0.2.1";
constexpr int kPort = 9100;
const std::string kEndpoint = std::string(kHost) + ":" + std::to_string(kPort);

// A connected TCP socket to ip:port made inside `ns`, or -1.
int connect_in(const Netns& ns, const std::string& ip, int port) {
  ScopedNetns inside(ns);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.0 exchange: the request sent whole, the response read until
// the server closes (10 s at most); "" when nothing could connect.
std::string http(const Netns& ns, const std::string& ip, int port, const std::string& request) {
  const int fd = connect_in(ns, ip, port);
  if (fd < 0) return "";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return response;
}

std::string get(const Netns& ns, const std::string& ip, int port, const std::string& path) {
  return http(ns, ip, port, "GET " + path + " HTTP/1.0\r\nHost: " + ip + "\r\n\r\n");
}

std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Every sample of an exposition, by its name and labels as written.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

std::string series(const std::string& name, const std::string& target, const std::string& addr,
                   const std::string& family = "ipv4") {
  return name + "{address=\"" + addr + "\",family=\"" + family + "\",target=\"" + target + "\"}";
}

// What promtool says of an exposition: "" when it passes its checks.
std::string promtool_problems(const Netns& ns, const std::string& text) {
  char path[] = "/tmp/trelvix-exposition.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "no temporary file";
  ::close(fd);
  std::ofstream(path, std::ios::binary) << text;
  std::string said;
  try {
    said = ns.sh(std::string("promtool check metrics < ") + path + " 2>&1");
  } catch (const LabError& e) {
    said = e.what();
  }
  ::unlink(path);
  return said;
}

// Prefixes, and host -- slow: the scripted peer (owning 192.0.2.130),
// which answers 198.18.1.0/24 700 ms late (host 192.0.2.129/25).
struct MetricsLab : Prefixes {
  Netns slow{"metrs"};
  std::optional<Peer> peer;
  MetricsLab() {
    add_veth({.ns = &host, .ifname = "veth2", .cidr = "192.0.2.129/25"}, {.ns = &slow, .ifname = "veth3"});
    host.route("198.18.1.0/24", "192.0.2.130");
    PeerOptions o;
    o.ifname = "veth3";
    o.ip = "192.0.2.130";
    o.echo.delay_ms = 700;
    o.lifetime_s = 120;
    peer.emplace(slow, o);
  }
};

// A run that goes on until the test is done with it: started on its own
// thread, its pid known once it has sent (--json-stream says so), ended
// with SIGINT.
class RunningPing {
 public:
  RunningPing(const Netns& ns, std::vector<std::string> args, RunOptions options = {}) {
    options.inspect_on_stdout = "\"type\":\"sent\"";
    options.inspect = [this](int pid) {
      seen_ = pid;
      pid_.set_value(pid);
    };
    options.time_limit = 90s;
    args.insert(args.begin(), "--json-stream");
    result_ = std::async(std::launch::async, [&ns, args = std::move(args), options] { return ping(ns, args, options); });
  }
  // The pid, or -1 when the run ended before it sent anything.
  int pid() {
    auto pid = pid_.get_future();
    while (pid.wait_for(50ms) != std::future_status::ready) {
      if (result_.wait_for(0s) == std::future_status::ready) return -1;
    }
    return pid.get();
  }
  RunResult stop(int pid) {
    if (pid > 0) ::kill(pid, SIGINT);
    return result_.get();
  }
  // A test that gave up early does not wait for the run's time limit.
  ~RunningPing() {
    if (result_.valid() && seen_ > 0) ::kill(seen_, SIGINT);
  }

 private:
  std::atomic<int> seen_{-1};
  std::promise<int> pid_;
  std::future<RunResult> result_;
};

// Prometheus itself, in `ns`, scraping the endpoint every second.
struct Prometheus {
  const Netns& ns;
  std::string dir;
  int pid = -1;
  Prometheus(const Netns& n, const std::string& scraped) : ns(n) {
    char path[] = "/tmp/trelvix-prometheus.XXXXXX";
    dir = ::mkdtemp(path);
    std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                              "scrape_configs:\n  - job_name: trelvix\n    static_configs:\n"
                                              "      - targets: ['" << scraped << "']\n";
    // Started past the lab's runner, which ends whatever a command leaves
    // behind; the namespace's removal ends it at the latest.
    const std::string command = "ip netns exec " + ns.name() + " sh -c 'prometheus --config.file=" + dir +
                                "/prometheus.yml --storage.tsdb.path=" + dir +
                                "/data --web.listen-address=127.0.0.1:9090 >" + dir + "/log 2>&1 & echo $!'";
    if (FILE* started = ::popen(command.c_str(), "r")) {
      if (std::fscanf(started, "%d", &pid) != 1) pid = -1;
      ::pclose(started);
    }
  }
  ~Prometheus() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  std::string log() const {
    std::stringstream text;
    text << std::ifstream(dir + "/log").rdbuf();
    return text.str();
  }
  // The result of an instant query (an empty array while it cannot answer).
  json query(const std::string& expression) const {
    std::string encoded;
    for (unsigned char c : expression) {
      if (std::isalnum(c) || c == '_') encoded += static_cast<char>(c);
      else encoded += fmt_hex(c);
    }
    const std::string body = body_of(get(ns, "127.0.0.1", 9090, "/api/v1/query?query=" + encoded));
    const json answer = json::parse(body, nullptr, false);
    if (answer.is_discarded() || answer.value("status", "") != "success") return json::array();
    return answer["data"]["result"];
  }
  static std::string fmt_hex(unsigned char c) {
    char out[4];
    std::snprintf(out, sizeof out, "%%%02X", c);
    return out;
  }
};

// A real Prometheus scrapes a run of every kind of target; once it has
// scraped a few times its query API holds every series, with counts that
// are what each target's answers make them. The exposition passes promtool.
TEST(PingMetricsE2e, PrometheusScrapesWhatTheTargetsAnswered) {
  MetricsLab lab;
  Prometheus prometheus(lab.host, kEndpoint);
  const std::vector<std::string> targets = {"198.18.0.1", "2001:db8:1::7", "198.51.100.7", "203.0.113.9",
                                            "198.18.1.1"};
  std::vector<std::string> args = {"--metrics-listen", kEndpoint, "-i", "0.5", "-W", "0.3"};
  args.insert(args.end(), targets.begin(), targets.end());
  RunningPing running(lab.host, args);
  const int pid = running.pid();
  ASSERT_GT(pid, 0) << running.stop(pid).describe();

  const std::string exposition = body_of(get(lab.host, kHost, kPort, "/metrics"));
  EXPECT_NE(exposition.find("trelvix_ping_targets 5"), std::string::npos) << exposition;
  EXPECT_EQ(promtool_problems(lab.host, exposition), "") << exposition;

  // A few scrapes of every target's series.
  const auto until = Clock::now() + 60s;
  json scraped;
  while (Clock::now() < until) {
    scraped = prometheus.query("count_over_time(trelvix_ping_requests_sent_total[1m]) >= 3");
    if (scraped.size() == targets.size()) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(scraped.size(), targets.size()) << scraped.dump() << "\n" << prometheus.log();

  // One query, so every value comes from the same scrape.
  std::map<std::string, std::map<std::string, double>> got; // target -> metric (kind appended) -> value
  for (const json& s : prometheus.query(R"({__name__=~"trelvix_ping_.*_total|trelvix_ping_rtt_seconds_count"})")) {
    const json& m = s.at("metric");
    EXPECT_EQ(m.at("job"), "trelvix");
    std::string name = m.at("__name__");
    if (m.contains("kind")) name += ":" + m.at("kind").get<std::string>();
    const std::string target = m.at("target");
    got[target][name] = std::stod(s.at("value").at(1).get<std::string>());
    if (target == "2001:db8:1::7") {
      EXPECT_EQ(m.at("family"), "ipv6");
      EXPECT_EQ(m.at("address"), "2001:db8:1::7");
    }
  }
  const auto value = [&](const std::string& target, const std::string& name) {
    const auto& of = got[target];
    const auto at = of.find("trelvix_ping_" + name);
    return at == of.end() ? -1.0 : at->second;
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    const double sent = value(t, "requests_sent_total");
    const double received = value(t, "replies_received_total");
    const double lost = value(t, "requests_lost_total");
    const double errors = std::max(0.0, value(t, "icmp_errors_total:destination_unreachable"));
    EXPECT_GE(sent, 3);
    // Every request sent is answered, lost or refused, but the one that
    // may be in its wait.
    EXPECT_GE(sent - (received + lost + errors), 0);
    EXPECT_LE(sent - (received + lost + errors), 1);
    EXPECT_EQ(value(t, "rtt_seconds_count"), received);
    EXPECT_EQ(value(t, "send_failures_total"), 0);
    EXPECT_EQ(value(t, "duplicate_replies_total"), 0);
    if (t == "198.18.0.1" || t == "2001:db8:1::7") {
      EXPECT_GE(received, 2);
      EXPECT_EQ(lost, 0);
      EXPECT_EQ(value(t, "late_replies_total"), 0);
    } else if (t == "198.51.100.7") {
      EXPECT_EQ(received, 0);
      EXPECT_GE(lost, 2);
      EXPECT_EQ(value(t, "late_replies_total"), 0);
    } else if (t == "203.0.113.9") {
      // The kernel says "unreachable" five times in a row, then once a
      // second: the others are lost.
      EXPECT_EQ(received, 0);
      EXPECT_GE(errors, 2);
    } else { // the peer's, 700 ms late against a 300 ms wait
      EXPECT_EQ(received, 0);
      EXPECT_GE(lost, 2);
      EXPECT_GE(value(t, "late_replies_total"), 1);
      EXPECT_LE(value(t, "late_replies_total"), lost);
    }
  }

  // The run's own summaries at its end: nothing it counted went backwards.
  const RunResult r = running.stop(pid);
  EXPECT_EQ(r.status, 1) << r.describe(); // the silent targets never answered
  const auto final_counts = summaries(json_objects(r.out));
  for (const std::string& t : targets) {
    ASSERT_TRUE(final_counts.contains(t)) << r.describe();
    EXPECT_GE(final_counts.at(t).at("received").get<double>(), value(t, "replies_received_total")) << t;
    EXPECT_GE(final_counts.at(t).at("late").get<double>(), value(t, "late_replies_total")) << t;
  }
}

// The sockets `pid` holds.
std::size_t sockets_of(int pid) {
  std::size_t n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    char target[64] = {};
    if (::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("socket:"))
      ++n;
  }
  ::closedir(d);
  return n;
}

// Clients that send garbage, a header far beyond any limit, half a request,
// or nothing at all, many at once, while a run probes: the run holds a
// bounded number of connections, counts no loss (the link loses nothing),
// and serves a proper scrape once they are gone.
TEST(PingMetricsE2e, HostileClientsCostTheProbeNothing) {
  Prefixes lab;
  std::vector<std::string> args = {"--metrics-listen", kEndpoint, "-c", "60", "-i", "0.1"};
  for (int i = 1; i <= 20; ++i) args.push_back("198.18.0." + std::to_string(i));
  RunningPing running(lab.host, args);
  const int pid = running.pid();
  ASSERT_GT(pid, 0) << running.stop(pid).describe();

  // A hundred connections at once: those the server's bounds leave
  // waiting in the kernel never complete, the others get their junk.
  std::vector<int> held;
  {
    ScopedNetns inside(lab.host);
    for (int i = 0; i < 100; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      ::inet_pton(AF_INET, kHost, &to.sin_addr);
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      held.push_back(fd);
    }
  }
  std::this_thread::sleep_for(500ms);
  std::mt19937 random(7);
  std::size_t connected = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    pollfd p{held[i], POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&p, 1, 0) != 1 || ::getsockopt(held[i], SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      continue;
    ++connected;
    std::string junk;
    switch (i % 4) {
    case 0: break; // nothing at all
    case 1:
      for (int b = 0; b < 4096; ++b) junk += static_cast<char>(random());
      break;
    case 2: junk = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: "; break; // never finished
    case 3: junk = "GET /metrics HTTP/1.1\r\nX-Huge: " + std::string(1 << 20, 'a') + "\r\n\r\n"; break;
    }
    if (!junk.empty()) (void)!::send(held[i], junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  EXPECT_GT(connected, 0u);
  // Workers, their queue and the listening socket, besides the probe's
  // sockets: far fewer than the clients.
  EXPECT_LE(sockets_of(pid), 12u) << connected << " clients connected";
  for (const int fd : held) ::close(fd);

  // Once the clients are gone, a scrape is served again.
  std::string scraped;
  for (const auto until = Clock::now() + 30s; Clock::now() < until && scraped.empty();) {
    scraped = body_of(get(lab.host, kHost, kPort, "/metrics"));
  }
  EXPECT_NE(scraped.find("trelvix_ping_targets 20"), std::string::npos) << scraped;

  const RunResult r = running.stop(-1);
  ASSERT_TRUE(ended_with(r, 0));
  for (const auto& [target, s] : summaries(json_objects(r.out))) {
    EXPECT_EQ(s.at("transmitted"), 60) << target;
    EXPECT_EQ(s.at("received"), 60) << target;
  }
}

// An endpoint that cannot be served ends the run, with its reason, before
// any request goes out.
TEST(PingMetricsE2e, EndpointThatCannotBeServedEndsTheRunFirst) {
  PeerLink link;
  Peer peer(link.far, link.peer_options());
  // A port in use: a listener of the test's own in the host's namespace.
  ScopedNetns inside(link.host);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kPort);
  ::inet_pton(AF_INET, kHost, &at.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  struct Case {
    std::string endpoint;
    std::string reason;
  };
  const Case cases[] = {
      {kEndpoint, "Address already in use (os error 98)"},
      {"198.51.100.99:9100", "Cannot assign requested address (os error 99)"},
      // The server starts without privileges, root's run included.
      {"192.0.2.1:80", "Permission denied (os error 13)"},
      {"[2001:db8::1]:9100", "the HTTP server library (civetweb) was built without IPv6"},
  };
  for (const Case& c : cases) {
    RunResult r = ping(link.host, {"--metrics-listen", c.endpoint, "-c", "1", "192.0.2.2"});
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "Error: Cannot serve metrics on " + c.endpoint + ": " + c.reason + "\n") << r.describe();
    EXPECT_EQ(r.out, "");
  }
  ::close(listener);
  EXPECT_EQ(peer.stop().echo_requests, 0);
}

// The text file: replaced whole every period (a reader never sees part of
// one), and at the end it holds the run's final counts, as the summaries
// say them. A file that cannot be written ends the run before it probes.
TEST(PingMetricsE2e, TextFileIsReplacedWholeAndEndsWithTheFinalCounts) {
  MetricsLab lab;
  char dir_template[] = "/tmp/trelvix-textfile.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string path = dir + "/trelvix.prom";

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> partial;
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      std::stringstream text;
      text << in.rdbuf();
      const std::string s = text.str();
      // A whole file ends with its last family, the process's descriptors.
      if (s.empty() || s.back() != '\n' || s.find("\nprocess_max_fds ") == std::string::npos) partial.push_back(s);
      ++reads;
      std::this_thread::sleep_for(2ms);
    }
  });
  const std::vector<std::string> targets = {"198.18.0.1", "198.51.100.7", "203.0.113.9", "198.18.1.1"};
  // Five requests each: the router says "unreachable" five times in a row
  // at most, then once a second (what counts here is that the file says
  // what the run said, however many came).
  std::vector<std::string> args = {"--metrics-file", path, "--metrics-every", "0.01", "--json-stream",
                                   "-c", "5", "-i", "0.2", "-W", "0.3"};
  args.insert(args.end(), targets.begin(), targets.end());
  RunResult r = ping(lab.host, args);
  done = true;
  reader.join();
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_GT(reads.load(), 10);
  EXPECT_TRUE(partial.empty()) << partial.size() << " partial reads, the first:\n" << partial.front();

  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(promtool_problems(lab.host, text.str()), "") << text.str();
  const auto got = samples(text.str());
  // What the run said of each target, event by event.
  std::map<std::string, std::map<std::string, double>> told;
  for (const auto& o : json_objects(r.out)) {
    if (o.contains("target") && o.at("type") != "target_summary") told[o.at("target")][o.at("type")] += 1;
  }
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    const auto at = [&](const std::string& name) {
      const auto s = got.find(series(name, t, t));
      return s == got.end() ? -1.0 : s->second;
    };
    auto& said = told[t];
    EXPECT_EQ(said["sent"], 5);
    EXPECT_EQ(at("trelvix_ping_requests_sent_total"), said["sent"]);
    EXPECT_EQ(at("trelvix_ping_replies_received_total"), said["received"]);
    EXPECT_EQ(at("trelvix_ping_rtt_seconds_count"), said["received"]);
    EXPECT_EQ(at("trelvix_ping_requests_lost_total"), said["timeout"]);
    EXPECT_EQ(at("trelvix_ping_late_replies_total"), said["late"]);
    const std::string unreachable = "trelvix_ping_icmp_errors_total{address=\"" + t + "\",family=\"ipv4\",target=\"" +
                                    t + "\",kind=\"destination_unreachable\"}";
    EXPECT_EQ(got.contains(unreachable) ? got.at(unreachable) : 0, said["icmp_error"]);
  }
  // Each kind of target did what it does.
  EXPECT_EQ(told["198.18.0.1"]["received"], 5);
  EXPECT_EQ(told["198.51.100.7"]["timeout"], 5);
  EXPECT_GE(told["203.0.113.9"]["icmp_error"], 1);
  EXPECT_GE(told["198.18.1.1"]["late"], 1);
  EXPECT_EQ(lab.host.sh("ls -A " + dir), "trelvix.prom\n") << "no temporary file left behind";
  std::system(("rm -rf '" + dir + "'").c_str());

  RunResult unwritable = ping(lab.host, {"--metrics-file", "/nonexistent/trelvix.prom", "-c", "1", "198.18.0.1"});
  EXPECT_EQ(unwritable.status, 1) << unwritable.describe();
  EXPECT_EQ(unwritable.err,
            "Error: Cannot write metrics to /nonexistent/trelvix.prom: No such file or directory (os error 2)\n");
}

// Every write of the text file is a temporary beside it, renamed over it;
// a period longer than the run, one too long for the clock's arithmetic
// included, leaves only the writes at the start and at the end. Standard
// output carries only the summary, endpoint or not.
TEST(PingMetricsE2e, TextFileOfALongPeriodIsWrittenAtTheStartAndTheEnd) {
  Prefixes lab;
  char dir_template[] = "/tmp/trelvix-textfile.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string name = "trelvix.prom";
  struct Case {
    const char* every;
    std::vector<std::string> more;
  };
  for (const Case& c : {Case{"60", {"--metrics-listen", kEndpoint}}, Case{"1e12", {}}}) {
    SCOPED_TRACE(c.every);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
    std::vector<std::string> args = {"--metrics-file", dir + "/" + name, "--metrics-every", c.every, "-c", "3", "-i", "0.2"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    args.push_back("198.18.0.1");
    const RunResult r = ping(lab.host, args);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(r.out.starts_with("\n198.18.0.1 (198.18.0.1) 3 transmitted, 3 received, 0% loss, rtt min/avg/max/mdev = "))
        << r.describe();
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.describe();
    // PATH.PID.tmp, said without its pid.
    const auto said = [&name](std::string file) {
      const std::string_view middle = std::string_view(file).substr(std::min(file.size(), name.size() + 1));
      if (file.starts_with(name + ".") && middle.ends_with(".tmp") && middle.size() > 4 &&
          middle.find_first_not_of("0123456789") == middle.size() - 4)
        return name + ".PID.tmp";
      return file;
    };
    const std::string temporary = name + ".PID.tmp";
    // What the directory saw, in order (the first thousand events at most).
    std::vector<std::string> seen;
    alignas(inotify_event) char buffer[65536];
    for (ssize_t n; seen.size() < 1000 && (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
        inotify_event e;
        std::memcpy(&e, buffer + at, sizeof e);
        const char* file = buffer + at + sizeof e;
        const char* what = (e.mask & IN_CREATE) ? "create " : (e.mask & IN_MOVED_FROM) ? "from " : "to ";
        seen.push_back(what + said(std::string(file, ::strnlen(file, e.len))));
        at += sizeof e + e.len;
      }
    }
    ::close(watch);
    const std::vector<std::string> write = {"create " + temporary, "from " + temporary, "to " + name};
    std::vector<std::string> want = write;
    want.insert(want.end(), write.begin(), write.end());
    EXPECT_EQ(seen, want);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

// A file that can no longer be written while the run goes on is said once,
// the end's last try included, and the run and the file as last written
// stay.
TEST(PingMetricsE2e, TextFileThatTurnsUnwritableIsSaidOnce) {
  Prefixes lab;
  char dir_template[] = "/tmp/trelvix-textfile.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string path = dir + "/trelvix.prom";
  RunningPing running(lab.host, {"--metrics-file", path, "--metrics-every", "0.05", "-i", "0.1", "198.18.0.1"});
  const int pid = running.pid();
  ASSERT_GT(pid, 0) << running.stop(pid).describe();
  // The run has dropped its capabilities: root is then only the owner of
  // what it owns.
  lab.host.sh("chown 65534 " + dir);
  std::this_thread::sleep_for(1s); // some twenty periods
  const RunResult r = running.stop(pid);
  EXPECT_EQ(r.status, 0) << r.describe();
  const std::string said = "ping: Cannot write metrics to " + path + ": Permission denied (os error 13)\n";
  EXPECT_NE(r.err.find(said), std::string::npos) << r.describe();
  EXPECT_EQ(r.err.find(said), r.err.rfind(said)) << r.describe();
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_NE(text.str().find("\nprocess_max_fds "), std::string::npos) << text.str();
  std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
