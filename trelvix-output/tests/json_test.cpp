/*
 * Checks JsonFormatter both by its exact text and by what a parser reads back from it. The helper
 * formatted() gives an event to a fresh formatter and, for a run of many, feeds it the target list
 * first, because later events carry just an index into that list. The parameterized suite compares
 * the parsed compact and pretty texts with one expected object, member order included. For events
 * about a listed target, about() builds that object from its own copy of the names and addresses
 * in kTargets, so the two must be changed together.
 */
#include "trelvix/output/json.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace trelvix::output {
namespace {

namespace ev = core::event;
using core::IpAddr;
using core::ProbeEvent;
using ojson = nlohmann::ordered_json;

// make_address throws on malformed text. kTargets and kReply call this during static
// initialization, where a throw ends the program before a test has run.
IpAddr ip(const char* text) { return asio::ip::make_address(text); }

// The first event of a run of many: its targets, named by index later.
// The second name holds an escape and a right-to-left override.
const ProbeEvent kTargets = ev::TargetList{std::make_shared<const std::vector<core::Target>>(
    std::vector<core::Target>{{"web1", ip("198.51.100.7")}, {"v6\x1b\xe2\x80\xae.example", ip("2001:db8::7")}})};

// One event through a fresh formatter, after the run's target list when
// `many`.
std::string formatted(const ProbeEvent& e, bool pretty_layout, bool many) {
  // A new formatter for each call, so that a target list fed in one call cannot affect the next.
  JsonFormatter f(pretty_layout);
  if (many) {
    // The list has to come before the event, whose index is resolved against it, and must itself
    // print nothing.
    EXPECT_EQ(f.format_event(kTargets), std::nullopt);
  }
  auto out = f.format_event(e);
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
  // With no output the caller gets an empty string, and the failure is already recorded.
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}
std::string compact(const ProbeEvent& e, bool many = false) { return formatted(e, false, many); }
std::string pretty(const ProbeEvent& e, bool many = false) { return formatted(e, true, many); }

// Full texts: layout, member order, number forms and escapes all show here.
TEST(JsonLayout, DnsResolvedBothModes) {
  const ProbeEvent e = ev::DnsResolved{"example", {ip("192.0.2.7")}};
  // Two spaces per level, one array element per line, and no newline after the closing brace.
  EXPECT_EQ(pretty(e), "{\n"
                       "  \"type\": \"dns_resolved\",\n"
                       "  \"hostname\": \"example\",\n"
                       "  \"addresses\": [\n"
                       "    \"192.0.2.7\"\n"
                       "  ]\n"
                       "}");
  EXPECT_EQ(compact(e), R"({"type":"dns_resolved","hostname":"example","addresses":["192.0.2.7"]})");
}

TEST(JsonLayout, EmptyAddressListBothModes) {
  const ProbeEvent e = ev::DnsResolved{"nothing.example", {}};
  EXPECT_EQ(compact(e), R"({"type":"dns_resolved","hostname":"nothing.example","addresses":[]})");
  // An empty array stays "[]" on one line in the pretty layout too, with no line break between its
  // brackets.
  EXPECT_EQ(pretty(e), "{\n  \"type\": \"dns_resolved\",\n  \"hostname\": \"nothing.example\",\n  \"addresses\": []\n}");
}

TEST(JsonLayout, SummaryFlattenedWithNulls) {
  // The inner braces hold transmitted, received, loss, time and the four round-trip values. An
  // empty {} there is a missing value and not zero, so it must print as null.
  const ProbeEvent no_rtt = ev::Summary{{3, 0, 100.0, 2004, {}, {}, {}, {}}, "192.0.2.1"};
  // The inner summary gets no object of its own: its members stand directly in the event, and
  // destination follows them.
  EXPECT_EQ(compact(no_rtt),
            R"({"type":"summary","transmitted":3,"received":0,"loss_percent":100.0,"time_ms":2004,)"
            R"("rtt_min_us":null,"rtt_avg_us":null,"rtt_max_us":null,"rtt_mdev_us":null,"destination":"192.0.2.1"})");
  // 100.0 / 3.0 prints as 33.333333333333336, while (1.0 / 3.0) * 100.0 in LossPercentForms is a
  // neighbouring double that prints as 33.33333333333333. Rewriting either expression changes the
  // expected digits.
  const ProbeEvent full = ev::Summary{{3, 2, 100.0 / 3.0, 2003, 11000, 11500, 12000, 408}, "192.0.2.1"};
  EXPECT_EQ(pretty(full), "{\n"
                          "  \"type\": \"summary\",\n"
                          "  \"transmitted\": 3,\n"
                          "  \"received\": 2,\n"
                          "  \"loss_percent\": 33.333333333333336,\n"
                          "  \"time_ms\": 2003,\n"
                          "  \"rtt_min_us\": 11000,\n"
                          "  \"rtt_avg_us\": 11500,\n"
                          "  \"rtt_max_us\": 12000,\n"
                          "  \"rtt_mdev_us\": 408,\n"
                          "  \"destination\": \"192.0.2.1\"\n"
                          "}");
}

TEST(JsonLayout, NoReplyHopIsAllNull) {
  // In order: ttl, addr, hostname, rtt_us, pmtu, asymm, reached, icmp_type and icmp_code. reached
  // is a plain bool, so it prints false where the missing values print null.
  const ProbeEvent e = ev::TracepathHop{1, {}, {}, {}, {}, {}, false, {}, {}};
  EXPECT_EQ(compact(e),
            R"({"type":"tracepath_hop","ttl":1,"addr":null,"hostname":null,"rtt_us":null,"pmtu":null,)"
            R"("asymm":null,"reached":false,"icmp_type":null,"icmp_code":null})");
}

TEST(JsonLayout, LossPercentForms) {
  // Shortest round-trip text, always with a fraction; NaN and infinity are null.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {100.0, "100.0"},
      {(1.0 / 3.0) * 100.0, "33.33333333333333"},
      {12.5, "12.5"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [loss, text] : cases) {
    const std::string out = compact(ev::Summary{{1, 0, loss, 0, {}, {}, {}, {}}, ""});
    // The comma in the search string pins the end of the number; without it "12.5" would also be
    // found in "12.50".
    EXPECT_NE(out.find(std::string("\"loss_percent\":") + text + ","), std::string::npos) << out;
  }
}

// In the message, the space after \x1b ends the escape: a C++ hex escape takes all the hex digits
// that follow it, and f is one.
TEST(JsonStrings, EscapesQuoteBackslashAndControls) {
  // DEL and C1 as \u escapes too, like every code point escaped in text
  // (the whole set: escape_test.cpp); a backslash before one stays itself.
  const ProbeEvent e = ev::IcmpError{7, 3, 1, "a\"b\\c\nd\te\x1b f\x7f g\x01\b\f\r\\\xc2\x9b"};
  EXPECT_EQ(compact(e), "{\"type\":\"icmp_error\",\"seq\":7,\"icmp_type\":3,\"icmp_code\":1,"
                        "\"message\":\"a\\\"b\\\\c\\nd\\te\\u001b f\\u007f g\\u0001\\b\\f\\r\\\\\\u009b\"}");
}

TEST(JsonStrings, InvalidUtf8IsReplacedNotLost) {
  // A target typed on the command line in a Latin-1 terminal, and a truncated sequence.
  for (bool mode : {false, true}) {
    // e9 would open a three-byte sequence, but "-" is no continuation byte; e2 82 opens one that
    // the end of the string cuts short.
    const auto out = JsonFormatter(mode).format_event(ev::DnsResolved{"caf\xe9-\xe2\x82", {ip("192.0.2.1")}});
    ASSERT_TRUE(out.has_value());
    const auto j = ojson::parse(*out);
    const std::string name = j.at("hostname");
    // rfind with position 0 matches at the start alone, so this is a prefix test. The "-" after
    // the U+FFFD shows that the good byte after the bad one survived. How many replacements the
    // cut-off tail gets is left open.
    EXPECT_EQ(name.rfind("caf\xef\xbf\xbd-", 0), 0u) << name; // U+FFFD in place of the bad byte
    // U+FFFD is ef bf bd in UTF-8, so an e9 found here could only be the raw input byte.
    EXPECT_EQ(name.find('\xe9'), std::string::npos);
    // The bad name must not cost the event its other members.
    EXPECT_EQ(j.at("addresses"), ojson::array({"192.0.2.1"}));
  }
  // Valid non-ASCII text is copied as is.
  EXPECT_EQ(compact(ev::DnsResolved{"m\xc3\xbcnchen", {}}),
            "{\"type\":\"dns_resolved\",\"hostname\":\"m\xc3\xbcnchen\",\"addresses\":[]}");
}

TEST(JsonAddresses, Ipv6InCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"}, // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, // a single zero field stays
      {"2001:DB8::ABCD", "2001:db8::abcd"},
      {"::", "::"},
  };
  for (const auto& [in, out] : cases) {
    // Only the address matters here; the numbers fill seq, rtt_us, ttl and size.
    const auto j = ojson::parse(compact(ev::Received{1, 1, 64, 64, ip(in)}));
    // Compared as text: two spellings of one address are equal once parsed, so comparing addresses
    // would hide a wrong form.
    EXPECT_EQ(j.at("from"), out) << in;
  }
}

