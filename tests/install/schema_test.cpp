// The published schema (docs/trelvix-events.schema.json) against the JSON
// formatter itself: every event variant, with its optional members both
// absent and present, in both layouts, must validate. A member added to or
// renamed in the formatter without the schema fails here before any
// end-to-end test runs. The schema must also refuse what no run writes.
// A ping run of many targets is here too: its list (which writes nothing),
// then its events, each naming its target.
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "trelvix/output/json.hpp"
#include "json_output.hpp"
#include "trelvix/core/types/events.hpp"

namespace {

using namespace trelvix::core;

// Each variant with plausible values; where a member may be absent (null),
// once with it absent and once with it present.
std::vector<ProbeEvent> every_event() {
  // One address of each family from the documentation ranges: events that carry an address must
  // pass the schema in both notations.
  const auto v4 = asio::ip::make_address("192.0.2.7");
  const auto v6 = asio::ip::make_address("2001:db8::7");
  // Three sent and two received give a loss of 1/3, so a percentage with a long fraction gets
  // formatted too.
  RawSummary answered{3, 2, 33.33333333333333, 2002, 40, 50, 60, 8};
  // With no reply there is nothing to time: the empty braces leave the four round-trip members
  // unset, while the loss is still a real 100.
  RawSummary unanswered{2, 0, 100.0, 1001, {}, {}, {}, {}};
  // With nothing sent the loss would be 0/0, hence NaN. JSON has no such number, so the formatter
  // has to write something else that the schema accepts.
  RawSummary nothing_sent{0, 0, std::numeric_limits<double>::quiet_NaN(), 0, {}, {}, {}, {}};
  event::TracepathHop no_reply;
  no_reply.ttl = 3;
  // Later events refer to this list by index: 0 is web1.example with the IPv4 address, 1 the odd
  // name with the IPv6 one. The odd name holds a control byte and a multi-byte UTF-8 character, so
  // it exercises string escaping.
  const auto targets = std::make_shared<const std::vector<Target>>(
      std::vector<Target>{{"web1.example", v4}, {"odd\x1b\xe2\x80\xae name", v6}});
  const event::Received many_reply{4, 52, 64, 64, v6, 1};
  // Order matters: the target list must come before the events that carry a target index, because
  // the formatter learns the names from it. The run totals agree with the target summaries: 3 + 2
  // = 5 transmitted, 1 late, 2 duplicates.
  return {
      event::Sent{65535, 64},
      event::Received{1, 52, 64, 64, v4},
      event::Received{1, 52, 64, 64, v6},
      event::Timeout{7},
      event::IcmpError{2, 11, 0, "Time to live exceeded (from 198.51.100.1)"},
      event::DnsResolved{"host.example", {v6, v4}},
      event::Summary{answered, "host.example"},
      event::Summary{unanswered, "192.0.2.7"},
      event::Summary{nothing_sent, "192.0.2.7"},
      event::ArpReceived{0, 412, "02:00:00:00:0D:01", v4},
      event::ArpDuplicate{1, "02:00:00:00:0D:02", v4},
      event::ArpReceived{0, 412, "02:00:00:00:0D:01", v6, event::NeighbourFlags{false, true, true}},
      event::ArpDuplicate{1, "02:00:00:00:0D:02", v6, event::NeighbourFlags{true, false, false}},
      event::TracepathHop{2, v6, "router.example", 388, 1280, -1, true, 1, 3},
      event::TracepathHop{1, v4, std::nullopt, 210, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
      no_reply,
      event::PmtuDiscovered{1280, 2, 3},
      event::ClockdiffResult{-1500, 250, 10},
      event::ClockdiffResult{std::nullopt, std::nullopt, 0},
      event::TargetList{targets},
      event::Sent{1, 64, 0},
      event::Received{1, 52, 64, 64, v4, 0},
      event::Timeout{2, 1},
      event::IcmpError{3, 3, 1, "Destination Host Unreachable (from 198.51.100.1)", 0},
      event::LateReply{many_reply},
      event::DuplicateReply{many_reply},
      event::TargetSummary{0, answered, 1, 2},
      event::TargetSummary{1, unanswered, 0, 0},
      event::TargetSummary{1, nothing_sent, 0, 0},
      event::RunTotals{2, 1, 1, 5, 2, 1, 2, 1},
  };
}

// Guards the test below: a variant added to ProbeEvent without a case in every_event() leaves its
// slot false and fails here.
TEST(EventSchema, TheCasesCoverEveryVariant) {
  std::vector<bool> seen(std::variant_size_v<ProbeEvent>);
  for (const ProbeEvent& e : every_event()) seen[e.index()] = true;
  // EXPECT rather than ASSERT, so a single run reports all uncovered variants; i is the position
  // in the variant's type list.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no case of variant " << i;
}

TEST(EventSchema, EveryEventOfBothLayoutsValidates) {
  for (const bool pretty : {true, false}) {
    SCOPED_TRACE(pretty ? "--json" : "--json-stream");
    // One formatter serves a whole pass, since it must still hold the target list when indexed
    // events arrive. The second layout starts with a fresh one.
    trelvix::output::JsonFormatter formatter(pretty);
    std::string out;
    for (const ProbeEvent& e : every_event()) {
      const auto text = formatter.format_event(e);
      if (std::holds_alternative<event::TargetList>(e)) {
        // The message is evaluated only when the expectation fails, that is when text holds a
        // value, so the dereference is valid.
        EXPECT_FALSE(text) << *text; // the list is only remembered
        continue;
      }
      // ASSERT leaves the test here, because the next line dereferences text.
      ASSERT_TRUE(text) << event_tag(e);
      out += *text + "\n";
    }
    // An empty report means no violation; comparing it with "" prints the whole report on failure.
    EXPECT_EQ(trelvix::e2e::schema_violations(out), "");
  }
}

TEST(EventSchema, RefusesWhatNoRunWrites) {
  // Position matters: the first entry becomes object 1 in the report. Adjacent raw literals join
  // into one JSON text.
  const std::pair<const char*, const char*> cases[] = {
      {"unknown type", R"({"type":"hop"})"},
      {"no type", R"({"seq":1,"size":64})"},
      {"missing member", R"({"type":"sent","seq":1})"},
      {"extra member", R"({"type":"timeout","seq":1,"rtt_us":5})"},
      {"negative time", R"({"type":"received","seq":1,"rtt_us":-1,"ttl":64,"size":64,"from":"127.0.0.1"})"},
      {"not an address", R"({"type":"received","seq":1,"rtt_us":1,"ttl":64,"size":64,"from":"127.0.0"})"},
      {"sequence beyond 16 bits", R"({"type":"timeout","seq":65536})"},
      {"lower-case MAC", R"({"type":"arp_duplicate","seq":0,"from_mac":"02:00:00:00:0d:01","from_ip":"192.0.2.2"})"},
      {"loss above 100", R"({"type":"summary","transmitted":1,"received":0,"loss_percent":101.0,"time_ms":0,)"
                         R"("rtt_min_us":null,"rtt_avg_us":null,"rtt_max_us":null,"rtt_mdev_us":null,"destination":"x"})"},
      {"string where a number belongs", R"({"type":"pmtu_discovered","pmtu":"1500","hops":1,"back":1})"},
      {"an offset without a sample", R"({"type":"clockdiff_result","offset_us":0,"delay_us":0,"samples":0})"},
      {"a sample without an offset", R"({"type":"clockdiff_result","offset_us":null,"delay_us":5,"samples":1})"},
      {"the target list, which is never written", R"({"type":"targets"})"},
      {"a target without its address", R"({"type":"sent","target":"web1","seq":1,"size":64})"},
      {"an address without its target", R"({"type":"timeout","addr":"192.0.2.1","seq":1})"},
      {"a target's address that is none", R"({"type":"timeout","target":"web1","addr":"web1","seq":1})"},
      {"a late reply about no target", R"({"type":"late","seq":1,"rtt_us":1,"ttl":64,"size":64,"from":"192.0.2.1"})"},
      {"a target summary with the run's time",
       R"({"type":"target_summary","target":"a","addr":"192.0.2.1","transmitted":1,"received":1,"loss_percent":0.0,)"
       R"("time_ms":0,"rtt_min_us":1,"rtt_avg_us":1,"rtt_max_us":1,"rtt_mdev_us":0,"late":0,"duplicates":0})"},
      {"run totals without a member",
       R"({"type":"run_totals","targets":1,"answered":1,"unanswered":0,"transmitted":1,"received":1,"late":0,)"
       R"("duplicates":0})"},
  };
  // One run of the validator; it names each object it refuses by number.
  std::string all;
  // Exactly one object per case, in array order, keeps the validator's numbering in step with the
  // index.
  for (const auto& c : cases) all += std::string(c.second) + "\n";
  const std::string report = trelvix::e2e::schema_violations(all);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Numbers start at 1, hence i + 1. The trailing space ends the number: without it, a search
    // for object 1 would also match object 10.
    EXPECT_NE(report.find("object " + std::to_string(i + 1) + " "), std::string::npos) << cases[i].first << "\n" << report;
  }
}

} // namespace
