// trelvix ping with many targets, end to end: the real binary against a
// kernel that answers a whole prefix, refuses another with ICMP errors and
// drops a third, and against the scripted peer holding its replies past
// the wait.
#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_output.hpp"
#include "lab.hpp"
#include "lines.hpp"
#include "ping_run.hpp"
#include "prefixes_lab.hpp"

namespace {

using namespace trelvix::lab;
using namespace std::chrono_literals;
using nlohmann::json;
using trelvix::e2e::json_objects;
using trelvix::e2e::lines_of;
using trelvix::e2e::ping;
using trelvix::e2e::Prefixes;
using trelvix::e2e::summaries;

const json* totals(const std::vector<json>& objects) {
  return !objects.empty() && objects.back().at("type") == "run_totals" ? &objects.back() : nullptr;
}

// Answered, refused, dropped and unresolvable targets of both families in
// one run, two names for one address among them: each is counted by its
// own answers, on both kinds of socket.
TEST(PingManyE2e, EachTargetCountedByItsOwnAnswers) {
  Prefixes lab;
  const std::string hosts = "198.18.0.5 alpha\n198.18.0.5 beta\n2001:db8:1::7 six\n";
  const std::vector<std::string> targets = {"198.18.0.1", "alpha", "beta", "six", "2001:db8:1::2",
                                            "203.0.113.9", "198.51.100.7", "nowhere.test"};
  for (bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "datagram socket" : "raw socket");
    std::vector<std::string> args = {"-c", "3", "-i", "0.2", "-W", "0.5", "--json-stream"};
    args.insert(args.end(), targets.begin(), targets.end());
    RunResult r = ping(lab.host, args, {.unprivileged = unprivileged, .hosts = hosts});
    EXPECT_EQ(r.status, 2) << r.describe(); // a name did not resolve
    EXPECT_NE(r.err.find("ping: nowhere.test: "), std::string::npos) << r.describe();
    const auto objects = json_objects(r.out);
    const auto by_target = summaries(objects);
    struct Expect {
      const char* target;
      const char* addr;
      int received;
    };
    for (const Expect& e : {Expect{"198.18.0.1", "198.18.0.1", 3}, Expect{"alpha", "198.18.0.5", 3},
                            Expect{"beta", "198.18.0.5", 3}, Expect{"six", "2001:db8:1::7", 3},
                            Expect{"2001:db8:1::2", "2001:db8:1::2", 3}, Expect{"203.0.113.9", "203.0.113.9", 0},
                            Expect{"198.51.100.7", "198.51.100.7", 0}}) {
      SCOPED_TRACE(e.target);
      ASSERT_TRUE(by_target.contains(e.target)) << r.describe();
      const json& s = by_target.at(e.target);
      EXPECT_EQ(s.at("addr"), e.addr);
      EXPECT_EQ(s.at("transmitted"), 3);
      EXPECT_EQ(s.at("received"), e.received);
      EXPECT_EQ(s.at("late"), 0);
      EXPECT_EQ(s.at("duplicates"), 0);
    }
    EXPECT_FALSE(by_target.contains("nowhere.test"));
    // The refused target's errors are its own; the dropped one has none.
    int errors_for_refused = 0;
    for (const auto& o : objects) {
      if (o.at("type") != "icmp_error") continue;
      EXPECT_EQ(o.at("target"), "203.0.113.9") << o;
      ++errors_for_refused;
    }
    EXPECT_EQ(errors_for_refused, 3) << r.describe();
    const json* t = totals(objects);
    ASSERT_NE(t, nullptr) << r.describe();
    EXPECT_EQ(*t, (json{{"type", "run_totals"}, {"targets", 7}, {"answered", 5}, {"unanswered", 2},
                        {"transmitted", 21}, {"received", 15}, {"late", 0}, {"duplicates", 0}, {"unresolved", 1}}));
  }
}

