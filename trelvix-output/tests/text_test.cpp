// The text formatters, command by command, through make_formatter.
#include "trelvix/output/make_formatter.hpp"

#include "trelvix/output/text.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelvix::output {
namespace {

namespace ev = core::event;
using core::IpAddr;
using core::ProbeEvent;

// make_address without an error code throws on malformed text, so a mistyped literal shows up as
// an exception and not as a strange address in an expected line.
IpAddr ip(const char* text) { return asio::ip::make_address(text); }

// Never asked: these cases must not reach a resolver.
std::optional<std::string> no_lookup(const IpAddr&) {
  // ADD_FAILURE marks the test failed but lets it run on, so the caller still needs a value; no
  // name at all is the answer that keeps the rest of the line predictable.
  ADD_FAILURE() << "unexpected reverse lookup";
  return std::nullopt;
}

// Name look-up is off because make_formatter is given no look-up function in these cases, and the
// table must not depend on a resolver. The default payload of 56 goes with the 64 bytes of the
// replies, 56 plus the 8 of the ICMP header; a payload of 0 leaves times out.
PingTextSettings ping(std::size_t payload = 56, bool quiet = false) {
  return {.target = "192.0.2.1", .payload_size = payload, .quiet = quiet, .resolve_names = false};
}

ArpingTextSettings arping(bool quiet) {
  return {.target = ip("192.0.2.9"), .source = ip("192.0.2.1"), .interface = "veth0", .quiet = quiet};
}

// The IPv6 target is what turns the summary's wording from broadcast to multicast; the same event
// types serve both families.
ArpingTextSettings arping6() {
  return {.target = ip("2001:db8::9"), .source = ip("fe80::1"), .interface = "veth0", .quiet = false};
}

// Loss is given in percent and printed as given, not worked out from tx and rx. The four
// round-trip figures are in microseconds, so 11500 prints as 11.500 ms; leave them out for a run
// without replies, which then prints no rtt figures.
core::RawSummary summary(std::uint64_t tx, std::uint64_t rx, double loss, std::uint64_t ms,
                         std::optional<std::uint64_t> min = {}, std::optional<std::uint64_t> avg = {},
                         std::optional<std::uint64_t> max = {}, std::optional<std::uint64_t> mdev = {}) {
  return {tx, rx, loss, ms, min, avg, max, mdev};
}

// One row of the tables below. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores and must be unique within its table; Ping and Arping can both
// have a "reply" because the prefix differs.
struct TextCase {
  const char* name;
  TextSettings settings;
  ProbeEvent event;
  // No value means the event prints nothing, which is not the same as an empty line.
  std::optional<std::string> text;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase. Without it a failing row would be printed as a dump of its bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Empty on purpose: it only carries the parameter, and the tables for ping, arping, tracepath and
// clockdiff all run through the one test body below.
class TextLines : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextLines, FormatsExactly) {
  const auto& c = GetParam();
  // Default flags choose the text layout, and the type of the settings picks the command. Each row
  // gets a new formatter, so no row sees what an earlier event left behind; that is why the ping
  // summaries here are headed by the target as typed.
  const auto f = make_formatter({}, c.settings);
  EXPECT_EQ(f->format_event(c.event), c.text);
}

// A hop's host text fills a field of 54 columns before the time: the address has 9 characters, so
// 45 blanks follow.
const std::string pad54_hop = "192.0.2.9" + std::string(45, ' ');

// Quiet drops the replies but keeps the summary and the ICMP errors. With a payload of 0 the
// reply's 11234 us and the summary's rtt figures are in the event and still not printed. A summary
// without the rtt line keeps the newline that would have led to it, so its text ends in "\n".
INSTANTIATE_TEST_SUITE_P(
    Ping, TextLines,
    ::testing::Values(
        TextCase{"sent_silent", ping(), ev::Sent{1, 64}, std::nullopt},
        TextCase{"timeout_silent", ping(), ev::Timeout{3}, std::nullopt},
        TextCase{"reply", ping(), ev::Received{1, 11234, 57, 64, ip("192.0.2.1")},
                 "64 bytes from 192.0.2.1: icmp_seq=1 ttl=57 time=11.234 ms"},
        TextCase{"reply_small_rtt_and_max_seq", ping(), ev::Received{65535, 5, 255, 8, ip("192.0.2.1")},
                 "8 bytes from 192.0.2.1: icmp_seq=65535 ttl=255 time=0.005 ms"},
        TextCase{"reply_ipv6_sender", ping(), ev::Received{2, 1000, 64, 64, ip("2001:db8:0:0:0:0:0:1")},
                 "64 bytes from 2001:db8::1: icmp_seq=2 ttl=64 time=1.000 ms"},
        TextCase{"reply_payload_zero", ping(0), ev::Received{1, 11234, 57, 8, ip("192.0.2.1")},
                 "8 bytes from 192.0.2.1: icmp_seq=1 ttl=57"},
        TextCase{"reply_quiet", ping(56, true), ev::Received{1, 11234, 57, 64, ip("192.0.2.1")}, std::nullopt},
        TextCase{"summary", ping(), ev::Summary{summary(3, 2, 100.0 / 3, 2003, 11000, 11500, 12000, 408), "x"},
                 "\n--- 192.0.2.1 ping statistics ---\n3 packets transmitted, 2 received, 33% packet loss, time "
                 "2003ms\nrtt min/avg/max/mdev = 11.000/11.500/12.000/0.408 ms"},
        TextCase{"summary_quiet_still_printed", ping(56, true),
                 ev::Summary{summary(1, 1, 0.0, 0, 1234, 1234, 1234, 0), ""},
                 "\n--- 192.0.2.1 ping statistics ---\n1 packets transmitted, 1 received, 0% packet loss, time "
                 "0ms\nrtt min/avg/max/mdev = 1.234/1.234/1.234/0.000 ms"},
        TextCase{"summary_payload_zero", ping(0), ev::Summary{summary(1, 1, 0.0, 5, 10, 10, 10, 0), ""},
                 "\n--- 192.0.2.1 ping statistics ---\n1 packets transmitted, 1 received, 0% packet loss, time 5ms\n"},
        TextCase{"summary_no_reply", ping(), ev::Summary{summary(4, 0, 100.0, 3004), ""},
                 "\n--- 192.0.2.1 ping statistics ---\n4 packets transmitted, 0 received, 100% packet loss, time "
                 "3004ms\n"},
        // 12.5 is a tie and rounds to even; two in three is 66.67.
        TextCase{"loss_one_in_eight", ping(), ev::Summary{summary(8, 7, 12.5, 7000), ""},
                 "\n--- 192.0.2.1 ping statistics ---\n8 packets transmitted, 7 received, 12% packet loss, time "
                 "7000ms\n"},
        TextCase{"loss_two_in_three", ping(), ev::Summary{summary(3, 1, 200.0 / 3, 2000), ""},
                 "\n--- 192.0.2.1 ping statistics ---\n3 packets transmitted, 1 received, 67% packet loss, time "
                 "2000ms\n"},
        TextCase{"icmp_error", ping(), ev::IcmpError{7, 3, 1, "Destination Host Unreachable"},
                 "From gateway: icmp_seq=7 Destination Host Unreachable"},
        TextCase{"icmp_error_empty_message_quiet", ping(56, true), ev::IcmpError{7, 11, 0, ""},
                 "From gateway: icmp_seq=7 "}),
    [](const auto& info) { return std::string(info.param.name); });

// Quiet works differently from ping's: replies and the summary go, while a duplicate is still
// reported. The flag letters keep the order R, S, O, so {false, true, true} gives "SO". Flags that
// are present but all unset read "flags=none", whereas an IPv4 reply, which has no flags, gets no
// such field. The time stands after two blanks.
INSTANTIATE_TEST_SUITE_P(
    Arping, TextLines,
    ::testing::Values(
        TextCase{"reply", arping(false), ev::ArpReceived{0, 1500, "02:00:00:00:00:0A", ip("192.0.2.9")},
                 "Unicast reply from 192.0.2.9 [02:00:00:00:00:0A]  1.500ms"},
        TextCase{"reply_quiet", arping(true), ev::ArpReceived{0, 1500, "02:00:00:00:00:0A", ip("192.0.2.9")},
                 std::nullopt},
        TextCase{"duplicate", arping(false), ev::ArpDuplicate{0, "02:00:00:00:00:0B", ip("192.0.2.9")},
                 "Duplicate from 192.0.2.9 [02:00:00:00:00:0B]"},
        TextCase{"duplicate_quiet", arping(true), ev::ArpDuplicate{0, "02:00:00:00:00:0B", ip("192.0.2.9")},
                 "Duplicate from 192.0.2.9 [02:00:00:00:00:0B]"},
        TextCase{"summary", arping(false), ev::Summary{summary(3, 2, 100.0 / 3, 3000, 1, 1, 1, 0), "192.0.2.9"},
                 "Sent 3 probes (1 broadcast(s))\nReceived 2 response(s)"},
        TextCase{"summary_quiet", arping(true), ev::Summary{summary(3, 2, 100.0 / 3, 3000), "192.0.2.9"},
                 std::nullopt},
        TextCase{"timeout_silent", arping(false), ev::Timeout{0}, std::nullopt},
        // Over IPv6: the advertisement's flags (router, solicited, override)
        // after the link-layer address, and a multicast request.
        TextCase{"neighbour_reply", arping6(),
                 ev::ArpReceived{0, 1500, "02:00:00:00:00:0A", ip("2001:db8::9"), ev::NeighbourFlags{false, true, true}},
                 "Unicast reply from 2001:db8::9 [02:00:00:00:00:0A] flags=SO  1.500ms"},
        TextCase{"neighbour_reply_router", arping6(),
                 ev::ArpReceived{0, 1500, "02:00:00:00:00:0A", ip("2001:db8::9"), ev::NeighbourFlags{true, false, false}},
                 "Unicast reply from 2001:db8::9 [02:00:00:00:00:0A] flags=R  1.500ms"},
        TextCase{"neighbour_duplicate_no_flags", arping6(),
                 ev::ArpDuplicate{0, "02:00:00:00:00:0B", ip("2001:db8::9"), ev::NeighbourFlags{}},
                 "Duplicate from 2001:db8::9 [02:00:00:00:00:0B] flags=none"},
        TextCase{"neighbour_summary", arping6(), ev::Summary{summary(1, 1, 0.0, 1000, 1, 1, 1, 0), "2001:db8::9"},
                 "Sent 1 probes (1 multicast(s))\nReceived 1 response(s)"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Tracepath, TextLines,
    ::testing::Values(
        TextCase{"no_reply", TracepathTextSettings{}, ev::TracepathHop{1, {}, {}, {}, {}, {}, false, {}, {}}, " 1:  no reply"},
        TextCase{"no_reply_pmtu", TracepathTextSettings{}, ev::TracepathHop{2, {}, {}, {}, 1492, {}, false, {}, {}}, " 2:  no reply pmtu 1492"},
        TextCase{"reached", TracepathTextSettings{}, ev::TracepathHop{12, ip("192.0.2.9"), {}, 1500, {}, {}, true, {}, {}},
                 "12:  " + pad54_hop + "1.500ms reached"},
        TextCase{"all_suffixes_in_order", TracepathTextSettings{}, ev::TracepathHop{3, ip("192.0.2.9"), {}, 250, 1400, -2, true, {}, {}},
                 " 3:  " + pad54_hop + "0.250ms reached pmtu 1400 asymm -2"},
        TextCase{"named", TracepathTextSettings{}, ev::TracepathHop{4, ip("192.0.2.254"), "gw.example", 1000, {}, 1, false, {}, {}},
                 " 4:  gw.example (192.0.2.254)" + std::string(54 - 24, ' ') + "1.000ms asymm 1"},
        // A host text longer than the field is never cut.
        TextCase{"long_name_not_cut", TracepathTextSettings{},
                 ev::TracepathHop{5, ip("192.0.2.5"), std::string(60, 'n') + ".example", 2000, {}, {}, false, {}, {}},
                 " 5:  " + std::string(60, 'n') + ".example (192.0.2.5)2.000ms"},
        // Padding counts characters, not bytes: "ü" is two bytes, one character.
        TextCase{"utf8_name_padded_by_characters", TracepathTextSettings{},
                 ev::TracepathHop{6, ip("192.0.2.6"), "m\xc3\xbcnchen", 1000, {}, {}, false, {}, {}},
                 " 6:  m\xc3\xbcnchen (192.0.2.6)" + std::string(54 - 19, ' ') + "1.000ms"},
        TextCase{"no_time", TracepathTextSettings{}, ev::TracepathHop{7, ip("192.0.2.9"), {}, {}, 1500, 3, true, {}, {}},
                 " 7?: 192.0.2.9" + std::string(53 - 9, ' ') + " pmtu 1500"},
        TextCase{"no_time_named", TracepathTextSettings{}, ev::TracepathHop{8, ip("192.0.2.9"), "r.example", {}, {}, {}, false, {}, {}},
                 " 8?: r.example (192.0.2.9)" + std::string(53 - 21, ' ')},
        TextCase{"three_digit_ttl", TracepathTextSettings{}, ev::TracepathHop{255, {}, {}, {}, {}, {}, false, {}, {}}, "255:  no reply"},
        TextCase{"hostile_hostname_escaped", TracepathTextSettings{},
                 ev::TracepathHop{9, ip("192.0.2.9"), "x\x1b[2J", 1000, {}, {}, false, {}, {}},
                 " 9:  x\\x1b[2J (192.0.2.9)" + std::string(54 - 20, ' ') + "1.000ms"},
        // -b shows the difference of the two directions only when there is one.
        TextCase{"symmetric_hop", TracepathTextSettings{}, ev::TracepathHop{2, ip("192.0.2.9"), {}, 1000, {}, 0, false, {}, {}},
                 " 2:  " + pad54_hop + "1.000ms"},
        // An unreachable that ended the trace: its mark right after the time.
        TextCase{"unreachable_mark_before_suffixes", TracepathTextSettings{},
                 ev::TracepathHop{3, ip("192.0.2.9"), {}, 250, 1400, 2, true, 3, 13},
                 " 3:  " + pad54_hop + "0.250ms !X reached pmtu 1400 asymm 2"},
        TextCase{"resume", TracepathTextSettings{}, ev::PmtuDiscovered{1500, 12, 12}, "     Resume: pmtu 1500 hops 12 back 12 "}),
    [](const auto& info) { return std::string(info.param.name); });

// Every destination unreachable code that can end a trace, and its mark.
TEST(TracepathText, UnreachableMarks) {
  // Codes without a letter of their own show their number, as 8, 16 and 255 do; 255 is the largest
  // the field can hold. Codes 3 and 4, port unreachable and fragmentation needed in ICMP, are not
  // in the table.
  const std::vector<std::pair<std::uint8_t, std::string>> marks{
      {0, "!N"}, {1, "!H"}, {2, "!P"}, {5, "!S"},  {6, "!N"},  {7, "!H"},  {8, "!8"},   {9, "!X"},
      {10, "!X"}, {11, "!N"}, {12, "!H"}, {13, "!X"}, {14, "!V"}, {15, "!C"}, {16, "!16"}, {255, "!255"}};
  // One formatter serves all the codes, so a mark that leaked from one hop into the next would
  // show up here.
  TracepathTextFormatter f;
  for (const auto& [code, mark] : marks) {
    // The last two fields are the ICMP type and code. The hop is not marked as reached, which
    // shows that the mark depends on the type and code alone.
    const ProbeEvent e = ev::TracepathHop{4, ip("192.0.2.9"), {}, 1000, {}, {}, false, 3, code};
    EXPECT_EQ(f.format_event(e), " 4:  " + pad54_hop + "1.000ms " + mark)
        << unsigned{code};
  }
}

// ICMPv6's destination unreachable (type 1) has codes of its own; an IPv4
// type 3 from an IPv6 hop, or a type 1 from an IPv4 one, is no unreachable.
TEST(TracepathText, Ipv6UnreachableMarks) {
  // The numbers mean other things than in IPv4: code 1 is "!X" here and "!H" there, so the family
  // has to choose the table. Each mark includes its leading blank, which lets hop6 alone stand for
  // a line without a mark.
  const std::vector<std::pair<std::uint8_t, std::string>> marks{
      {0, " !N"}, {1, " !X"}, {2, " !S"}, {3, " !H"}, {4, " !4"}, {5, " !X"}, {6, " !X"}, {7, " !7"}};
  TracepathTextFormatter f;
  // The address has 11 characters, so 43 blanks fill the field of 54.
  const std::string hop6 = " 4:  2001:db8::9" + std::string(54 - 11, ' ') + "1.000ms";
  for (const auto& [code, mark] : marks) {
    const ProbeEvent e = ev::TracepathHop{4, ip("2001:db8::9"), {}, 1000, {}, {}, false, 1, code};
    EXPECT_EQ(f.format_event(e), hop6 + mark) << unsigned{code};
  }
  // In ICMPv6 type 3 is time exceeded, the ordinary answer of a hop on the way. Code 13 is used
  // because it would give "!X" if the type were read as IPv4's.
  EXPECT_EQ(f.format_event(ev::TracepathHop{4, ip("2001:db8::9"), {}, 1000, {}, {}, false, 3, 13}), hop6);
  EXPECT_EQ(f.format_event(ev::TracepathHop{4, ip("192.0.2.9"), {}, 1000, {}, {}, false, 1, 0}),
            " 4:  " + pad54_hop + "1.000ms");
}

// Offset and delay are optional, so a run without an answer differs from a true offset of 0. The
// third number, 10 in the first row, does not appear on the line.
INSTANTIATE_TEST_SUITE_P(
    Clockdiff, TextLines,
    ::testing::Values(TextCase{"negative_offset", ClockdiffTextSettings{"host1"}, ev::ClockdiffResult{-1500, 250, 10},
                               "host=host1 offset=-1500 delay=250"},
                      // Zeros would read as a perfect measurement.
                      TextCase{"no_sample", ClockdiffTextSettings{"host1"},
                               ev::ClockdiffResult{std::nullopt, std::nullopt, 0},
                               "host=host1 no answer, no offset measured"},
                      TextCase{"lookup_is_silent", ClockdiffTextSettings{"host1"},
                               ev::DnsResolved{"host1", {ip("192.0.2.1")}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ping's header comes with the look-up's event: the name as typed, the
// first address, the payload and the datagram's size for that family.
TEST(PingText, HeaderFromTheResolvedDestination) {
  // The event's own name is left empty, which proves that the typed name comes from the settings.
  // The second address is there to show that only the first is used, and no_lookup fails the test
  // if the header asks for a name.
  const auto header = [](std::string typed, std::size_t payload, const char* first) {
    PingTextFormatter f({.target = std::move(typed), .payload_size = payload}, no_lookup);
    return f.format_event(ev::DnsResolved{"", {ip(first), ip("192.0.2.99")}});
  };
  // The total adds 8 bytes of ICMP header and 20 of IPv4 header: 56 + 28 = 84. The same 28 on top
  // of SIZE_MAX, further down, gives a number too large for 64 bits, and its expected text assumes
  // a 64-bit size_t.
  EXPECT_EQ(header("192.0.2.1", 56, "192.0.2.1"), "PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.");
  EXPECT_EQ(header("192.0.2.1", 0, "192.0.2.1"), "PING 192.0.2.1 (192.0.2.1) 0(28) bytes of data.");
  // The IPv6 header has 40 bytes, so the total is 56 + 8 + 40 = 104.
  EXPECT_EQ(header("six.example", 56, "2001:db8::2"), "PING six.example (2001:db8::2) 56(104) bytes of data.");
  // A name that resolves to loopback shows the typed name like any other.
  EXPECT_EQ(header("localhost", 56, "127.0.0.1"), "PING localhost (127.0.0.1) 56(84) bytes of data.");
  // The total never wraps.
  EXPECT_EQ(header("h", SIZE_MAX, "192.0.2.1"),
            "PING h (192.0.2.1) 18446744073709551615(18446744073709551643) bytes of data.");
  // An empty address list has no first address to show, so there is no header, not one with a
  // blank in it.
  PingTextFormatter none({.target = "h"}, no_lookup);
  EXPECT_EQ(none.format_event(ev::DnsResolved{"h", {}}), std::nullopt);
}

// The statistics are headed by the resolved destination once known, by the
// target as typed before.
TEST(PingText, StatisticsHeading) {
  // The same formatter has to go through all the steps below, because the heading depends on what
  // it remembers from the look-up event.
  PingTextFormatter f({.target = "far.example"}, no_lookup);
  const std::string rest = " ping statistics ---\n0 packets transmitted, 0 received, 0% packet loss, time 0ms\n";
  EXPECT_EQ(f.format_event(ev::Summary{summary(0, 0, 0.0, 0), ""}), "\n--- far.example" + rest);
  // This does more than check that a header is printed: handling the event also stores the address
  // that the next summary is headed by.
  ASSERT_TRUE(f.format_event(ev::DnsResolved{"far.example", {ip("192.0.2.2")}}));
  EXPECT_EQ(f.format_event(ev::Summary{summary(0, 0, 0.0, 0), ""}), "\n--- 192.0.2.2" + rest);
}

// arping's header line goes out before any event, unless quiet.
TEST(ArpingText, Header) {
  // All that this header shows is in the settings, so it can be asked for before the first event.
  EXPECT_EQ(ArpingTextFormatter(arping(false)).header(), "ARPING 192.0.2.9 from 192.0.2.1 veth0");
  EXPECT_EQ(ArpingTextFormatter(arping(true)).header(), std::nullopt);
  // Ping has nothing to print up front: its header needs the resolved address, which comes with
  // the DnsResolved event.
  EXPECT_EQ(PingTextFormatter(ping(), no_lookup).header(), std::nullopt);
}

// The layout a command line asks for, with each way of breaking the tie.
TEST(MakeFormatter, JsonFlagsChooseTheLayout) {
  struct Case {
    JsonFlags flags;
    Layout layout;
  };
  // With one flag set that flag wins, whatever when_both holds by default; the field decides only
  // when both are set, as the last two rows show.
  const Case cases[] = {
      {{}, Layout::Text},
      {{.json = true}, Layout::Json},
      {{.json_stream = true}, Layout::JsonStream},
      {{.json = true, .json_stream = true, .when_both = Layout::Json}, Layout::Json},
      {{.json = true, .json_stream = true, .when_both = Layout::JsonStream}, Layout::JsonStream},
  };
  // A duplicate fits here because arping prints it in the text layout too, so each layout yields a
  // line to look at. A silent event such as a timeout would not.
  const ProbeEvent event = ev::ArpDuplicate{1, "02:00:00:00:00:0B", ip("192.0.2.9")};
  for (const auto& c : cases) {
    const auto line = make_formatter(c.flags, arping(false))->format_event(event);
    ASSERT_TRUE(line.has_value());
    // The layout is read off the output itself: an opening brace means JSON, and a line break
    // inside it means the indented form, while the stream form keeps the object on one line.
    const bool json = line->starts_with("{");
    const bool indented = line->find('\n') != std::string::npos;
    const Layout got = !json ? Layout::Text : indented ? Layout::Json : Layout::JsonStream;
    EXPECT_EQ(got, c.layout) << *line;
    // The function that names the layout and the formatter really built must agree, so both are
    // held against the same expected value.
    EXPECT_EQ(chosen_layout(c.flags), c.layout);
  }
}

// Reply senders are looked up through an injected function, so no resolver
// is involved here.
class SenderNames : public ::testing::Test {
 protected:
  // The addresses passed to the look-up, in order and with repeats, so its size is the number of
  // look-ups made.
  std::vector<IpAddr> asked;
  // What the look-up returns. It is read when the call happens, so a test can change it after the
  // formatter has been built.
  std::optional<std::string> answer;

  PingTextFormatter formatter(bool resolve_names) {
    PingTextSettings s = ping();
    s.resolve_names = resolve_names;
    // The function captures the fixture, so a formatter made here must not outlive the test; the
    // tests keep it as a local variable.
    return PingTextFormatter(s, [this](const IpAddr& a) {
      asked.push_back(a);
      return answer;
    });
  }
  // Each reply has the same sender, and no target index is given, which makes it a reply in a run
  // of one.
  static ProbeEvent reply(std::uint16_t seq) { return ev::Received{seq, 1500, 64, 64, ip("192.0.2.7")}; }
};

// A sender's name is asked for once and kept; a name told beforehand (the
// driver looks up off its thread) is used without asking at all.
TEST_F(SenderNames, NameAndAddressOnEveryLineLookedUpOnce) {
  auto f = formatter(true);
  answer = "host.example";
  // name_wanted tells the driver which address still lacks a name. It has to be asked before the
  // reply is formatted, since formatting does the look-up itself when no name has been given.
  EXPECT_EQ(f.name_wanted(reply(1)), ip("192.0.2.7"));
  EXPECT_EQ(f.format_event(reply(1)), "64 bytes from host.example (192.0.2.7): icmp_seq=1 ttl=64 time=1.500 ms");
  // The answer changes so that a second look-up would be visible on the line, not only in the
  // count.
  answer = "renamed.example";
  EXPECT_FALSE(f.name_wanted(reply(2)).has_value());
  EXPECT_EQ(f.format_event(reply(2)), "64 bytes from host.example (192.0.2.7): icmp_seq=2 ttl=64 time=1.500 ms");
  EXPECT_EQ(asked, std::vector<IpAddr>{ip("192.0.2.7")});

  // Names are kept per formatter, so this one knows nothing of host.example. Had learn_name no
  // effect, the reply would be looked up and the list of asked addresses would grow.
  auto told = formatter(true);
  told.learn_name(ip("192.0.2.7"), "told.example");
  EXPECT_EQ(told.format_event(reply(3)), "64 bytes from told.example (192.0.2.7): icmp_seq=3 ttl=64 time=1.500 ms");
  // An empty result is remembered as an answer too. It must stay distinct from an address not yet
  // known, or formatting would start the look-up that was just given up.
  told.learn_name(ip("192.0.2.8"), std::nullopt); // given up: the address alone, never a look-up here
  EXPECT_EQ(told.format_event(ev::Received{4, 1500, 64, 64, ip("192.0.2.8")}),
            "64 bytes from 192.0.2.8: icmp_seq=4 ttl=64 time=1.500 ms");
  EXPECT_EQ(asked, std::vector<IpAddr>{ip("192.0.2.7")});
}

TEST_F(SenderNames, FailedLookupShowsTheAddressAlone) {
  auto f = formatter(true);
  answer = std::nullopt;
  // Without a name the address stands bare, with no parentheses around it.
  EXPECT_EQ(f.format_event(reply(1)), "64 bytes from 192.0.2.7: icmp_seq=1 ttl=64 time=1.500 ms");
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(SenderNames, LiteralTargetNeverLooksUp) {
  auto f = formatter(false);
  // An answer is ready all the same, so a stray look-up would change the line as well as the list.
  answer = "host.example";
  EXPECT_EQ(f.format_event(reply(1)), "64 bytes from 192.0.2.7: icmp_seq=1 ttl=64 time=1.500 ms");
  EXPECT_TRUE(asked.empty());
}

TEST_F(SenderNames, QuietSkipsTheLookup) {
  PingTextSettings s = ping(56, true);
  // ping() turns look-ups off, so they are switched on again here; otherwise the test would pass
  // for that reason and say nothing about quiet.
  s.resolve_names = true;
  PingTextFormatter f(s, no_lookup);
  EXPECT_EQ(f.format_event(reply(1)), std::nullopt);
}

TEST_F(SenderNames, HostileNameCannotReachTheTerminal) {
  auto f = formatter(true);
  // The name mixes ESC, BEL, CR and LF with a lone 0x9b, which is not valid UTF-8, and with U+009B
  // properly encoded. The literal is split before "31m" because a hex escape takes in all the hex
  // digits that follow, and 3 and 1 would become part of it. Printable characters such as "]0;"
  // stay as they are, since without the control bytes they are plain text.
  answer = "evil\x1b]0;owned\x07\r\n\x9b\xc2\x9b" "31m";
  EXPECT_EQ(f.format_event(reply(1)),
            "64 bytes from evil\\x1b]0;owned\\x07\\x0d\\x0a\\x9b\\xc2\\x9b31m (192.0.2.7): icmp_seq=1 ttl=64 "
            "time=1.500 ms");
}

// In a run of many every sender is shown as its address, whatever the
// settings say: nothing is wanted from the driver, nothing asked here.
TEST_F(SenderNames, RunOfManyNeverLooksUp) {
  // Look-ups are on and a name is ready, so only the target index in the event can keep the name
  // off the line.
  auto f = formatter(true);
  answer = "host.example";
  // The final 0 is the target's index; its presence is what marks a reply as part of a run of
  // many, even for the first target.
  const ev::Received many{1, 1500, 64, 64, ip("192.0.2.7"), 0};
  const std::string line = "64 bytes from 192.0.2.7: icmp_seq=1 ttl=64 time=1.500 ms";
  const std::pair<ProbeEvent, std::string> cases[] = {
      {many, line}, {ev::LateReply{many}, line + " (late)"}, {ev::DuplicateReply{many}, line + " (DUP!)"}};
  for (const auto& [event, text] : cases) {
    EXPECT_FALSE(f.name_wanted(event).has_value()) << text;
    EXPECT_EQ(f.format_event(event), text);
  }
  EXPECT_TRUE(asked.empty());
  // A run of one's reply still gets its name.
  EXPECT_EQ(f.name_wanted(reply(2)), ip("192.0.2.7"));
}

// A run of many, event by event: what it prints, and what it prints under
// -q (only the per-target summaries).
class PingTextMany : public ::testing::Test {
 protected:
  // One event with the line expected normally and the line expected under quiet; no value in
  // either means nothing is printed.
  struct Step {
    ProbeEvent event;
    std::optional<std::string> text;
    std::optional<std::string> quiet;
  };

  // A target's index is its position here. The three differ on purpose: a name with an IPv4
  // address, a literal that is its own name, and a name with an IPv6 address.
  static ProbeEvent list() {
    return ev::TargetList{std::make_shared<const std::vector<core::Target>>(std::vector<core::Target>{
        {"web1", ip("198.51.100.7")}, {"198.51.100.8", ip("198.51.100.8")}, {"v6.example", ip("2001:db8::7")}})};
  }
  // Plays the steps twice, normal and quiet, with one formatter for each pass. State carries over
  // from step to step, so the order matters: the target list must come before the summaries that
  // refer to it.
  static void run(std::size_t payload, const std::vector<Step>& steps) {
    for (const bool quiet : {false, true}) {
      PingTextFormatter f(ping(payload, quiet), no_lookup);
      for (std::size_t k = 0; k < steps.size(); ++k) {
        EXPECT_EQ(f.format_event(steps[k].event), quiet ? steps[k].quiet : steps[k].text)
            << "step " << k << (quiet ? " (quiet)" : "");
      }
    }
  }
};

TEST_F(PingTextMany, RepliesErrorsAndOneSummaryLinePerTarget) {
  const ev::Received reply0{1, 52, 64, 64, ip("198.51.100.7"), 0};
  const ev::Received reply2{1, 1234, 57, 64, ip("2001:db8::7"), 2};
  // The late and duplicate counts appear only when they are not zero, so this line has "1 late"
  // and no duplicates, and summary2 the reverse.
  const std::string summary0 = "web1 (198.51.100.7) 10 transmitted, 9 received, 10% loss, 1 late, "
                               "rtt min/avg/max/mdev = 0.041/0.052/0.070/0.008 ms";
  const std::string summary1 = "198.51.100.8 (198.51.100.8) 10 transmitted, 0 received, 100% loss";
  const std::string summary2 = "v6.example (2001:db8::7) 8 transmitted, 7 received, 12% loss, 2 duplicates, "
                               "rtt min/avg/max/mdev = 1.000/1.234/2.000/0.100 ms";
  // Only the first summary starts with a newline, which sets the block apart from the replies;
  // quiet keeps it although no reply was printed. The late and duplicate replies reuse the same
  // received data and differ only in their ending.
  run(56, {
              {list(), std::nullopt, std::nullopt},
              {ev::Sent{1, 64, 0}, std::nullopt, std::nullopt},
              {reply0, "64 bytes from 198.51.100.7: icmp_seq=1 ttl=64 time=0.052 ms", std::nullopt},
              {ev::Timeout{1, 1}, std::nullopt, std::nullopt},
              {ev::IcmpError{2, 3, 1, "Destination Host Unreachable (from 198.51.100.1)", 1},
               "From gateway: icmp_seq=2 Destination Host Unreachable (from 198.51.100.1)", std::nullopt},
              {ev::LateReply{reply0}, "64 bytes from 198.51.100.7: icmp_seq=1 ttl=64 time=0.052 ms (late)",
               std::nullopt},
              {ev::DuplicateReply{reply2}, "64 bytes from 2001:db8::7: icmp_seq=1 ttl=57 time=1.234 ms (DUP!)",
               std::nullopt},
              {ev::TargetSummary{0, summary(10, 9, 10.0, 9000, 41, 52, 70, 8), 1, 0}, "\n" + summary0,
               "\n" + summary0},
              {ev::TargetSummary{1, summary(10, 0, 100.0, 9000), 0, 0}, summary1, summary1},
              // 12.5 rounds to even, as in a run of one.
              {ev::TargetSummary{2, summary(8, 7, 12.5, 9000, 1000, 1234, 2000, 100), 0, 2}, summary2, summary2},
              {ev::RunTotals{3, 2, 1, 28, 16, 1, 2, 0}, std::nullopt, std::nullopt},
          });
}

// Without room for a time stamp (-s 0) neither the replies nor the
// summaries have times.
TEST_F(PingTextMany, PayloadZeroHasNoTimes) {
  const ev::Received reply{3, 52, 64, 8, ip("198.51.100.8"), 1};
  // The summary carries 50, 52, 54 and 2 us, and the rtt part is still left out, because the
  // payload size decides and not the presence of figures. The "(late)" mark then follows the ttl
  // directly.
  run(0, {
             {list(), std::nullopt, std::nullopt},
             {ev::LateReply{reply}, "8 bytes from 198.51.100.8: icmp_seq=3 ttl=64 (late)", std::nullopt},
             {ev::TargetSummary{1, summary(3, 3, 0.0, 2000, 50, 52, 54, 2), 0, 1},
              "\n198.51.100.8 (198.51.100.8) 3 transmitted, 3 received, 0% loss, 1 duplicates",
              "\n198.51.100.8 (198.51.100.8) 3 transmitted, 3 received, 0% loss, 1 duplicates"},
         });
}

// A name from a list file may hold anything: escaped like a name from the
// network, and a space kept from splitting the field. A summary about a
// target the list does not hold (or before any list) names nobody and is
// dropped.
TEST_F(PingTextMany, NamesEscapedAndUnknownTargetsDropped) {
  PingTextFormatter f(ping(), no_lookup);
  const auto tail = [](const std::string& addr) { return " (" + addr + ") 1 transmitted, 0 received, 100% loss"; };
  // No list has arrived yet, so index 0 refers to nobody. The dropped summary does not use up the
  // blank line either: the first one printed below still starts with a newline.
  EXPECT_EQ(f.format_event(ev::TargetSummary{0, summary(1, 0, 100.0, 0), 0, 0}), std::nullopt);
  const auto names = std::make_shared<const std::vector<core::Target>>(std::vector<core::Target>{
      {"evil\x1b]0;x\x07\xe2\x80\xae", ip("192.0.2.1")}, {"a b\\c", ip("192.0.2.2")}});
  EXPECT_EQ(f.format_event(ev::TargetList{names}), std::nullopt);
  EXPECT_EQ(f.format_event(ev::TargetSummary{0, summary(1, 0, 100.0, 0), 0, 0}),
            "\nevil\\x1b]0;x\\x07\\xe2\\x80\\xae" + tail("192.0.2.1"));
  // The space becomes \x20 to keep the name one field, and the backslash is doubled so that a name
  // containing the text of an escape cannot be mistaken for an escaped byte.
  EXPECT_EQ(f.format_event(ev::TargetSummary{1, summary(1, 0, 100.0, 0), 0, 0}),
            "a\\x20b\\\\c" + tail("192.0.2.2"));
  // The list holds two targets, so index 2 is the first one past its end.
  EXPECT_EQ(f.format_event(ev::TargetSummary{2, summary(1, 0, 100.0, 0), 0, 0}), std::nullopt);
}

// The summary line's fields as the manual gives them to awk: $1 target,
// $2 "(address)", $3 transmitted, $5 received, $7 loss, and the round-trip
// quadruple always $(NF-1), whichever optional parts are there.
TEST_F(PingTextMany, SummaryFieldsStayInPlaceForAwk) {
  struct Case {
    std::uint64_t late, duplicates;
    bool answered;
  };
  // The optional counts are tried alone, together and absent, and also with no reply received,
  // where the rtt part has to be missing even though late and duplicate counts are there.
  const Case cases[] = {{0, 0, true}, {3, 0, true}, {0, 4, true}, {3, 4, true}, {0, 0, false}, {3, 4, false}};
  for (const auto& c : cases) {
    PingTextFormatter f(ping(), no_lookup);
    ASSERT_EQ(f.format_event(list()), std::nullopt);
    // 15 of 20 received is a loss of 25%. The unanswered run has no round-trip figures at all.
    const auto raw = c.answered ? summary(20, 15, 25.0, 0, 1000, 2000, 3000, 400) : summary(20, 0, 100.0, 0);
    const auto line = f.format_event(ev::TargetSummary{2, raw, c.late, c.duplicates});
    ASSERT_TRUE(line.has_value());
    // Splitting on white space, as awk does by default, also skips the newline that starts the
    // first summary, so the name is still the first field.
    std::istringstream in(*line);
    std::vector<std::string> field;
    for (std::string w; in >> w;) field.push_back(w);
    // The checks below read up to index 6, so a shorter line must stop the test here. Indexes are
    // one less than awk's field numbers: field[4] is $5.
    ASSERT_GE(field.size(), 7u) << *line;
    EXPECT_EQ(field[0], "v6.example") << *line;
    EXPECT_EQ(field[1], "(2001:db8::7)");
    EXPECT_EQ(field[2], "20");
    EXPECT_EQ(field[4], c.answered ? "15" : "0");
    EXPECT_EQ(field[6], c.answered ? "25%" : "100%");
    if (c.answered) {
      // The line ends in "ms", so the quadruple is the word before the last, however many optional
      // parts come earlier.
      EXPECT_EQ(field[field.size() - 2], "1.000/2.000/3.000/0.400") << *line;
    }
    EXPECT_EQ(line->find("rtt") != std::string::npos, c.answered) << *line;
  }
}

TEST(EscapeNetworkText, Table) {
  // std::string with an explicit length is needed for the NUL row, as a plain literal would end at
  // the NUL. Some literals are split, as before "c1", because a hex escape would swallow a
  // following hex digit. In a rejected sequence each byte is escaped on its own, so "\xc0\xaf"
  // becomes two escapes. U+200A and U+202F lie just outside ranges that are escaped, which pins
  // down where those ranges end.
  const std::pair<std::string, std::string> cases[] = {
      {"router.example", "router.example"},
      {"", ""},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"tab\tnl\n", "tab\\x09nl\\x0a"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"m\xc3\xbcnchen", "m\xc3\xbcnchen"},                 // valid UTF-8 stays
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"}, // 3- and 4-byte forms
      {"\xc2\x9b" "c1", "\\xc2\\x9bc1"},                     // C1 control U+009B
      {"\xc2\xa0", "\xc2\xa0"},                              // U+00A0 is not a control
      {"bad\xff", "bad\\xff"},                               // never valid in UTF-8
      {"cut\xe2\x82", "cut\\xe2\\x82"},                      // truncated sequence
      {"\xc0\xaf", "\\xc0\\xaf"},                            // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                   // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},           // above U+10FFFF
      // Invisible format characters: a right-to-left override makes
      // "evil\u202Emoc.elgoog" read as a familiar name.
      {"evil\xe2\x80\xaemoc", "evil\\xe2\\x80\\xaemoc"},             // U+202E
      {"a\xc2\xad" "b", "a\\xc2\\xadb"},                              // U+00AD soft hyphen
      {"\xd8\x9c", "\\xd8\\x9c"},                                     // U+061C
      {"\xe1\xa0\x8e", "\\xe1\\xa0\\x8e"},                           // U+180E
      {"z\xe2\x80\x8bw", "z\\xe2\\x80\\x8bw"},                       // U+200B zero width space
      {"\xe2\x80\x8f", "\\xe2\\x80\\x8f"},                           // U+200F
      {"\xe2\x80\xa8", "\\xe2\\x80\\xa8"},                           // U+2028 line separator
      {"\xe2\x81\xa0\xe2\x81\xa9", "\\xe2\\x81\\xa0\\xe2\\x81\\xa9"}, // U+2060, U+2069
      {"\xef\xbb\xbf", "\\xef\\xbb\\xbf"},                           // U+FEFF
      {"\xe2\x80\x8a\xe2\x80\xaf", "\xe2\x80\x8a\xe2\x80\xaf"}, // U+200A, U+202F stay
      // Every code point of the set, by range: escape_test.cpp.
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_network_text(in), out) << in;
}

} // namespace
} // namespace trelvix::output