// Every variant in both modes: both texts parse to the same object, with
// members in the documented order and values of the documented types.
struct JsonCase {
  // Becomes the last part of the gtest name, so it must be unique within its suite and made of
  // letters, digits and underscores.
  const char* name;
  ProbeEvent event;
  // Ordered, so the sequence in which the members are written in a case is part of what is
  // expected.
  ojson expected;
  bool many = false; // formatted after the target list
};
// gtest finds this by argument-dependent lookup and prints a failing case by its name; without it
// the parameter would show as a dump of bytes.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

// Shared by two suites of cases: AllVariants, formatted without a target list, and RunOfMany,
// formatted after one.
class JsonVariants : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonVariants, ParsesBackInOrderInBothModes) {
  const auto& c = GetParam();
  const std::string line = compact(c.event, c.many);
  const std::string block = pretty(c.event, c.many);
  // The compact form has to stay on one line, even for an event with nested members such as flags.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(block.find("\n  \"type\": "), std::string::npos);
  const auto a = ojson::parse(line);
  const auto b = ojson::parse(block);
  EXPECT_EQ(a, c.expected) << line; // ordered_json compares member order too
  EXPECT_EQ(b, c.expected) << block;
  // Compares the order of the keys on its own, so that a failure shows two short lists. It covers
  // the top level; the order inside a nested object such as flags rests on the comparisons above.
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  std::vector<std::string> want;
  for (const auto& [k, v] : c.expected.items()) want.push_back(k);
  EXPECT_EQ(keys, want);
}