// The text form: a line per reply, then a summary line per target in the
// order given; the status says whether every target answered.
TEST(PingManyE2e, TextSummariesAndStatus) {
  Prefixes lab;
  RunResult all = ping(lab.host, {"-c", "2", "-i", "0.2", "198.18.0.1", "2001:db8:1::1"});
  EXPECT_EQ(all.status, 0) << all.describe();
  const auto lines = lines_of(all.out);
  ASSERT_GE(lines.size(), 3u) << all.describe();
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2],
                               std::regex(R"(198\.18\.0\.1 \(198\.18\.0\.1\) 2 transmitted, 2 received, 0% loss, )"
                                          R"(rtt min/avg/max/mdev = [0-9.]+/[0-9.]+/[0-9.]+/[0-9.]+ ms)")))
      << all.describe();
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(2001:db8:1::1 \(2001:db8:1::1\) 2 transmitted, 2 received, 0% loss, rtt .*)")))
      << all.describe();
  EXPECT_NE(all.out.find("64 bytes from 2001:db8:1::1: icmp_seq=2 ttl=64 time="), std::string::npos) << all.describe();

  RunResult some = ping(lab.host, {"-q", "-c", "2", "-i", "0.2", "-W", "0.3", "198.18.0.1", "198.51.100.7"});
  EXPECT_EQ(some.status, 1) << some.describe();
  EXPECT_EQ(some.out,
            "\n" + lines_of(some.out)[1] + "\n198.51.100.7 (198.51.100.7) 2 transmitted, 0 received, 100% loss\n")
      << some.describe();
}

// -g and -f: every address of a prefix, every line of a list.
TEST(PingManyE2e, PrefixesAndLists) {
  Prefixes lab;
  RunResult swept = ping(lab.host, {"-q", "-c", "1", "--rate", "2000", "--json-stream", "-g", "198.18.0.0/28"});
  EXPECT_EQ(swept.status, 0) << swept.describe();
  const auto objects = json_objects(swept.out);
  const json* t = totals(objects);
  ASSERT_NE(t, nullptr) << swept.describe();
  EXPECT_EQ(t->at("targets"), 14); // without the network and broadcast addresses
  EXPECT_EQ(t->at("received"), 14);

  const std::string list = "/tmp/trelvix-many-list";
  lab.host.sh("printf '# watched\\n198.18.0.3\\n\\n  2001:db8:1::3  \\n' > " + list);
  RunResult listed = ping(lab.host, {"-q", "-c", "1", "-f", list});
  lab.host.sh("rm -f " + list);
  EXPECT_EQ(listed.status, 0) << listed.describe();
  EXPECT_NE(listed.out.find("\n198.18.0.3 (198.18.0.3) 1 transmitted, 1 received, 0% loss"), std::string::npos)
      << listed.describe();
  EXPECT_NE(listed.out.find("\n2001:db8:1::3 (2001:db8:1::3) 1 transmitted, 1 received, 0% loss"), std::string::npos)
      << listed.describe();
}

// Replies held past the wait are late: reported, never received, never a
// second loss.
TEST(PingManyE2e, RepliesAfterTheWaitAreLate) {
  PeerLink link;
  PeerOptions o = link.peer_options();
  o.echo.delay_ms = 700;
  Peer peer(link.far, o);
  RunResult r = ping(link.host, {"-c", "3", "-i", "0.5", "-W", "0.3", "--json-stream", "198.18.0.1", "198.18.0.2"});
  EXPECT_EQ(r.status, 1) << r.describe();
  const auto objects = json_objects(r.out);
  int late_events = 0;
  for (const auto& o : objects) {
    if (o.at("type") == "late") ++late_events;
    EXPECT_NE(o.at("type"), "received") << o;
  }
  const auto by_target = summaries(objects);
  std::int64_t late = 0;
  for (const char* target : {"198.18.0.1", "198.18.0.2"}) {
    ASSERT_TRUE(by_target.contains(target)) << r.describe();
    const json& s = by_target.at(target);
    EXPECT_EQ(s.at("transmitted"), 3);
    EXPECT_EQ(s.at("received"), 0);
    EXPECT_GE(s.at("late").get<int>(), 1) << s; // the last ones may come after the run
    EXPECT_EQ(s.at("duplicates"), 0);
    late += s.at("late").get<int>();
  }
  EXPECT_EQ(late, late_events);
}

