// How runs end, whatever the command: every failure said, lost requests
// counted, interrupts and deadlines obeyed at once, output that cannot be
// written noticed, whole lines, and clear errors under low limits.
#include <sys/resource.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checks.hpp"
#include "json_output.hpp"
#include "lab.hpp"

namespace {

using namespace trelvix::lab;
using namespace std::chrono_literals;
using trelvix::e2e::ended_with;
using trelvix::e2e::lines_of;

RunResult trelvix(const Netns& ns, std::vector<std::string> args, RunOptions o = {}) {
  o.argv = {trelvix_bin()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return run(ns, o);
}

// `sh -c script` with TVX standing for the binary.
RunResult shell(const Netns& ns, const std::string& script, RunOptions o = {}) {
  o.argv = {"/bin/sh", "-c", "TVX=" + trelvix_bin() + "; " + script};
  return run(ns, o);
}

long ping_stat(const std::string& out, int field) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"((\d+) packets transmitted, (\d+) received, \d+% packet loss, time (\d+)ms)")))
    return -1;
  return std::stol(m[field]);
}

// Runs `action` in the host namespace `after` from now, while a run goes on.
std::thread later(std::chrono::milliseconds after, std::function<void()> action) {
  return std::thread([after, action = std::move(action)] {
    std::this_thread::sleep_for(after);
    action();
  });
}

// A name missing from the hosts file fails the run: said on standard error,
// nothing on standard output, in each command's form.
TEST(OutcomesE2e, UnknownNamesAreReported) {
  Netns ns("unknown");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err_start;
  };
  const Case cases[] = {
      {{"ping", "-c", "1", "nowhere.example"}, 2, "ping: nowhere.example: I/O error: failed to lookup address information: "},
      {{"clockdiff", "nowhere.example"}, 1, "Error: I/O error: failed to lookup address information: "},
      {{"tracepath", "nowhere.example"}, 1, "Error: I/O error: failed to lookup address information: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    RunResult r = trelvix(ns, c.args, {.hosts = "192.0.2.2 far.example\n"});
    EXPECT_TRUE(ended_with(r, c.status));
    EXPECT_EQ(r.out, "") << r.describe();
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.describe();
  }
}

// clockdiff has no IPv6 form (no ICMPv6 timestamp message): an IPv6 target
// is refused before any output, never answered with a result that measured
// nothing.
TEST(OutcomesE2e, Ipv6TargetsRefusedBeforeAnyOutput) {
  Netns ns("v6refused");
  RunResult r = trelvix(ns, {"clockdiff", "::1"});
  EXPECT_TRUE(ended_with(r, 1));
  EXPECT_EQ(r.out, "") << r.describe();
  EXPECT_EQ(r.err, "Error: Configuration error: not available over IPv6\n") << r.describe();
}

// Standard output found closed is reopened on /dev/null before any socket
// opens: otherwise the ICMP socket would get descriptor 1 and the output
// would be written into it.
TEST(OutcomesE2e, ClosedStandardOutputIsNotASocket) {
  Netns ns("closedfd");
  RunResult r = shell(ns, "exec $TVX ping -c 1 127.0.0.1 >&-");
  EXPECT_TRUE(ended_with(r, 0));
  EXPECT_EQ(r.err, "") << r.describe();
}

// The link goes down a second into the run: every request after that is
// lost and counted, and the user hears of it once.
TEST(OutcomesE2e, LinkDownMidRunCountsLossesAndSaysSoOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {"ping", {"ping", "-c", "15", "-i", "0.2", PeerLink::kPeerIp}, "ping: sendto: Network is unreachable\n"},
      {"arping",
       {"arping", "-I", PeerLink::kHostIf, "-c", "15", "-i", "0.1", "-w", "0.1", PeerLink::kPeerIp},
       "arping: sendto: Network is down\n"},
      {"clockdiff", {"clockdiff", "--json", "-c", "30", PeerLink::kPeerIp}, "clockdiff: sendto: Network is unreachable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerLink link;
    Peer peer(link.far, link.peer_options());
    auto down = later(1000ms, [&] { link.host.sh("ip link set veth0 down"); });
    RunResult r = trelvix(link.host, c.args, {.time_limit = 20s});
    down.join();
    EXPECT_TRUE(ended_with(r, 0)); // replies came before the link went down
    EXPECT_EQ(r.err, c.err) << r.describe();
    if (std::string(c.name) == "ping") {
      EXPECT_EQ(ping_stat(r.out, 1), 15) << r.describe();
      EXPECT_GT(ping_stat(r.out, 2), 0) << r.describe();
      EXPECT_LT(ping_stat(r.out, 2), 15) << r.describe();
    } else if (std::string(c.name) == "arping") {
      EXPECT_NE(r.out.find("Sent 15 probes"), std::string::npos) << r.describe();
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(Received (\d+) response)"))) << r.describe();
      EXPECT_GT(std::stoi(m[1]), 0) << r.describe();
      EXPECT_LT(std::stoi(m[1]), 15) << r.describe();
    } else {
      const auto objects = trelvix::e2e::json_objects(r.out);
      ASSERT_FALSE(objects.empty()) << r.describe();
      EXPECT_EQ(objects.back()["type"], "clockdiff_result") << r.describe();
      EXPECT_GT(objects.back()["samples"].get<int>(), 0) << r.describe();
      EXPECT_LT(objects.back()["samples"].get<int>(), 30) << r.describe();
      int timeouts = 0;
      for (const auto& o : objects) timeouts += o["type"] == "timeout" ? 1 : 0;
      EXPECT_GT(timeouts, 0) << r.describe();
    }
  }
}