// Adds the members one by one, and an ordered object keeps them in that sequence. Starting from
// object() makes an empty list {} and not null. A key given twice would keep its first place and
// take the last value.
ojson obj(std::initializer_list<std::pair<const char*, ojson>> members) {
  ojson j = ojson::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

// The events leave out their target index, and no expected object has target members. The extreme
// values (65535, 4294967295, INT64_MIN, UINT64_MAX) would show a number narrowed or given the
// wrong sign on its way out, and a ttl of 255 one printed as a character.
INSTANTIATE_TEST_SUITE_P(
    AllVariants, JsonVariants,
    ::testing::Values(
        JsonCase{"sent", ev::Sent{65535, 64}, obj({{"type", "sent"}, {"seq", 65535}, {"size", 64}})},
        JsonCase{"received", ev::Received{1, 11234, 57, 64, ip("192.0.2.1")},
                 obj({{"type", "received"}, {"seq", 1}, {"rtt_us", 11234}, {"ttl", 57}, {"size", 64},
                      {"from", "192.0.2.1"}})},
        JsonCase{"timeout", ev::Timeout{4}, obj({{"type", "timeout"}, {"seq", 4}})},
        JsonCase{"icmp_error_empty", ev::IcmpError{2, 11, 0, ""},
                 obj({{"type", "icmp_error"}, {"seq", 2}, {"icmp_type", 11}, {"icmp_code", 0}, {"message", ""}})},
        JsonCase{"dns_two", ev::DnsResolved{"h", {ip("192.0.2.1"), ip("198.51.100.2")}},
                 obj({{"type", "dns_resolved"}, {"hostname", "h"}, {"addresses", {"192.0.2.1", "198.51.100.2"}}})},
        JsonCase{"summary_nothing_sent", ev::Summary{{0, 0, 0.0, 2500, {}, {}, {}, {}}, "d"},
                 obj({{"type", "summary"}, {"transmitted", 0}, {"received", 0}, {"loss_percent", 0.0},
                      {"time_ms", 2500}, {"rtt_min_us", nullptr}, {"rtt_avg_us", nullptr}, {"rtt_max_us", nullptr},
                      {"rtt_mdev_us", nullptr}, {"destination", "d"}})},
        JsonCase{"arp_received", ev::ArpReceived{3, 900, "02:00:00:00:00:0A", ip("192.0.2.9")},
                 obj({{"type", "arp_received"}, {"seq", 3}, {"rtt_us", 900}, {"from_mac", "02:00:00:00:00:0A"},
                      {"from_ip", "192.0.2.9"}})},
        JsonCase{"arp_duplicate", ev::ArpDuplicate{3, "02:00:00:00:00:0B", ip("192.0.2.9")},
                 obj({{"type", "arp_duplicate"}, {"seq", 3}, {"from_mac", "02:00:00:00:00:0B"},
                      {"from_ip", "192.0.2.9"}})},
        // Over IPv6 the advertisement's flags follow, in one object.
        JsonCase{"neighbour_received",
                 ev::ArpReceived{3, 900, "02:00:00:00:00:0A", ip("2001:db8::9"), ev::NeighbourFlags{false, true, true}},
                 obj({{"type", "arp_received"}, {"seq", 3}, {"rtt_us", 900}, {"from_mac", "02:00:00:00:00:0A"},
                      {"from_ip", "2001:db8::9"},
                      {"flags", obj({{"router", false}, {"solicited", true}, {"override", true}})}})},
        JsonCase{"neighbour_duplicate",
                 ev::ArpDuplicate{3, "02:00:00:00:00:0B", ip("2001:db8::9"), ev::NeighbourFlags{true, false, false}},
                 obj({{"type", "arp_duplicate"}, {"seq", 3}, {"from_mac", "02:00:00:00:00:0B"},
                      {"from_ip", "2001:db8::9"},
                      {"flags", obj({{"router", true}, {"solicited", false}, {"override", false}})}})},
        JsonCase{"tracepath_hop_full",
                 ev::TracepathHop{255, ip("203.0.113.1"), "r\x1b.example", 1500, 1400, -3, true, 3, 13},
                 obj({{"type", "tracepath_hop"}, {"ttl", 255}, {"addr", "203.0.113.1"},
                      {"hostname", "r\x1b.example"}, {"rtt_us", 1500}, {"pmtu", 1400}, {"asymm", -3},
                      {"reached", true}, {"icmp_type", 3}, {"icmp_code", 13}})},
        JsonCase{"pmtu_discovered", ev::PmtuDiscovered{4294967295u, 12, 255},
                 obj({{"type", "pmtu_discovered"}, {"pmtu", 4294967295u}, {"hops", 12}, {"back", 255}})},
        JsonCase{"clockdiff_negative", ev::ClockdiffResult{INT64_MIN, UINT64_MAX, 10},
                 obj({{"type", "clockdiff_result"}, {"offset_us", INT64_MIN}, {"delay_us", UINT64_MAX},
                      {"samples", 10}})},
        JsonCase{"clockdiff_no_sample", ev::ClockdiffResult{std::nullopt, std::nullopt, 0},
                 obj({{"type", "clockdiff_result"}, {"offset_us", nullptr}, {"delay_us", nullptr},
                      {"samples", 0}})}),
    [](const auto& info) { return std::string(info.param.name); });

// A run of many: every event about one target names it as written and
// gives its address right after "type".
const ev::Received kReply{3, 52, 64, 64, ip("198.51.100.7"), 0};
// What kReply looks like without type, target and addr. The received, late and duplicate cases
// share it, as a late or duplicate reply is written with the same members under another type. It
// must be changed together with kReply.
const ojson kReplyMembers =
    obj({{"seq", 3}, {"rtt_us", 52}, {"ttl", 64}, {"size", 64}, {"from", "198.51.100.7"}});
// The expected object for an event about a listed target: type, target and addr first, then the
// event's own members in their order. The names and addresses repeat kTargets by hand, and the
// index is not checked, so target must be 0 or 1.
ojson about(const char* type, std::size_t target, const ojson& members) {
  const char* names[] = {"web1", "v6\x1b\xe2\x80\xae.example"};
  const char* addrs[] = {"198.51.100.7", "2001:db8::7"};
  ojson j = obj({{"type", type}, {"target", names[target]}, {"addr", addrs[target]}});
  for (const auto& [k, v] : members.items()) j[k] = v;
  return j;
}

// Each case sets many, so the list is fed first; the last two expect no target members in spite of
// it. The target summaries carry a time of 9000, which their expected objects lack: as whole
// objects are compared, a time_ms in the output would fail the test.
INSTANTIATE_TEST_SUITE_P(
    RunOfMany, JsonVariants,
    ::testing::Values(
        JsonCase{"sent", ev::Sent{1, 64, 1}, about("sent", 1, obj({{"seq", 1}, {"size", 64}})), true},
        JsonCase{"received", kReply, about("received", 0, kReplyMembers), true},
        JsonCase{"timeout", ev::Timeout{2, 1}, about("timeout", 1, obj({{"seq", 2}})), true},
        JsonCase{"icmp_error", ev::IcmpError{2, 3, 1, "Destination Host Unreachable", 0},
                 about("icmp_error", 0,
                       obj({{"seq", 2}, {"icmp_type", 3}, {"icmp_code", 1}, {"message", "Destination Host Unreachable"}})),
                 true},
        JsonCase{"late", ev::LateReply{kReply}, about("late", 0, kReplyMembers), true},
        JsonCase{"duplicate", ev::DuplicateReply{kReply}, about("duplicate", 0, kReplyMembers), true},
        JsonCase{"target_summary",
                 ev::TargetSummary{1, {10, 9, 10.0, 9000, 41, 52, 70, 8}, 1, 2},
                 about("target_summary", 1,
                       obj({{"transmitted", 10}, {"received", 9}, {"loss_percent", 10.0}, {"rtt_min_us", 41},
                            {"rtt_avg_us", 52}, {"rtt_max_us", 70}, {"rtt_mdev_us", 8}, {"late", 1},
                            {"duplicates", 2}})),
                 true},
        JsonCase{"target_summary_unanswered", ev::TargetSummary{0, {4, 0, 100.0, 9000, {}, {}, {}, {}}, 0, 0},
                 about("target_summary", 0,
                       obj({{"transmitted", 4}, {"received", 0}, {"loss_percent", 100.0}, {"rtt_min_us", nullptr},
                            {"rtt_avg_us", nullptr}, {"rtt_max_us", nullptr}, {"rtt_mdev_us", nullptr},
                            {"late", 0}, {"duplicates", 0}})),
                 true},
        // About no one target: no target members.
        JsonCase{"run_totals", ev::RunTotals{3, 2, 1, 30, 19, 1, 2, 1},
                 obj({{"type", "run_totals"}, {"targets", 3}, {"answered", 2}, {"unanswered", 1},
                      {"transmitted", 30}, {"received", 19}, {"late", 1}, {"duplicates", 2}, {"unresolved", 1}}),
                 true},
        // A run of one's events stay as they were, list or none.
        JsonCase{"received_of_one", ev::Received{3, 52, 64, 64, ip("198.51.100.7")},
                 obj({{"type", "received"}, {"seq", 3}, {"rtt_us", 52}, {"ttl", 64}, {"size", 64},
                      {"from", "198.51.100.7"}}),
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// The names are escaped for the terminal like every string; the list
// itself writes nothing, and an event about a target the list does not
// hold, or before any list, is dropped rather than written about nobody.
TEST(JsonRunOfMany, NamesEscapedListSilentUnknownTargetsDropped) {
  EXPECT_EQ(compact(ev::Timeout{7, 1}, true),
            "{\"type\":\"timeout\",\"target\":\"v6\\u001b\\u202e.example\",\"addr\":\"2001:db8::7\",\"seq\":7}");
  EXPECT_EQ(pretty(ev::Sent{1, 64, 0}, true), "{\n"
                                              "  \"type\": \"sent\",\n"
                                              "  \"target\": \"web1\",\n"
                                              "  \"addr\": \"198.51.100.7\",\n"
                                              "  \"seq\": 1,\n"
                                              "  \"size\": 64\n"
                                              "}");
  for (const bool mode : {false, true}) {
    // One formatter is kept for all the calls below, unlike in formatted(), because the test is
    // about its state before and after the list. The order of the calls matters.
    JsonFormatter f(mode);
    // Index 0 is valid once the list has come, so it is the missing list that drops this event.
    EXPECT_EQ(f.format_event(ev::Timeout{7, 0}), std::nullopt);
    EXPECT_EQ(f.format_event(kTargets), std::nullopt);
    // The list holds two targets, so 2 is the first index past its end.
    EXPECT_EQ(f.format_event(ev::TargetSummary{2, {}, 0, 0}), std::nullopt);
    // Here the index sits in the nested reply, which has to be checked just the same.
    EXPECT_EQ(f.format_event(ev::LateReply{{1, 1, 1, 1, ip("192.0.2.1"), 2}}), std::nullopt);
    // A dropped event leaves the formatter usable: the next one with a valid index still prints.
    EXPECT_TRUE(f.format_event(ev::Timeout{7, 1}).has_value());
  }
}

TEST(JsonNumbers, PlainDigitsWithSign) {
  // The offset is signed and keeps its minus sign; the delay is unsigned.
  EXPECT_EQ(compact(ev::ClockdiffResult{-1500, 250, 10}),
            R"({"type":"clockdiff_result","offset_us":-1500,"delay_us":250,"samples":10})");
  // UINT64_MAX fits neither a signed 64-bit integer nor, exactly, a double, so a detour through
  // either would change the digits. Zero for seq and size prints as 0, not as null.
  EXPECT_EQ(compact(ev::Received{0, UINT64_MAX, 255, 0, ip("198.18.0.1")}),
            R"({"type":"received","seq":0,"rtt_us":18446744073709551615,"ttl":255,"size":0,"from":"198.18.0.1"})");
}

} // namespace
} // namespace trelvix::output
