/*
 * Checks what parse_command_line makes of a command line: a record of one subcommand's options, or
 * an exit with a status and the text for each stream. Two tables drive parameterised tests, one
 * for accepted and refused words, one for what a restricted caller may not ask. The helpers turn
 * words into argv and pull the expected alternative out of the result, failing the test when it is
 * the other one. Further tests compare help and version texts, the rounding of seconds into
 * durations, and the order in which to_config and add_listed put targets.
 */
#include <chrono>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "trelvix/cli/args.hpp"
#include "trelvix/core/log.hpp"

namespace trelvix::cli {
namespace {

using namespace std::chrono_literals;

// Runs the parser as the command would, with the program name put in front. No Caller is passed,
// so these cases run with whatever the parser takes by default; the tests about privileges call
// parse_command_line themselves.
ParseResult parse(std::vector<std::string> words) {
  // Inserted before any pointer is taken: growing the vector moves the strings and would leave
  // earlier c_str() results dangling. For the same reason words is not touched again before the
  // call returns.
  words.insert(words.begin(), "trelvix");
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

ParseExit exit_of(const ParseResult& r) {
  if (const auto* e = std::get_if<ParseExit>(&r)) return *e;
  ADD_FAILURE() << "parsed, but an exit was expected";
  return {-1, "", ""};
}

template <typename T>
const T& args_of(const Cli& cli) {
  // get_if gives null when another subcommand was parsed. The function has to return a reference,
  // which rules out gtest's fatal assertions, so it throws; gtest reports the exception as a
  // failure of the running test. The reference points into cli and lives no longer than it.
  const auto* args = std::get_if<T>(&cli.command);
  if (args == nullptr) throw std::runtime_error("wrong subcommand parsed");
  return *args;
}

const PingArgs& ping(const Cli& c) { return args_of<PingArgs>(c); }
const ArpingArgs& arping(const Cli& c) { return args_of<ArpingArgs>(c); }
const TracepathArgs& tracepath(const Cli& c) { return args_of<TracepathArgs>(c); }
const ClockdiffArgs& clockdiff(const Cli& c) { return args_of<ClockdiffArgs>(c); }

asio::ip::address_v4 v4(const char* text) { return asio::ip::make_address_v4(text); }

// One command line: either it parses and `check` looks at the record, or it
// is a usage error whose message on stderr names every string in `mentions`.
struct Case {
  // Becomes the last part of the gtest name, so it must be unique within the table and made of
  // letters and digits, without blanks or dashes.
  const char* name;
  std::vector<std::string> words;
  std::function<void(const Cli&)> check; // empty: a usage error is expected
  // Defaults to empty so that accepted rows can leave it out. In a refused row an empty list still
  // has the status and both streams checked, but nothing of the wording.
  std::vector<std::string> mentions = {};
};

// Rows with a lambda in third place must parse; rows with {} there must be refused. Limits are
// tested from both sides: a count of 18446744073709551615 is taken and 18446744073709551616
// refused, and likewise 255 and 256 for --ttl and --max-hops. When a limit changes, both rows
// change.
const Case kCases[] = {
    // Accepted, with the values they give.
    {"PingDefaults", {"ping", "example.test"},
     [](const Cli& c) {
       const auto& p = ping(c);
       EXPECT_EQ(p.targets, std::vector<std::string>{"example.test"});
       EXPECT_FALSE(p.target_file || p.prefix || p.many());
       // The default rate is also the highest a restricted caller may ask for, as kCallerCases
       // refuses 1001. Raising the default past that limit would need a look at how the two
       // interact.
       EXPECT_EQ(p.rate, 1000u);
       // A run of one puts its host in target and leaves targets empty; a run of many does the
       // reverse. run_ping chooses between the two paths by many(), so these fields and many()
       // have to agree.
       EXPECT_EQ(p.to_config().target, "example.test");
       EXPECT_TRUE(p.to_config().targets.empty());
       EXPECT_FALSE(p.count.has_value());
       EXPECT_EQ(p.interval, 1.0);
       EXPECT_EQ(p.timeout, 1.0);
       EXPECT_EQ(p.size, 56u);
       EXPECT_FALSE(p.ttl.has_value());
       EXPECT_FALSE(p.deadline.has_value());
       EXPECT_FALSE(p.quiet || p.numeric || p.json || p.json_stream || p.ipv4 || p.ipv6);
     }},
    {"PingAllLongForms",
     {"ping", "192.0.2.1", "--count", "3", "--interval", "0.2", "--timeout", "1e-3", "--size", "1000000", "--ttl", "64",
      "--quiet", "--numeric", "--deadline", "9"},
     [](const Cli& c) {
       const auto& p = ping(c);
       EXPECT_EQ(p.count, 3u);
       EXPECT_EQ(p.interval, 0.2);
       // Exact comparison of doubles is sound here, because the text and the literal both round to
       // the same nearest double.
       EXPECT_EQ(p.timeout, 1e-3);
       // More than an IPv4 datagram can carry, yet the parser takes it. Judging the size is left
       // to the probe, whose refusal run_ping words as a usage error.
       EXPECT_EQ(p.size, 1000000u);
       EXPECT_EQ(p.ttl, 64);
       EXPECT_TRUE(p.quiet && p.numeric);
       EXPECT_EQ(p.deadline, 9u);
     }},
    {"PingShortFormsAttached", {"ping", "-c5", "-i0.5", "-W2", "-s0", "-t1", "-w7", "-qn", "x"},
     [](const Cli& c) {
       const auto& p = ping(c);
       // The target stands after all the options, and -qn before it is two flags in one word;
       // neither flag may swallow x as its value.
       EXPECT_EQ(p.targets, std::vector<std::string>{"x"});
       EXPECT_EQ(p.count, 5u);
       EXPECT_EQ(p.interval, 0.5);
       EXPECT_EQ(p.timeout, 2.0);
       // Zero is a real size and must not be mistaken for an option that was not given, which
       // would bring back 56.
       EXPECT_EQ(p.size, 0u);
       EXPECT_EQ(p.ttl, 1);
       EXPECT_EQ(p.deadline, 7u);
       EXPECT_TRUE(p.quiet && p.numeric);
     }},
    {"LongFormWithEquals", {"ping", "x", "--count=5", "--ttl=255"},
     [](const Cli& c) {
       EXPECT_EQ(ping(c).count, 5u);
       EXPECT_EQ(ping(c).ttl, 255);
     }},
    {"CountAtU64Max", {"ping", "x", "-c", "18446744073709551615"},
     [](const Cli& c) { EXPECT_EQ(ping(c).count, 18446744073709551615u); }},
    {"LeadingZeroIsDecimal", {"ping", "x", "-c", "010", "-s", "0010"},
     [](const Cli& c) {
       // Read as octal, 010 and 0010 would both give 8; the expected 10 shows that leading zeros
       // change nothing.
       EXPECT_EQ(ping(c).count, 10u);
       EXPECT_EQ(ping(c).size, 10u);
     }},
    {"ZeroTimeout", {"ping", "x", "-W", "0"}, [](const Cli& c) { EXPECT_EQ(ping(c).timeout, 0.0); }},
    {"TinySecondsUnderflowToZero", {"ping", "x", "-i", "1e-400"},
     [](const Cli& c) { EXPECT_EQ(ping(c).interval, 0.0); }},
    {"LargestSecondsBelowTwoTo64", {"ping", "x", "-i", "18446744073709549568"},
     [](const Cli& c) { EXPECT_EQ(ping(c).interval, 18446744073709549568.0); }},
    {"JsonBothAndBothFamilies", {"ping", "x", "--json", "--json-stream", "-4", "-6"},
     [](const Cli& c) {
       // Neither pair excludes the other. The parser records all four flags and leaves the choice
       // to later code: run_ping, for one, settles both JSON flags through when_both.
       const auto& p = ping(c);
       EXPECT_TRUE(p.json && p.json_stream && p.ipv4 && p.ipv6);
     }},
    // A run of many: targets in the order written, wherever they stand; a
    // subcommand's name after ping's is a host name like any other.
    {"PingManyTargetsInOrder", {"ping", "b.test", "192.0.2.1", "-c", "2", "a.test", "2001:db8::1", "arping"},
     [](const Cli& c) {
       const auto& p = ping(c);
       const std::vector<std::string> all{"b.test", "192.0.2.1", "a.test", "2001:db8::1", "arping"};
       // Options between the targets do not disturb their order, and the last word is kept as a
       // host although it is also the name of a subcommand.
       EXPECT_EQ(p.targets, all);
       EXPECT_TRUE(p.many());
       EXPECT_EQ(p.to_config().targets, all);
       // Left empty in a run of many, so code that reads target must first know that it has a run
       // of one.
       EXPECT_EQ(p.to_config().target, "");
     }},
    {"PingListAlone", {"ping", "-f", "list.txt"},
     [](const Cli& c) {
       const auto& p = ping(c);
       EXPECT_EQ(p.target_file, "list.txt");
       EXPECT_TRUE(p.targets.empty());
       // many() is true although no target is known yet. The length of the list cannot matter
       // here, since run_many reads it after the privileges are dropped and passes it to
       // add_listed.
       EXPECT_TRUE(p.many());
       EXPECT_TRUE(p.to_config().targets.empty()); // read later, by the run
     }},
    {"PingListFromStandardInputAndOneTarget", {"ping", "x", "--file", "-"},
     [](const Cli& c) {
       // The dash is kept as plain text; nothing is read from standard input while parsing. One
       // named target together with a list is already a run of many.
       EXPECT_EQ(ping(c).target_file, "-");
       EXPECT_TRUE(ping(c).many());
     }},
    {"PingPrefixAfterTargets", {"ping", "-g", "198.51.100.4/30", "192.0.2.9", "--rate", "10000000"},
     [](const Cli& c) {
       const auto& p = ping(c);
       EXPECT_TRUE(p.many());
       EXPECT_EQ(p.rate, 10'000'000u);
       EXPECT_EQ(p.to_config().targets, (std::vector<std::string>{"192.0.2.9", "198.51.100.5", "198.51.100.6"}));
     }},
    // The most addresses a prefix may yield, of either family; -4 -6 is
    // either family.
    {"PingLargestPrefixes", {"ping", "--generate=2001:db8::/108", "-4", "-6"},
     [](const Cli& c) { EXPECT_EQ(ping(c).prefix->count(), 1'048'576u); }},
    {"PingLargestIpv4Prefix", {"ping", "-4", "-g", "198.48.0.0/12"},
     [](const Cli& c) { EXPECT_EQ(ping(c).to_config().targets.size(), 1'048'574u); }},
    {"PingOnePrefixAddressIsMany", {"ping", "-g", "2001:db8::1/128"},
     [](const Cli& c) {
       // A /128 holds one address, yet it goes through targets and not target: giving a prefix
       // decides the kind of run, not the number of addresses it yields.
       EXPECT_TRUE(ping(c).many());
       EXPECT_EQ(ping(c).to_config().targets, std::vector<std::string>{"2001:db8::1"});
     }},
    // Metrics make a run of many of one target, with their own defaults.
    {"PingMetricsEndpointOneTarget", {"ping", "--metrics-listen", "192.0.2.1:9100", "x"},
     [](const Cli& c) {
       const auto& p = ping(c);
       // One host would be a run of one, but the metrics are fed by run_many alone, so asking for
       // them has to switch the path and put the host in targets.
       EXPECT_TRUE(p.many());
       EXPECT_EQ(p.to_config().targets, std::vector<std::string>{"x"});
       // Zero stands for no limit, so with no -c given the metrics run goes on sending.
       EXPECT_EQ(p.to_config().count, 0u);
       EXPECT_EQ(p.metrics.listen->text(), "192.0.2.1:9100");
       EXPECT_FALSE(p.metrics.file || p.metrics.buckets);
       // The default is present even with no metrics file. Giving --metrics-every without
       // --metrics-file is refused further down, so the parser has to tell a default from a value
       // that was written.
       EXPECT_EQ(p.metrics.every, 15.0);
     }},
    {"PingMetricsFileAndBuckets",
     {"ping", "-g", "198.51.100.0/30", "--metrics-file", "m.prom", "--metrics-every", "0.5", "--buckets", "0.001,2e-3,1"},
     [](const Cli& c) {
       const auto& p = ping(c);
       EXPECT_EQ(p.metrics.file, "m.prom");
       EXPECT_EQ(p.metrics.every, 0.5);
       // The bounds may mix notations, as 2e-3 and 0.002 are the same double. They must be above
       // zero and strictly increasing; the refused rows cover 0,1 and 0.1,0.1.
       EXPECT_EQ(p.metrics.buckets, (std::vector<double>{0.001, 0.002, 1.0}));
       EXPECT_FALSE(p.metrics.listen.has_value());
     }},
    {"PingMetricsEndpointIpv6", {"ping", "x", "--metrics-listen=[2001:db8::1]:65535"},
     [](const Cli& c) { EXPECT_EQ(ping(c).metrics.listen->text(), "[2001:db8::1]:65535"); }},
    {"ArpingAll",
     {"arping", "192.0.2.7", "-I", "veth0", "-c", "2", "-i", "0.25", "-w", "3", "-f", "-q", "-D", "-s", "198.51.100.1",
      "--json", "--json-stream"},
     [](const Cli& c) {
       // Short options do not mean the same in every subcommand: -w is the timeout here but the
       // deadline in ping, and -f is quit-on-reply here but the target list in ping. Keep that in
       // mind when copying rows between the two.
       const auto& a = arping(c);
       EXPECT_EQ(a.target, v4("192.0.2.7"));
       EXPECT_EQ(a.interface, "veth0");
       EXPECT_EQ(a.count, 2u);
       EXPECT_EQ(a.interval, 0.25);
       EXPECT_EQ(a.timeout, 3.0);
       EXPECT_TRUE(a.quit_on_reply && a.quiet && a.dad && a.json && a.json_stream);
       EXPECT_EQ(a.source, v4("198.51.100.1"));
     }},
    // IPv6: the zone must name -I and is dropped once checked (lo is
    // interface 1 in every namespace).
    {"ArpingIpv6", {"arping", "-I", "lo", "-s", "fe80::1%lo", "fe80::2%1"},
     [](const Cli& c) {
       const auto& a = arping(c);
       // The target gives its zone as the number 1 and the source as the name lo, so both
       // spellings are matched against -I lo.
       EXPECT_EQ(a.target, asio::ip::make_address("fe80::2"));
       // A scope id left in place would also make the address unequal to a plain fe80::2, so code
       // behind the parser must take the interface from its own field and not from the address.
       EXPECT_EQ(a.target.to_v6().scope_id(), 0u);
       EXPECT_EQ(a.source, asio::ip::make_address("fe80::1"));
       EXPECT_EQ(a.to_config().target, asio::ip::make_address("fe80::2"));
     }},
    {"ArpingIpv6Global", {"arping", "-I", "e", "2001:db8::1"},
     [](const Cli& c) { EXPECT_EQ(arping(c).target, asio::ip::make_address("2001:db8::1")); }},
    {"ArpingDefaults", {"arping", "--interface=eth1", "203.0.113.9"},
     [](const Cli& c) {
       const auto& a = arping(c);
       EXPECT_EQ(a.interface, "eth1");
       EXPECT_FALSE(a.count.has_value());
       EXPECT_FALSE(a.source.has_value());
       EXPECT_EQ(a.interval, 1.0);
       EXPECT_EQ(a.timeout, 1.0);
       EXPECT_FALSE(a.quit_on_reply || a.quiet || a.dad || a.json || a.json_stream);
     }},
    {"TracepathDefaults", {"tracepath", "x"},
     [](const Cli& c) {
       const auto& t = tracepath(c);
       // These defaults are part of the help text too, where PACKET_LEN=65535, MAX_HOPS=30 and
       // PORT=33434 are expected; a change here has to be made there as well.
       EXPECT_EQ(t.packet_len, 65535u);
       EXPECT_EQ(t.max_hops, 30);
       EXPECT_EQ(t.port, 33434);
       EXPECT_FALSE(t.numeric || t.back || t.json || t.json_stream);
     }},
    {"TracepathZerosAndFlags", {"tracepath", "-n", "-b", "-l", "0", "--max-hops", "0", "--port", "0", "--json-stream", "x"},
     [](const Cli& c) {
       const auto& t = tracepath(c);
       // Zero is accepted for the length, the hops and the port alike, unlike ping's --ttl, whose
       // least value is 1. run_tracepath copies all three into the config as they are.
       EXPECT_EQ(t.packet_len, 0u);
       EXPECT_EQ(t.max_hops, 0);
       EXPECT_EQ(t.port, 0);
       EXPECT_TRUE(t.numeric && t.back && t.json_stream);
     }},
    {"TracepathLimits", {"tracepath", "x", "-m", "255", "-p", "65535", "-l", "18446744073709551615"},
     [](const Cli& c) {
       const auto& t = tracepath(c);
       // 255 and 65535 are the largest values taken; 256 and 65536 are refused below. The packet
       // length has no such bound in the parser, as the largest 64-bit number goes through.
       EXPECT_EQ(t.max_hops, 255);
       EXPECT_EQ(t.port, 65535);
       EXPECT_EQ(t.packet_len, 18446744073709551615u);
     }},
    {"ClockdiffDefaults", {"clockdiff", "x"},
     [](const Cli& c) {
       // Unlike in ping and arping, the count is never absent: clockdiff collects 10 samples
       // unless told otherwise.
       EXPECT_EQ(clockdiff(c).count, 10u);
       EXPECT_FALSE(clockdiff(c).json);
     }},
    {"ClockdiffCountAtU32Max", {"clockdiff", "x", "-c", "4294967295", "--json"},
     [](const Cli& c) {
       // 4294967295 is 2^32 - 1. The next number must be refused and not wrap round to 0, which
       // the row with 4294967296 checks.
       EXPECT_EQ(clockdiff(c).count, 4294967295u);
       EXPECT_TRUE(clockdiff(c).json);
     }},

    // Strict numbers.
    {"NegativeCount", {"ping", "x", "-c", "-1"}, {}, {"--count", "'-1'"}},
    {"CountAboveU64Max", {"ping", "x", "-c", "18446744073709551616"}, {}, {"--count", "18446744073709551616"}},
    {"HexCount", {"ping", "x", "-c", "0x10"}, {}, {"--count", "0x10"}},
    {"SignedCount", {"ping", "x", "-c", "+5"}, {}, {"--count", "+5"}},
    {"EmptyCount", {"ping", "x", "--count="}, {}, {"--count"}},
    {"TtlAbove255", {"ping", "x", "--ttl", "256"}, {}, {"--ttl", "256"}},
    // A TTL of 0 never leaves the host: refused like the other range errors.
    {"TtlZero", {"ping", "x", "-t", "0"}, {}, {"--ttl", "'0'", "out of range 1 to 255"}},

    // Flags take no value, in any spelling.
    {"FlagWithFalse", {"ping", "x", "--json=false"}, {}, {"json"}},
    {"FlagWithEmptyValue", {"ping", "x", "--json="}, {}, {"json"}},
    {"ShortFlagWithValue", {"ping", "x", "-q=1"}, {}, {"=1"}},
    {"ArpingFlagWithValue", {"arping", "192.0.2.1", "-I", "e", "--dad=0"}, {}, {"dad"}},
    {"TracepathFlagWithValue", {"tracepath", "x", "--numeric=true"}, {}, {"numeric"}},
    {"PortAbove65535", {"tracepath", "x", "--port", "65536"}, {}, {"--port", "65536"}},
    {"MaxHopsAbove255", {"tracepath", "x", "-m", "256"}, {}, {"--max-hops", "256"}},
    {"ClockdiffCountAboveU32Max", {"clockdiff", "x", "-c", "4294967296"}, {}, {"--count", "4294967296"}},
    {"DeadlineFraction", {"ping", "x", "-w", "1.5"}, {}, {"--deadline", "1.5"}},
    {"RateZero", {"ping", "x", "--rate", "0"}, {}, {"--rate", "'0' is out of range 1 to 10000000"}},
    {"RateAboveMost", {"ping", "x", "--rate", "10000001"}, {}, {"--rate", "'10000001' is out of range 1 to 10000000"}},
    {"RateNotDecimal", {"ping", "x", "--rate", "1e3"}, {}, {"--rate", "'1e3' is not a decimal number"}},

    // Prefixes: parse_prefix's reason after the option and the text.
    {"PrefixLengthAbove32", {"ping", "-g", "198.51.100.0/33"}, {},
     {"--generate: '198.51.100.0/33': '33' is not a prefix length of IPv4 (0 to 32)"}},
    {"PrefixWithHostBits", {"ping", "--generate", "198.51.100.7/24"}, {},
     {"--generate: '198.51.100.7/24': host bits are set (the network is 198.51.100.0/24)"}},
    {"PrefixWithoutLength", {"ping", "-g", "198.51.100.0"}, {}, {"--generate", "not of the form ADDRESS/LENGTH"}},
    {"PrefixOfName", {"ping", "-g", "host.test/24"}, {}, {"--generate", "'host.test' is not an IPv4 or IPv6 address"}},
    {"PrefixTooLargeIpv6", {"ping", "-g", "2001:db8::/107"}, {},
     {"--generate: '2001:db8::/107' yields more than 1048576 addresses"}},
    {"PrefixTooLargeIpv4", {"ping", "-g", "198.0.0.0/8"}, {}, {"'198.0.0.0/8' yields more than 1048576 addresses"}},
    {"PrefixOfAllIpv6", {"ping", "-g", "::/0"}, {}, {"'::/0' yields more than 1048576 addresses"}},
    {"PrefixOfOtherFamilyThan4", {"ping", "-4", "-g", "2001:db8::/120"}, {}, {"--generate: '2001:db8::/120': not an IPv4 prefix"}},
    {"PrefixOfOtherFamilyThan6", {"ping", "-g", "198.51.100.0/24", "-6"}, {}, {"--generate: '198.51.100.0/24': not an IPv6 prefix"}},
    {"PrefixMissing", {"ping", "x", "-g"}, {}, {"--generate"}},
    {"RepeatedPrefix", {"ping", "-g", "198.51.100.0/30", "-g", "198.51.100.4/30"}, {}, {"--generate"}},
    {"FileEmptyName", {"ping", "-f", ""}, {}, {"--file", "'' names no file"}},
    {"FileWithoutValue", {"ping", "--file="}, {}, {"--file"}},
    {"RepeatedFile", {"ping", "-f", "a", "-f", "b"}, {}, {"--file"}},

    // Where metrics go, and how.
    {"MetricsEndpointWithoutPort", {"ping", "x", "--metrics-listen", "192.0.2.1"}, {},
     {"--metrics-listen", "'192.0.2.1' is not ADDRESS:PORT"}},
    {"MetricsEndpointPortZero", {"ping", "x", "--metrics-listen", "192.0.2.1:0"}, {}, {"'192.0.2.1:0' is not ADDRESS:PORT"}},
    {"MetricsEndpointPortAbove65535", {"ping", "x", "--metrics-listen", "192.0.2.1:65536"}, {}, {"--metrics-listen"}},
    {"MetricsEndpointName", {"ping", "x", "--metrics-listen", "localhost:9100"}, {}, {"'localhost:9100' is not"}},
    {"MetricsEndpointIpv6WithoutBrackets", {"ping", "x", "--metrics-listen", "2001:db8::1:9100"}, {}, {"--metrics-listen"}},
    {"MetricsEveryWithoutFile", {"ping", "x", "--metrics-listen", "192.0.2.1:1", "--metrics-every", "5"}, {},
     {"--metrics-every", "--metrics-file"}},
    {"MetricsEveryZero", {"ping", "x", "--metrics-file", "m", "--metrics-every", "0"}, {}, {"'0' is no time at all"}},
    {"MetricsFileEmptyName", {"ping", "x", "--metrics-file="}, {}, {"--metrics-file"}},
    {"BucketsWithoutMetrics", {"ping", "x", "--buckets", "1"}, {}, {"--buckets: needs --metrics-listen or --metrics-file"}},
    {"BucketsNotIncreasing", {"ping", "x", "--metrics-file", "m", "--buckets", "0.1,0.1"}, {},
     {"--buckets", "each bound must be greater than the one before"}},
    {"BucketsZero", {"ping", "x", "--metrics-file", "m", "--buckets", "0,1"}, {}, {"--buckets", "'0' is no time at all"}},
    {"BucketsEmptyItem", {"ping", "x", "--metrics-file", "m", "--buckets", "1,,2"}, {}, {"--buckets"}},
    {"BucketsNegative", {"ping", "x", "--metrics-file", "m", "--buckets", "-1"}, {}, {"--buckets", "negative"}},

    // Seconds without a duration, or not a number at all.
    {"IntervalOverflowsDouble", {"ping", "x", "-i", "1e400"}, {}, {"--interval", "1e400", "too large"}},
    {"IntervalNan", {"ping", "x", "-i", "nan"}, {}, {"--interval", "'nan'", "not a number"}},
    {"IntervalInfinite", {"ping", "x", "--interval", "inf"}, {}, {"--interval", "'inf'", "infinite"}},
    {"TimeoutNegative", {"ping", "x", "-W", "-0.5"}, {}, {"--timeout", "-0.5", "negative"}},
    {"TimeoutTwoTo64", {"ping", "x", "-W", "1.8446744073709552e19"}, {}, {"--timeout", "1.8446744073709552e19", "too large"}},
    {"IntervalNegativeOverflow", {"ping", "x", "-i", "-1e400"}, {}, {"--interval", "negative"}},
    {"IntervalHexFloat", {"ping", "x", "-i", "0x1p3"}, {}, {"--interval", "0x1p3"}},
    {"IntervalNegativeHexFloat", {"ping", "x", "-i", "-0X1p3"}, {}, {"--interval", "-0X1p3"}},
    {"IntervalPlusSign", {"ping", "x", "-i", "+1"}, {}, {"--interval", "'+1'"}},
    {"IntervalLeadingBlank", {"ping", "x", "-i", " 1"}, {}, {"--interval", "' 1'"}},
    {"IntervalDoubleSign", {"ping", "x", "-i", "--1"}, {}, {"--interval"}},
    {"IntervalEmpty", {"ping", "x", "-i", ""}, {}, {"--interval"}},
    {"IntervalTrailingText", {"ping", "x", "-i", "1s"}, {}, {"--interval", "'1s'"}},
    {"ArpingIntervalNan", {"arping", "192.0.2.1", "-I", "e", "-i", "NaN"}, {}, {"--interval", "NaN"}},
    {"ArpingTimeoutNegative", {"arping", "192.0.2.1", "-I", "e", "-w", "-1"}, {}, {"--timeout", "negative"}},

    // Repeats, missing and unknown arguments.
    {"RepeatedFlag", {"ping", "x", "-q", "-q"}, {}, {"--quiet"}},
    {"RepeatedFlagCombined", {"ping", "x", "-qq"}, {}, {"--quiet"}},
    {"RepeatedOptionMixedForms", {"ping", "x", "-c5", "--count=6"}, {}, {"--count"}},
    {"RepeatedJson", {"tracepath", "x", "--json", "--json"}, {}, {"--json"}},
    {"PingWithoutTarget", {"ping"}, {}, {"TARGET, -f FILE or -g PREFIX is required"}},
    {"PingOptionsWithoutTarget", {"ping", "-c", "1", "--rate", "5"}, {}, {"TARGET, -f FILE or -g PREFIX is required"}},
    {"ArpingWithoutInterface", {"arping", "192.0.2.9"}, {}, {"--interface"}},
    {"ArpingTargetIsName", {"arping", "host.test", "-I", "e"}, {}, {"host.test"}},
    {"ArpingTargetIsMulticast", {"arping", "ff02::1", "-I", "e"}, {}, {"ff02::1", "not a global, unique-local or link-local"}},
    {"ArpingTargetIsUnspecified", {"arping", "::", "-I", "e"}, {}, {"::", "not a global"}},
    {"ArpingTargetIsLoopback", {"arping", "::1", "-I", "lo"}, {}, {"::1", "not a global"}},
    {"ArpingTargetIsV4Mapped", {"arping", "::ffff:192.0.2.1", "-I", "e"}, {}, {"::ffff:192.0.2.1", "not a global"}},
    {"ArpingZoneOfAnotherInterface", {"arping", "fe80::1%lo", "-I", "e"}, {}, {"fe80::1%lo", "not the interface -I e"}},
    {"ArpingZoneOfNoInterface", {"arping", "fe80::1%nosuch0", "-I", "e"}, {}, {"fe80::1%nosuch0", "names no interface"}},
    {"ArpingZoneOnIpv4", {"arping", "192.0.2.1%lo", "-I", "lo"}, {}, {"192.0.2.1%lo", "for IPv6"}},
    {"ArpingSourceOfOtherFamily", {"arping", "2001:db8::1", "-I", "e", "-s", "192.0.2.1"}, {},
     {"--source 192.0.2.1", "not of the family of 2001:db8::1"}},
    {"ArpingIpv6SourceForIpv4", {"arping", "192.0.2.1", "-I", "e", "-s", "2001:db8::9"}, {}, {"--source 2001:db8::9"}},
    {"ArpingMulticastSource", {"arping", "2001:db8::1", "-I", "e", "-s", "ff02::1"}, {}, {"--source ff02::1", "multicast"}},
    {"ArpingTargetShortForm", {"arping", "192.0.2", "-I", "e"}, {}, {"192.0.2"}},
    {"ArpingSourceIsName", {"arping", "192.0.2.1", "-I", "e", "-s", "host.test"}, {}, {"--source", "host.test"}},
    {"ClockdiffJsonStream", {"clockdiff", "x", "--json-stream"}, {}, {"--json-stream"}},
    {"UnknownOption", {"ping", "x", "--bogus"}, {}, {"--bogus"}},
    {"UnknownSubcommand", {"bogus"}, {}, {}},
    {"OnlyTopLevelOption", {"--json"}, {}, {}},
    {"VersionOnSubcommand", {"ping", "x", "-V"}, {}, {"-V"}},
    {"HelpOfUnknownSubcommand", {"help", "bogus"}, {}, {"bogus"}},
    {"SecondSubcommand", {"tracepath", "x", "arping", "y"}, {}, {"arping"}},
};

// Holds no state and needs no set-up; it is there to bind Case as the parameter type and to give
// the suite its name.
class ParserCase : public ::testing::TestWithParam<Case> {};

// Runs one row of kCases. The presence of check decides which half applies, so an accepted row
// cannot be written without a lambda, even if it has nothing more to look at.
TEST_P(ParserCase, StatusStreamsAndValues) {
  const Case& c = GetParam();
  const auto result = parse(c.words);
  if (c.check) {
    const auto* cli = std::get_if<Cli>(&result);
    if (cli == nullptr) {
      const auto& e = std::get<ParseExit>(result);
      // FAIL leaves the test at once, which keeps the null pointer from being used in the call
      // below. The parser's own message is printed, as it tells more than the missing record.
      FAIL() << "refused with status " << e.status << ": " << e.err;
    }
    // cli points into result, which lives to the end of the test, so the references that the
    // lambda takes through ping() and the like stay valid.
    c.check(*cli);
    return;
  }
  const ParseExit e = exit_of(result);
  // Every usage error is status 2 with standard output left empty, so that a script reading the
  // output never takes a complaint for data.
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.out, "");
  EXPECT_NE(e.err, "");
  // Each string is searched for from the start of the message, so the order within mentions is
  // free and matches may overlap. The whole message is printed when one is missing.
  for (const auto& m : c.mentions) EXPECT_NE(e.err.find(m), std::string::npos) << "missing '" << m << "' in: " << e.err;
}

// Without the naming function gtest would number the rows, and a row put in the middle would
// rename those after it. With it a row can be run alone, as
// Cli/ParserCase.StatusStreamsAndValues/PingDefaults.
INSTANTIATE_TEST_SUITE_P(Cli, ParserCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A process holding privileges its real user lacks refuses flooding and
// spoofing (status 2, nothing on stdout); root and holders of the capability
// keep every option. The source check reads this host's loopback, which
// always holds 127.0.0.1.
struct CallerCase {
  // Used as the gtest name like the one in Case, with the same need to be unique and alphanumeric.
  const char* name;
  // Written without the program name, and must be words that a trusted caller gets accepted, since
  // the test parses them that way first.
  std::vector<std::string> words;
  std::string refusal; // the whole stderr of a restricted caller; empty: accepted
};

// The rows sit close to each limit: 0.199 s is refused and 0.2 s taken, a rate of 1001 refused and
// 1000 taken. The timeout 1e-10 s is a tenth of a nanosecond, which rounds to 0 and is refused as
// zero, while arping's -w 0 is allowed.
const CallerCase kCallerCases[] = {
    {"PingFastInterval", {"ping", "x", "-i", "0.1"},
     "ping: --interval 0.1: intervals below 0.2 s are for root and users holding CAP_NET_RAW\n"},
    {"PingZeroInterval", {"ping", "x", "-i", "0"},
     "ping: --interval 0: intervals below 0.2 s are for root and users holding CAP_NET_RAW\n"},
    {"PingZeroTimeout", {"ping", "x", "-W", "0"}, "ping: --timeout 0: a zero timeout is for root and users holding CAP_NET_RAW\n"},
    // Judged by the duration it comes to, not by its text.
    {"PingTimeoutOfNoNanosecond", {"ping", "x", "-W", "1e-10"},
     "ping: --timeout 1e-10: a zero timeout is for root and users holding CAP_NET_RAW\n"},
    {"ArpingFastInterval", {"arping", "127.0.0.1", "-I", "lo", "-i", "0.199"},
     "arping: --interval 0.199: intervals below 0.2 s are for root and users holding CAP_NET_RAW\n"},
    {"ArpingForeignSource", {"arping", "127.0.0.2", "-I", "lo", "-s", "192.0.2.254"},
     "arping: --source 192.0.2.254: not an address of lo; another source is for root and users holding CAP_NET_RAW\n"},
    {"ArpingSourceOfMissingInterface", {"arping", "127.0.0.2", "-I", "nosuch0", "-s", "127.0.0.1"},
     "arping: --source 127.0.0.1: not an address of nosuch0; another source is for root and users holding "
     "CAP_NET_RAW\n"},
    {"PingFastRate", {"ping", "-g", "198.51.100.0/24", "--rate", "1001"},
     "ping: --rate 1001: rates above 1000 per second are for root and users holding CAP_NET_RAW\n"},
    // A run of one has no use for the rate, but the refusal does not depend on it.
    {"PingFastRateOfOne", {"ping", "x", "--rate", "10000000"},
     "ping: --rate 10000000: rates above 1000 per second are for root and users holding CAP_NET_RAW\n"},
    {"PingLeastInterval", {"ping", "x", "-i", "0.2", "-W", "0.001"}, ""},
    {"PingManyAtMostUserRate", {"ping", "x", "y", "-f", "-", "-i", "0.2", "--rate", "1000"}, ""},
    {"ArpingLeastInterval", {"arping", "127.0.0.2", "-I", "lo", "-i", "0.2", "-w", "0"}, ""},
    {"ArpingOwnSource", {"arping", "127.0.0.2", "-I", "lo", "-s", "127.0.0.1"}, ""},
    {"ArpingUnspecifiedSource", {"arping", "127.0.0.2", "-I", "lo", "-s", "0.0.0.0"}, ""},
    {"TracepathAndClockdiffUnchanged", {"tracepath", "x", "-p", "1"}, ""},
};

class CallerCaseTest : public ::testing::TestWithParam<CallerCase> {};

// Parses the same words twice, as a trusted and as a restricted caller, so that the difference can
// come from nothing but the caller.
TEST_P(CallerCaseTest, RestrictedCallersCannotFloodOrSpoof) {
  const CallerCase& c = GetParam();
  std::vector<std::string> words = c.words;
  words.insert(words.begin(), "trelvix");
  // Built here and not through parse(), which has no way to pass a Caller. Both calls below read
  // these pointers, so words must stay unchanged until the second has returned.
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  const int argc = static_cast<int>(argv.size());

  // Guards the table itself: a misspelt option would be refused for both callers, and without this
  // line the fault would look like a failed check of privileges.
  EXPECT_TRUE(std::holds_alternative<Cli>(parse_command_line(argc, argv.data(), Caller::Trusted)));
  const auto restricted = parse_command_line(argc, argv.data(), Caller::Restricted);
  if (c.refusal.empty()) {
    // exit_of runs only when the expectation fails, because gtest evaluates the streamed text on
    // that branch alone. On success it would record a failure of its own.
    EXPECT_TRUE(std::holds_alternative<Cli>(restricted)) << exit_of(restricted).err;
    return;
  }
  const ParseExit e = exit_of(restricted);
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.out, "");
  // Compared whole, with the final newline, so the wording, the value as the user typed it and the
  // absence of any further text are all fixed.
  EXPECT_EQ(e.err, c.refusal);
}

INSTANTIATE_TEST_SUITE_P(Cli, CallerCaseTest, ::testing::ValuesIn(kCallerCases),
                         [](const ::testing::TestParamInfo<CallerCase>& info) { return std::string(info.param.name); });

// clockdiff has no interval option; a restricted caller's requests are
// spaced like ping's least interval instead of the usual 0.1 s.
TEST(CallerCases, RestrictedClockdiffIsPaced) {
  // The 5 passed below is the number of these words and has to follow any change to them.
  const char* argv[] = {"trelvix", "clockdiff", "-c", "50", "x"};
  // Takes the record out with std::get, which throws if the line was refused, and returns the
  // interval by value, so nothing refers to parsed once it is gone.
  const auto interval_for = [&argv](Caller caller) {
    const auto parsed = parse_command_line(5, argv, caller);
    return std::get<ClockdiffArgs>(std::get<Cli>(parsed).command).to_config().interval;
  };
  EXPECT_EQ(interval_for(Caller::Trusted), std::chrono::milliseconds(100));
  // 200 ms is the 0.2 s that a restricted ping or arping must keep to. With no option to refuse,
  // the limit is applied by slowing the run down instead.
  EXPECT_EQ(interval_for(Caller::Restricted), std::chrono::milliseconds(200));
}

// Compares a bare call with --help: the text is the same, but without a request for it the help is
// an error, so it goes to stderr with status 2.
TEST(HelpAndVersion, NoArgumentsPrintsTopLevelHelpOnStderr) {
  const ParseExit bare = exit_of(parse({}));
  const ParseExit asked = exit_of(parse({"--help"}));
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(asked.status, 0);
  EXPECT_EQ(asked.err, "");
  EXPECT_EQ(bare.err, asked.out);
  // Two empty texts would also be equal, so one known phrase is looked for as well.
  EXPECT_NE(bare.err.find("Modern network utilities"), std::string::npos);
}

TEST(HelpAndVersion, VersionOnStdout) {
  for (const char* flag : {"-V", "--version"}) {
    const ParseExit e = exit_of(parse({flag}));
    EXPECT_EQ(e.status, 0) << flag;
    // TRELVIX_VERSION is joined to its neighbours by the preprocessor's rule for adjacent
    // literals, so it must be defined as a quoted string. The comparison covers all of the output,
    // so nothing may follow the version line.
    EXPECT_EQ(e.out, "trelvix " TRELVIX_VERSION "\n") << flag;
    EXPECT_EQ(e.err, "") << flag;
  }
}

// Help can be asked for in two ways, help ping and ping --help, and both must give the same bytes
// on stdout with status 0. A new subcommand has to be added to the list in the loop to be covered.
TEST(HelpAndVersion, HelpSubcommandMatchesHelpFlag) {
  const ParseExit top = exit_of(parse({"help"}));
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.out, exit_of(parse({"-h"})).out);
  for (const char* sub : {"ping", "arping", "tracepath", "clockdiff"}) {
    const ParseExit via_help = exit_of(parse({"help", sub}));
    const ParseExit via_flag = exit_of(parse({sub, "--help"}));
    EXPECT_EQ(via_help.status, 0) << sub;
    EXPECT_EQ(via_flag.status, 0) << sub;
    EXPECT_EQ(via_help.err, "") << sub;
    EXPECT_EQ(via_help.out, via_flag.out) << sub;
    // If both ways fell back to the top-level help they would still agree with each other; this
    // comparison rules that out.
    EXPECT_NE(via_help.out, top.out) << sub;
    EXPECT_NE(via_help.out.find(std::string("trelvix ") + sub), std::string::npos) << via_help.out;
  }
}

// Each fragment must appear, in this order, in the help text.
void expect_in_order(const std::string& text, std::initializer_list<const char*> fragments) {
  // The position moves past each match, so a fragment is searched for only behind the one before
  // it and two fragments cannot share text.
  std::size_t at = 0;
  for (const char* f : fragments) {
    const auto found = text.find(f, at);
    // The fatal assertion leaves this helper, not the test that called it; it also needs the
    // helper to return void. Stopping here matters, as the next line would otherwise compute with
    // npos.
    ASSERT_NE(found, std::string::npos) << "'" << f << "' missing or out of order in:\n" << text;
    at = found + std::string(f).size();
  }
}

TEST(HelpAndVersion, TopLevelListsSubcommandsAndLogVariable) {
  const std::string text = exit_of(parse({"--help"})).out;
  // The descriptions between the names keep the match honest, since ping alone is also found
  // inside arping. The log variable comes last because it stands in the footer, after the list of
  // subcommands.
  expect_in_order(text, {"Modern network utilities", "-V,--version", "ping", "Send ICMP ECHO_REQUEST to network hosts",
                         "arping", "Send ARP REQUEST (IPv6: neighbour solicitations) to network hosts", "tracepath",
                         "Trace path to a network host discovering MTU", "clockdiff",
                         "Measure clock difference between hosts", "help", core::kLogEnvVar});
  // The environment footer and the version flag belong to the top level only.
  const std::string sub = exit_of(parse({"ping", "--help"})).out;
  EXPECT_EQ(sub.find(core::kLogEnvVar), std::string::npos);
  EXPECT_EQ(sub.find("--version"), std::string::npos);
}

// Fixes the order, the value names, the defaults and the descriptions of all options. A default
// shows as =VALUE after the name, as in INTERVAL=1, so changing a default or reordering options
// means changing these lists too.
TEST(HelpAndVersion, SubcommandOptionsNamesDefaultsAndTexts) {
  // The blank after --json keeps it from matching --json-stream, which would otherwise satisfy it;
  // -4 and -6 end in a blank so that they match as whole options.
  expect_in_order(exit_of(parse({"help", "ping"})).out,
                  {"TARGET", "Target hosts (IP addresses or hostnames)", "-f,--file FILE",
                   "Read targets from FILE, one per line (- for standard input)", "-g,--generate PREFIX",
                   "Probe every address of PREFIX (e.g. 198.51.100.0/24)", "-c,--count COUNT",
                   "Stop after sending count packets", "-i,--interval INTERVAL=1",
                   "Wait interval seconds between sending each packet", "--rate PPS=1000",
                   "Send at most PPS requests per second over all targets", "-W,--timeout TIMEOUT=1", "Time to wait for a response, in seconds", "-s,--size SIZE=56",
                   "Specifies the number of data bytes to be sent", "-t,--ttl TTL", "Set the IP Time to Live",
                   "-q,--quiet", "Quiet output", "-n,--numeric", "Numeric output only", "--json ", "Output JSON format",
                   "--json-stream", "Output JSON stream (one object per line)", "-w,--deadline DEADLINE",
                   "Timeout in seconds, after which ping exits regardless of count", "-4 ", "Use IPv4 only", "-6 ",
                   "Use IPv6 only"});
  // Here --timeout goes with -w, and -f with --quit-on-reply, where ping shows -W and the target
  // list; the fragments pair short and long names to catch a mix-up.
  expect_in_order(exit_of(parse({"help", "arping"})).out,
                  {"TARGET", "Target IPv4 or IPv6 address (IPv6: global, unique-local or link-local)", "-I,--interface INTERFACE", "Network interface to use",
                   "-c,--count COUNT", "Stop after sending count packets", "-i,--interval INTERVAL=1",
                   "Wait interval seconds between sending each packet", "-w,--timeout TIMEOUT=1",
                   "Time to wait for a response, in seconds", "-f,--quit-on-reply", "Quit on first reply", "-q,--quiet",
                   "Quiet output (only show summary)", "-D,--dad", "Duplicate address detection mode",
                   "-s,--source SOURCE", "Source IP address, of the target's family", "--json ", "Output JSON format", "--json-stream",
                   "Output JSON stream (one object per line)"});
  expect_in_order(exit_of(parse({"help", "tracepath"})).out,
                  {"TARGET", "Target host (IP address or hostname)", "-n,--numeric",
                   "Do not resolve IP addresses to hostnames", "-b,--back", "Print both directions path",
                   "-l,--packet-len PACKET_LEN=65535", "Set initial packet length", "-m,--max-hops MAX_HOPS=30",
                   "Set maximum number of hops", "-p,--port PORT=33434", "Set destination port", "--json ",
                   "Output JSON format", "--json-stream", "Output JSON stream (one object per line)"});
  // No --json-stream is listed, in line with the row in kCases that refuses it for clockdiff.
  expect_in_order(exit_of(parse({"help", "clockdiff"})).out,
                  {"TARGET", "Target host (IP address or hostname)", "-c,--count COUNT=10",
                   "Number of samples to collect", "--json ", "Output JSON format"});
}

// Neither the target nor -I is given, and each is required. The request for help has to be
// honoured before the required arguments are checked, or the user would get an error instead of
// the text that explains them.
TEST(HelpAndVersion, HelpWinsOverMissingRequiredArguments) {
  const ParseExit e = exit_of(parse({"arping", "--help"}));
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  EXPECT_NE(e.out.find("Network interface to use"), std::string::npos);
}

// Seconds on the command line become durations: whole seconds plus the
// fraction rounded to the nearest nanosecond, a half to even. Ties are judged
// on the double's exact value: 0.0000000005 lies just above half a
// nanosecond and 0.0000000015 just below one and a half, while m/1024 s for
// odd m is an exact tie.
struct SecondsCase {
  // Kept as text and not as a double, so that the parser's own conversion is part of what is
  // tested.
  const char* text;
  std::chrono::nanoseconds expected;
};

class SecondsToConfig : public ::testing::TestWithParam<SecondsCase> {};

// Gives the same text as interval and as timeout to both ping and arping, and expects one duration
// from all four. A conversion changed for one option alone shows up here.
TEST_P(SecondsToConfig, PingAndArpingRoundTheSame) {
  const auto& [text, expected] = GetParam();
  const auto p = parse({"ping", "x", "-i", text, "-W", text});
  // Fatal, because std::get below would throw on a refusal and hide which text was at fault.
  ASSERT_TRUE(std::holds_alternative<Cli>(p)) << text;
  const auto ping_config = ping(std::get<Cli>(p)).to_config();
  EXPECT_EQ(ping_config.interval, expected) << text;
  EXPECT_EQ(ping_config.timeout, expected) << text;

  const auto a = parse({"arping", "192.0.2.1", "-I", "e", "-i", text, "-w", text});
  ASSERT_TRUE(std::holds_alternative<Cli>(a)) << text;
  const auto arping_config = arping(std::get<Cli>(a)).to_config();
  EXPECT_EQ(arping_config.interval, expected) << text;
  EXPECT_EQ(arping_config.timeout, expected) << text;
}

// 0.0009765625 is 1/1024 s, or 976562.5 ns, and the tie goes to the even 976562; 0.0029296875 is
// 3/1024 s, or 2929687.5 ns, and goes up to the even 2929688. Rounding halves always up or always
// down would break one of the two. With no naming function the rows are numbered from 0.
INSTANTIATE_TEST_SUITE_P(Cli, SecondsToConfig,
                         ::testing::Values(SecondsCase{"0.2", 200ms}, SecondsCase{"1e-3", 1ms},
                                           SecondsCase{"1.5", 1500ms}, SecondsCase{"0", 0ns},
                                           SecondsCase{"0.0000000005", 1ns}, SecondsCase{"0.0000000015", 1ns},
                                           SecondsCase{"0.0009765625", 976562ns}, SecondsCase{"0.0029296875", 2929688ns},
                                           SecondsCase{"1.0009765625", 1s + 976562ns}, SecondsCase{"3", 3s}));

// Builds the records by hand, without the parser, so it tests to_config alone. The config has no
// optional count: an absent one becomes 0, which stands for no limit.
TEST(ToConfig, AbsentCountMeansNoLimit) {
  PingArgs ping_args;
  ping_args.targets = {"x"};
  EXPECT_EQ(ping_args.to_config().count, 0u);
  ping_args.count = 7;
  EXPECT_EQ(ping_args.to_config().count, 7u);

  ArpingArgs arping_args;
  EXPECT_EQ(arping_args.to_config().count, 0u);
  arping_args.count = 3;
  EXPECT_EQ(arping_args.to_config().count, 3u);
}

// The order of a run of many's targets: the command line's, the list's
// (read by the run, added later), the prefix's addresses.
TEST(ToConfig, ListedTargetsGoBetweenCommandLineAndPrefix) {
  // The words are mixed on purpose, with the prefix first and the list between the two hosts, so
  // that the expected order cannot come from simply keeping the order written.
  const auto parsed = parse({"ping", "-g", "198.51.100.0/31", "b.test", "-f", "list", "a.test"});
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << exit_of(parsed).err;
  // Refers into parsed, which therefore has to outlive both calls below.
  const auto& args = ping(std::get<Cli>(parsed));
  auto config = args.to_config();
  // The same order of calls as in run_many. By now to_config has already put the prefix's
  // addresses into config, so the listed names must go in ahead of them and cannot just be
  // appended. A second call to to_config would give a config without the list.
  args.add_listed(config, {"l1", "l2"});
  // A /31 keeps both of its addresses, .0 and .1; unlike the /30 above, it has no network or
  // broadcast address left out.
  EXPECT_EQ(config.targets,
            (std::vector<std::string>{"b.test", "a.test", "l1", "l2", "198.51.100.0", "198.51.100.1"}));

  // With neither hosts nor a prefix, to_config must cope with having nothing to add, and the list
  // then makes up all the targets. The dash is not acted on: the names come from the call, and
  // standard input is not read.
  PingArgs list_only;
  list_only.target_file = "-";
  auto list_config = list_only.to_config();
  list_only.add_listed(list_config, {"l1"});
  EXPECT_EQ(list_config.targets, std::vector<std::string>{"l1"});
}

} // namespace
} // namespace trelvix::cli