// Without a route every send fails: the run pauses 10 ms after each, so a
// second of -i 0 sends about a hundred requests, not a hundred thousand,
// and an interrupt still ends it with its statistics.
TEST(OutcomesE2e, NoRouteNeverSpins) {
  Netns ns("noroute");
  RunResult r = trelvix(ns, {"ping", "-i", "0", "203.0.113.9"}, {.time_limit = 10s, .sigint_after = 1000ms});
  EXPECT_TRUE(ended_with(r, 1));
  EXPECT_EQ(r.err, "ping: sendto: Network is unreachable\n\n") << r.describe(); // then the interrupt's newline
  const long sent = ping_stat(r.out, 1);
  EXPECT_GE(sent, 10) << r.describe();
  EXPECT_LE(sent, 200) << r.describe();
  EXPECT_EQ(ping_stat(r.out, 2), 0) << r.describe();
}

// Standard output and standard error on one stream: a notice comes where
// it happened, after the lines before it, however the lines are gathered
// into writes.
TEST(OutcomesE2e, NoticesKeepTheirPlaceAmongTheLines) {
  Netns ns("oneline");
  RunResult r = shell(ns, "exec $TVX ping -c 2 -i 0.2 203.0.113.9 2>&1");
  EXPECT_TRUE(ended_with(r, 1));
  EXPECT_TRUE(r.out.starts_with("PING 203.0.113.9 (203.0.113.9) 56(84) bytes of data.\n"
                                "ping: sendto: Network is unreachable\n\n"
                                "--- 203.0.113.9 ping statistics ---\n"))
      << r.describe();
}

// Output nobody can take ends the run at once with one message, in every
// output mode: a full device, and a closed pipe with SIGPIPE ignored (as
// service managers start programs). Otherwise the run would go on forever.
TEST(OutcomesE2e, LostOutputEndsTheRun) {
  Netns ns("lostout");
  for (const char* mode : {"", "--json", "--json-stream"}) {
    SCOPED_TRACE(mode);
    RunResult full = shell(ns, std::string("exec $TVX ping ") + mode + " -i 0.05 127.0.0.1 >/dev/full", {.time_limit = 10s});
    EXPECT_TRUE(ended_with(full, 1));
    EXPECT_EQ(full.err, "Error: Cannot write to standard output: No space left on device (os error 28)\n")
        << full.describe();

    RunResult pipe = shell(ns,
                           std::string("trap '' PIPE; { $TVX ping ") + mode +
                               " -i 0.05 127.0.0.1; echo status=$? >&2; } | head -c 1 >/dev/null",
                           {.time_limit = 10s});
    EXPECT_FALSE(pipe.timed_out) << pipe.describe();
    EXPECT_EQ(pipe.err, "Error: Cannot write to standard output: Broken pipe (os error 32)\nstatus=1\n")
        << pipe.describe();
  }
}

// An interrupt ends the wait in progress: well before the 30 s it would
// last, the run closes with its statistics.
TEST(OutcomesE2e, InterruptEndsTheWaitInProgress) {
  PeerLink link;
  PeerOptions po = link.peer_options();
  po.echo.drop = "2-1000"; // answers the first request of each run below
  Peer peer(link.far, po);

  RunResult pause = trelvix(link.host, {"ping", "-i", "30", PeerLink::kPeerIp},
                            {.time_limit = 5s, .sigint_on_stdout = "icmp_seq=1 "});
  EXPECT_TRUE(ended_with(pause, 0));
  EXPECT_EQ(ping_stat(pause.out, 1), 1) << pause.describe();
  EXPECT_EQ(pause.err, "\n") << pause.describe();

  RunResult wait = trelvix(link.host, {"ping", "-i", "0.1", "-W", "30", PeerLink::kPeerIp},
                           {.time_limit = 5s, .sigint_after = 1000ms});
  EXPECT_TRUE(ended_with(wait, 0));
  // The interrupted request is counted as lost.
  EXPECT_EQ(ping_stat(wait.out, 1), 2) << wait.describe();
  EXPECT_EQ(ping_stat(wait.out, 2), 1) << wait.describe();
}

// A look-up against a resolver that never answers is abandoned on
// interrupt, with nothing on standard output. The resolver's address is
// on the link but nobody owns it.
TEST(OutcomesE2e, InterruptAbandonsALookUp) {
  PeerLink link;
  for (const char* command : {"ping", "clockdiff", "tracepath"}) {
    SCOPED_TRACE(command);
    RunResult r = trelvix(link.host, {command, "slow.example"},
                          {.time_limit = 8s,
                           .sigint_after = 1000ms,
                           .hosts = "192.0.2.2 far.example\n",
                           .nsswitch = "hosts: files dns\n",
                           .resolv_conf = "nameserver 192.0.2.53\noptions timeout:30 attempts:1\n"});
    EXPECT_TRUE(ended_with(r, 1));
    EXPECT_EQ(r.out, "") << r.describe();
    EXPECT_EQ(r.err, "\n") << r.describe();
  }
}

