// The targets of a run of many besides the command line: a prefix's
// addresses and a list's lines, against figures worked out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "trelvix/probes/ping/targets.hpp"

namespace {

using trelvix::probes::ping::append_prefix_targets;
using trelvix::probes::ping::kMaxGeneratedTargets;
using trelvix::probes::ping::parse_prefix;
using trelvix::probes::ping::read_target_list;

// A /64 holds 2^64 addresses, one more than 64 bits can express, so both /64 and ::/0 are expected
// to report this value instead of wrapping to 0. The /65 case, 2^63, still has to be exact.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// A prefix that parses: how many addresses it yields and, when it is small
// enough to list, some of them by their place in the list.
struct PrefixCase {
  const char* text;
  std::uint64_t count;
  std::vector<std::pair<std::size_t, std::string>> at = {};
};

// GoogleTest finds this overload by argument-dependent lookup and shows the prefix text for a
// parameter, where it would otherwise dump the struct's bytes.
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.text; }

class PrefixAccepted : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PrefixAccepted, CountAndAddresses) {
  const auto& c = GetParam();
  const auto prefix = parse_prefix(c.text);
  ASSERT_TRUE(prefix) << prefix.error();
  EXPECT_EQ(prefix->count(), c.count);
  if (c.at.empty()) return;
  // The list starts with one entry of its own, so generated address n sits at index n + 1 and the
  // size is count + 1. A function that cleared its output, or wrote in front of it, would fail the
  // checks below.
  std::vector<std::string> out{"kept"};
  append_prefix_targets(*prefix, out);
  ASSERT_EQ(out.size(), c.count + 1);
  EXPECT_EQ(out.front(), "kept"); // appended, not replaced
  for (const auto& [index, address] : c.at) EXPECT_EQ(out[index + 1], address) << "at " << index;
}

