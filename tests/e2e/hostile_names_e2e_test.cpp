// Names that reach us from the network, made to attack a terminal: escape
// sequences, C1 controls, bidirectional overrides and isolates, tag and other
// format characters, a Hangul filler, DEL, invalid UTF-8, 255 bytes. In text
// they come out as \xNN escapes; in JSON as \uXXXX escapes inside valid
// strings that parse back to the very name.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checks.hpp"
#include "json_output.hpp"
#include "lab.hpp"

namespace {

using namespace trelvix::lab;
using namespace std::chrono_literals;
using trelvix::e2e::ended_with;

// Each hostile piece as its raw bytes and as text and JSON must show it.
struct Piece {
  const char* raw;
  const char* text;
  const char* json;
};
constexpr Piece kPieces[] = {
    {"\x1b", "\\x1b", "\\u001b"},                                // ESC, here starting a clear screen
    {"\xc2\x9b", "\\xc2\\x9b", "\\u009b"},                       // U+009B, the C1 CSI
    {"\xe2\x80\xae", "\\xe2\\x80\\xae", "\\u202e"},              // right-to-left override
    {"\xe2\x81\xa6", "\\xe2\\x81\\xa6", "\\u2066"},              // left-to-right isolate
    {"\xe2\x81\xaa", "\\xe2\\x81\\xaa", "\\u206a"},              // inhibit symmetric swapping (Cf)
    {"\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81", "\\udb40\\udc01"}, // U+E0001 language tag
    {"\xe3\x85\xa4", "\\xe3\\x85\\xa4", "\\u3164"},              // Hangul filler, shown blank
    {"\x7f", "\\x7f", "\\u007f"},                                 // DEL
};

// Every piece in the form asked for, with plain text after each, and maybe
// an invalid byte (also in that form).
std::string pieces(const char* Piece::*form, const char* invalid) {
  std::string name = "evil";
  for (const auto& p : kPieces) name += std::string(p.*form) + "[2J.moc";
  return name + invalid;
}
std::size_t padding(bool invalid_utf8) { return 255 - pieces(&Piece::raw, invalid_utf8 ? "\xff" : "").size(); }

// The name, padded up to 255 bytes.
std::string hostile(bool invalid_utf8) {
  return pieces(&Piece::raw, invalid_utf8 ? "\xff" : "") + std::string(padding(invalid_utf8), 'x');
}
// What text and JSON must show for it.
std::string escaped(bool invalid_utf8) {
  return pieces(&Piece::text, invalid_utf8 ? "\\xff" : "") + std::string(padding(invalid_utf8), 'x');
}
std::string json_escaped() { return pieces(&Piece::json, "") + std::string(padding(false), 'x'); }

void expect_no_raw_piece(const RunResult& r) {
  for (const auto& p : kPieces) EXPECT_EQ(r.out.find(p.raw), std::string::npos) << p.text << "\n" << r.describe();
}

TEST(HostileNamesE2e, PingReplySenderIsEscaped) {
  PeerLink link;
  Peer peer(link.far, link.peer_options());
  // The reverse look-up answers with the first name of the line.
  const std::string hosts = "192.0.2.2 " + hostile(true) + " far.example\n";
  RunResult r = run(link.host, {.argv = {trelvix_bin(), "ping", "-c", "1", "far.example"}, .hosts = hosts});
  EXPECT_TRUE(ended_with(r, 0));
  EXPECT_NE(r.out.find("64 bytes from " + escaped(true) + " (192.0.2.2): icmp_seq=1 "), std::string::npos)
      << r.describe();
  expect_no_raw_piece(r);
}

TEST(HostileNamesE2e, TracepathHopNamesInTextAndJson) {
  PeerLink link;
  PeerOptions po = link.peer_options();
  po.hops = {"198.18.1.1"};
  Peer peer(link.far, po);
  const std::string hosts = "198.18.1.1 " + hostile(false) + "\n";

  RunResult text =
      run(link.host, {.argv = {trelvix_bin(), "tracepath", "-m", "1", "198.18.9.9"}, .time_limit = 20s, .hosts = hosts});
  EXPECT_TRUE(ended_with(text, 0));
  EXPECT_NE(text.out.find(" 1:  " + escaped(false) + " (198.18.1.1)"), std::string::npos) << text.describe();
  expect_no_raw_piece(text);

  for (const char* layout : {"--json", "--json-stream"}) {
    SCOPED_TRACE(layout);
    RunResult json = run(link.host, {.argv = {trelvix_bin(), "tracepath", layout, "-m", "1", "198.18.9.9"},
                                     .time_limit = 20s,
                                     .hosts = hosts});
    EXPECT_TRUE(ended_with(json, 0));
    expect_no_raw_piece(json);
    EXPECT_NE(json.out.find("\"" + json_escaped() + "\""), std::string::npos) << json.describe();
    const auto objects = trelvix::e2e::json_objects(json.out);
    bool seen = false;
    for (const auto& o : objects) {
      if (o["type"] == "tracepath_hop" && o["ttl"] == 1) {
        EXPECT_EQ(o["hostname"], hostile(false)) << json.describe();
        seen = true;
      }
    }
    EXPECT_TRUE(seen) << json.describe();
  }
}

} // namespace