// A second interrupt kills the process by the signal, even while it is
// blocked writing to a pipe nobody reads.
TEST(OutcomesE2e, SecondInterruptKills) {
#ifdef TRELVIX_PRODUCT_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer defers signal handlers while the thread is blocked in write(2)";
#endif
  Netns ns("secondint");
  RunResult r = shell(ns, "trap '' INT; { $TVX ping -i 0 127.0.0.1; echo status=$? >&2; } | sleep 3",
                      {.time_limit = 15s, .sigint_after = 1000ms, .second_sigint_after = 300ms});
  EXPECT_FALSE(r.timed_out) << r.describe();
  EXPECT_NE(r.err.find("status=130"), std::string::npos) << r.describe();
}

// -w bounds the whole run: the pause and the reply wait are cut at it.
TEST(OutcomesE2e, DeadlineBoundsTheWholeRun) {
  struct Case {
    const char* name;
    const char* option; // what would last 10 s
    bool silent;        // the peer never answers
    int status;
    long received;
  };
  for (const Case& c : {Case{"pause", "-i", false, 0, 1}, Case{"reply wait", "-W", true, 1, 0}}) {
    SCOPED_TRACE(c.name);
    PeerLink link;
    PeerOptions po = link.peer_options();
    po.echo.silent = c.silent;
    Peer peer(link.far, po);
    RunResult r = trelvix(link.host, {"ping", "-w", "1", c.option, "10", PeerLink::kPeerIp}, {.time_limit = 5s});
    EXPECT_TRUE(ended_with(r, c.status));
    EXPECT_EQ(ping_stat(r.out, 1), 1) << r.describe();
    EXPECT_EQ(ping_stat(r.out, 2), c.received) << r.describe();
    EXPECT_GE(ping_stat(r.out, 3), 900) << r.describe();
    EXPECT_LE(ping_stat(r.out, 3), 2500) << r.describe();
  }
}

// With every log record enabled, a reader of --json-stream still gets
// whole lines: each one is a JSON object or a whole log record.
TEST(OutcomesE2e, WholeLinesWithTraceLogging) {
  Netns ns("wholelines");
  RunResult r = trelvix(ns, {"ping", "--json-stream", "-c", "20", "-i", "0", "127.0.0.1"},
                        {.env = {{"TRELVIX_LOG", "trace"}}});
  EXPECT_TRUE(ended_with(r, 0));
  const std::regex log_line(R"(^\[\d{4}-\d\d-\d\d [0-9:.]+\] \[trelvix_[a-z_:]+\] \[(trace|debug|info|warning|error)\] .*$)");
  int json_lines = 0;
  std::string events;
  for (const std::string& line : lines_of(r.out)) {
    if (std::regex_match(line, log_line)) continue;
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    events += line + "\n";
    ++json_lines;
  }
  EXPECT_EQ(json_lines, 1 + 20 * 2 + 1) << r.describe();
  trelvix::e2e::expect_valid_events(events);
}

// Low limits give a clear error, never an abort: too few descriptors, and
// no thread for a name look-up (RLIMIT_NPROC binds only users, not root).
TEST(OutcomesE2e, LowLimitsGiveAClearError) {
  Netns ns("limits");
  // Under the sanitizers their own runtime needs descriptors too, and its
  // checks misfire when it has none: there the product is not what is tested.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::vector<long> nofiles;
#else
  const std::vector<long> nofiles = {4, 5, 6};
#endif
  for (long nofile : nofiles) {
    SCOPED_TRACE(nofile);
    RunResult r = trelvix(ns, {"ping", "-c", "1", "127.0.0.1"}, {.limits = {{RLIMIT_NOFILE, nofile}}});
    EXPECT_TRUE(ended_with(r, 1));
    EXPECT_TRUE(r.err.rfind("Failed building the Runtime: ", 0) == 0 || r.err.rfind("Error: ", 0) == 0)
        << r.describe();
  }

  ns.allow_ping_sockets(true);
  RunOptions one_thread{.unprivileged = true, .hosts = "127.0.0.1 local.example\n", .limits = {{RLIMIT_NPROC, 1}}};
#if defined(__SANITIZE_ADDRESS__)
  // The leak check at exit needs a thread of its own, which the limit forbids.
  const char* asan = std::getenv("ASAN_OPTIONS");
  one_thread.env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
#endif
  RunResult r = trelvix(ns, {"ping", "-c", "1", "local.example"}, one_thread);
  EXPECT_TRUE(ended_with(r, 1));
  EXPECT_EQ(r.out, "") << r.describe();
  EXPECT_EQ(r.err, "Error: Failed to start a thread for name look-ups: Resource temporarily unavailable (os error 11)\n")
      << r.describe();
}

} // namespace