INSTANTIATE_TEST_SUITE_P(
    Prefix, PrefixAccepted,
    ::testing::Values(
        // IPv4 shorter than /31: no network and no broadcast address.
        PrefixCase{"198.51.100.0/24", 254, {{0, "198.51.100.1"}, {253, "198.51.100.254"}}},
        PrefixCase{"198.51.100.0/23", 510,
                   {{0, "198.51.100.1"}, {254, "198.51.100.255"}, {255, "198.51.101.0"}, {509, "198.51.101.254"}}},
        PrefixCase{"198.51.100.4/30", 2, {{0, "198.51.100.5"}, {1, "198.51.100.6"}}},
        PrefixCase{"198.51.100.4/31", 2, {{0, "198.51.100.4"}, {1, "198.51.100.5"}}},
        PrefixCase{"198.51.100.7/32", 1, {{0, "198.51.100.7"}}},
        PrefixCase{"198.0.0.0/8", 16'777'214}, PrefixCase{"0.0.0.0/0", 4'294'967'294},
        PrefixCase{"198.18.0.0/015", 131'070}, // leading zeros are still decimal
        // IPv6: every address, the first one included.
        PrefixCase{"2001:db8::/120", 256, {{0, "2001:db8::"}, {1, "2001:db8::1"}, {255, "2001:db8::ff"}}},
        PrefixCase{"2001:db8::/119", 512, {{255, "2001:db8::ff"}, {256, "2001:db8::100"}, {511, "2001:db8::1ff"}}},
        PrefixCase{"2001:db8:0:1:ffff:ffff:ffff:fff0/124", 16,
                   {{0, "2001:db8:0:1:ffff:ffff:ffff:fff0"}, {15, "2001:db8:0:1:ffff:ffff:ffff:ffff"}}},
        PrefixCase{"2001:db8::1/128", 1, {{0, "2001:db8::1"}}},
        PrefixCase{"2001:db8::/65", std::uint64_t{1} << 63}, PrefixCase{"2001:db8::/64", kSaturated},
        PrefixCase{"::/0", kSaturated}));

// A prefix that does not parse, and what its reason must say.
struct MalformedCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the list and made of
  // letters and digits.
  const char* name;
  const char* text;
  // Compared as a whole, so any change to the parser's wording has to be repeated here.
  const char* reason;
};

class PrefixRefused : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(PrefixRefused, SaysWhy) {
  const auto& c = GetParam();
  const auto prefix = parse_prefix(c.text);
  // The streamed part is evaluated only when the assertion fails, that is when a prefix exists, so
  // dereferencing it here is valid.
  ASSERT_FALSE(prefix) << c.text << " parsed as " << prefix->network.to_string() << "/" << prefix->length;
  EXPECT_EQ(prefix.error(), c.reason);
}

// The host bit cases cover boundaries inside a byte as well: /121 leaves 7 host bits, and 0x40 is
// the highest of them, so the network becomes 2001:db8::. With two slashes the length is all the
// text after the first one, hence '24/8' in the reason.
INSTANTIATE_TEST_SUITE_P(
    Prefix, PrefixRefused,
    ::testing::Values(
        MalformedCase{"Empty", "", "not of the form ADDRESS/LENGTH"},
        MalformedCase{"NoSlash", "198.51.100.0", "not of the form ADDRESS/LENGTH"},
        MalformedCase{"NoLength", "198.51.100.0/", "'' is not a prefix length of IPv4 (0 to 32)"},
        MalformedCase{"NoAddress", "/24", "'' is not an IPv4 or IPv6 address"},
        MalformedCase{"LengthNotANumber", "198.51.100.0/x", "'x' is not a prefix length of IPv4 (0 to 32)"},
        MalformedCase{"SignedLength", "198.51.100.0/+24", "'+24' is not a prefix length of IPv4 (0 to 32)"},
        MalformedCase{"TwoSlashes", "198.51.100.0/24/8", "'24/8' is not a prefix length of IPv4 (0 to 32)"},
        MalformedCase{"Ipv4Above32", "198.51.100.0/33", "'33' is not a prefix length of IPv4 (0 to 32)"},
        MalformedCase{"Ipv6Above128", "2001:db8::/129", "'129' is not a prefix length of IPv6 (0 to 128)"},
        MalformedCase{"LengthBeyondUnsigned", "2001:db8::/99999999999", "'99999999999' is not a prefix length of IPv6 (0 to 128)"},
        MalformedCase{"Ipv4HostBits", "198.51.100.7/24", "host bits are set (the network is 198.51.100.0/24)"},
        MalformedCase{"Ipv4HostBitsOf31", "198.51.100.5/30", "host bits are set (the network is 198.51.100.4/30)"},
        MalformedCase{"Ipv6HostBits", "2001:db8::1/64", "host bits are set (the network is 2001:db8::/64)"},
        MalformedCase{"Ipv6HostBitsMidByte", "2001:db8::40/121", "host bits are set (the network is 2001:db8::/121)"},
        MalformedCase{"LeadingBlank", " 198.51.100.0/24", "' 198.51.100.0' is not an IPv4 or IPv6 address"},
        MalformedCase{"TrailingBlank", "198.51.100.0/24 ", "'24 ' is not a prefix length of IPv4 (0 to 32)"},
        MalformedCase{"BlankBeforeSlash", "198.51.100.0 /24", "'198.51.100.0 ' is not an IPv4 or IPv6 address"},
        MalformedCase{"BlankAfterSlash", "198.51.100.0/ 24", "' 24' is not a prefix length of IPv4 (0 to 32)"},
        MalformedCase{"ShortIpv4", "198.51.100/24", "'198.51.100' is not an IPv4 or IPv6 address"},
        MalformedCase{"Name", "host.test/24", "'host.test' is not an IPv4 or IPv6 address"},
        MalformedCase{"Zone", "fe80::%lo/64", "a prefix takes no zone"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// A list file's content and what reading it gives: the targets, or an
// error whose display is `error` (FILE standing for the file's path).
struct ListCase {
  const char* name;
  // A std::string and not a C string, because one case holds a NUL byte that would otherwise end
  // the content early.
  std::string content;
  std::vector<std::string> targets;
  // Empty means the read must succeed, even when no targets are expected, as for an empty file.
  std::string error = {};
};

// Exactly as long as a line may be. It must stay defined above kListCases, which copies it during
// initialization; objects in one source file are initialized in order of definition.
const std::string kLongest(trelvix::probes::ping::kMaxTargetLine, 'a');

// LongestLine ends its second line in CRLF, so 1025 bytes precede the newline and the carriage
// return must not count towards the limit. NulByte passes the length 8 explicitly, since a plain
// literal would stop after "c".
const ListCase kListCases[] = {
    {"CommentsAndBlankLines", "# sweep\n\n192.0.2.1\n   # indented comment\n\t\nhost.test\n#192.0.2.9\n\n",
     {"192.0.2.1", "host.test"}},
    {"CrlfLineEnds", "192.0.2.1\r\n2001:db8::1\r\n\r\n", {"192.0.2.1", "2001:db8::1"}},
    {"SurroundingBlanks", "  192.0.2.1 \t\n\thost.test   \r\n", {"192.0.2.1", "host.test"}},
    {"LastLineWithoutNewline", "192.0.2.1\n192.0.2.2", {"192.0.2.1", "192.0.2.2"}},
    {"InnerBlanksKept", "a b\n", {"a b"}},
    {"OrderAndRepeatsKept", "b\na\nb\n", {"b", "a", "b"}},
    {"Empty", "", {}},
    {"OnlyComments", "# nothing\n#\n", {}},
    {"LongestLine", kLongest + "\n" + kLongest + "\r\n", {kLongest, kLongest}},
    {"LineTooLong", "192.0.2.1\n" + kLongest + "b\n", {}, "FILE: line 2: longer than 1024 bytes"},
    {"LineTooLongWithoutEnd", kLongest + "bc", {}, "FILE: line 1: longer than 1024 bytes"},
    {"NulByte", std::string("a\nb\nc\0d\n", 8), {}, "FILE: line 3: a NUL byte: a target list is text"},
};

class TargetList : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trelvix-targets.XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and is
    // copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
    // and the file closed before a test reads it.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // What reading `content` through standard input gives.
  static auto read_through_stdin(const std::string& content) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    // Everything is written before anyone reads, so the content must fit in the pipe's buffer or
    // this call would block.
    EXPECT_EQ(::write(pipe_fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(pipe_fds[1]);
    // Keeps the real standard input so it can be put back below; later tests in the same process
    // share descriptor 0.
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(pipe_fds[0], STDIN_FILENO);
    ::close(pipe_fds[0]);
    // The write end is already closed, so the reader meets end of file after the content; were it
    // still open, this call would wait forever.
    auto result = read_target_list("-");
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    return result;
  }

  std::filesystem::path dir_;
};

TEST_F(TargetList, Files) {
  for (const auto& c : kListCases) {
    const std::string path = write(c.name, c.content);
    const auto result = read_target_list(path);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().display();
      EXPECT_EQ(*result, c.targets) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      std::string expected = c.error;
      // Swaps the four characters of "FILE" for the real path, which differs on each run because
      // the directory name is random.
      expected.replace(0, 4, path);
      EXPECT_EQ(result.error().display(), expected) << c.name;
    }
  }
}

TEST_F(TargetList, StandardInput) {
  const auto result = read_through_stdin("# from a pipe\n192.0.2.1\r\n\n  host.test\n");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, (std::vector<std::string>{"192.0.2.1", "host.test"}));

  // The explicit length 2 keeps the NUL in the string. Without a path, the error names its source
  // as "standard input".
  const auto bad = read_through_stdin(std::string("x\0", 2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "standard input: line 1: a NUL byte: a target list is text");
}

TEST_F(TargetList, UnreadableFiles) {
  const auto missing = read_target_list((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), (dir_ / "missing").string() + ": No such file or directory");

  // Linux lets a directory be opened for reading and fails the read itself, so this covers a
  // different failure from the missing file.
  const auto directory = read_target_list(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().display(), dir_.string() + ": Is a directory");
}

// More targets than a run may hold is refused at the first one too many;
// comments and blank lines do not count.
TEST_F(TargetList, AtMostTheLimit) {
  std::string content = "# header\n\n";
  // The same target is repeated, so this also shows that duplicates count towards the limit.
  for (std::uint64_t i = 0; i < kMaxGeneratedTargets; ++i) content += "a\n";
  // A comment after the last permitted target must not trip the limit.
  const std::string full = write("full", content + "# more below\n");
  const auto at_limit = read_target_list(full);
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_EQ(at_limit->size(), kMaxGeneratedTargets);

  const std::string over = write("over", content + "\nb\n");
  const auto beyond = read_target_list(over);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().display(), over + ": line 1048580: more than 1048576 targets");
}

} // namespace