// Two runs on the same targets at once, both on raw sockets that see each
// other's replies: each counts exactly its own.
TEST(PingManyE2e, TwoRunsAtOnceCountOnlyTheirOwn) {
  Prefixes lab;
  std::vector<std::string> args = {"-q", "-c", "5", "-i", "0.2", "--json-stream"};
  for (int i = 1; i <= 60; ++i) args.push_back("198.18.0." + std::to_string(i));
  auto first = std::async(std::launch::async, [&] { return ping(lab.host, args); });
  RunResult second = ping(lab.host, args);
  RunResult one = first.get();
  for (const RunResult* r : {&one, &second}) {
    EXPECT_EQ(r->status, 0) << r->describe();
    const auto objects = json_objects(r->out);
    const json* t = totals(objects);
    ASSERT_NE(t, nullptr) << r->describe();
    EXPECT_EQ(t->at("transmitted"), 300);
    EXPECT_EQ(t->at("received"), 300);
    EXPECT_EQ(t->at("duplicates"), 0);
    EXPECT_EQ(t->at("late"), 0);
  }
}

// Output slower than the replies (16,382 targets at 100,000 requests a
// second, JSON to a reader that takes 4 KB a millisecond and keeps the
// last line) throttles the run: the event channel stays full, and no reply
// waits unread in the socket until its request is taken for lost.
TEST(PingManyE2e, SlowOutputLosesNoReply) {
  Prefixes lab;
  lab.far.sh("ip route add local 198.18.0.0/18 dev lo");
  lab.host.route("198.18.0.0/18", "192.0.2.2");
  const std::string command = "set -o pipefail; " + trelvix_bin() +
                              " ping --json-stream -c 4 -i 0.5 --rate 100000 -g 198.18.0.0/18 | python3 -c '"
                              "import sys, time\n"
                              "tail = b\"\"\n"
                              "while chunk := sys.stdin.buffer.read1(4096):\n"
                              "    tail = (tail + chunk)[-4096:]; time.sleep(0.001)\n"
                              "sys.stdout.buffer.write(tail.splitlines()[-1] + b\"\\n\")'";
  RunResult r = run(lab.host, {.argv = {"bash", "-c", command}, .time_limit = 180s});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto objects = json_objects(r.out);
  const json* t = totals(objects);
  ASSERT_NE(t, nullptr) << r.err;
  EXPECT_EQ(*t, (json{{"type", "run_totals"}, {"targets", 16382}, {"answered", 16382}, {"unanswered", 0},
                      {"transmitted", 65528}, {"received", 65528}, {"late", 0}, {"duplicates", 0},
                      {"unresolved", 0}}));
}

// The first Ctrl-C ends every wait at once and prints every summary.
TEST(PingManyE2e, InterruptPrintsEverySummary) {
  Prefixes lab;
  RunResult r = ping(lab.host, {"-q", "-i", "0.2", "198.18.0.1", "198.18.0.2", "198.51.100.7"},
                     {.time_limit = 10s, .sigint_after = 1500ms});
  EXPECT_EQ(r.status, 1) << r.describe(); // the dropped target never answered
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.describe();
  EXPECT_EQ(lines[0], "");
  EXPECT_TRUE(lines[1].starts_with("198.18.0.1 (198.18.0.1) ")) << r.describe();
  EXPECT_TRUE(lines[2].starts_with("198.18.0.2 (198.18.0.2) ")) << r.describe();
  EXPECT_TRUE(lines[3].starts_with("198.51.100.7 (198.51.100.7) ")) << r.describe();
  EXPECT_NE(lines[3].find(" 100% loss"), std::string::npos) << r.describe();
}

// More than the rate allows: the interval is stretched, and the run says so.
TEST(PingManyE2e, RateStretchesTheInterval) {
  Prefixes lab;
  RunResult r = ping(lab.host, {"-q", "-c", "1", "-i", "0.1", "--rate", "20", "198.18.0.1", "198.18.0.2",
                                "198.18.0.3", "198.18.0.4"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "ping: 4 targets every 0.1 s exceed --rate 20: each target is probed every 0.2 s\n")
      << r.describe();
}

} // namespace
