// Names that reach us from the network, made to attack a terminal: escape
// sequences, C1 controls, a right-to-left override, invalid UTF-8, 255
// bytes. In text they come out escaped; in JSON as valid, faithful strings.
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

// ESC [2J (clear screen), a C1 CSI, U+202E, maybe an invalid byte, then
// padding up to 255 bytes.
std::string prefix(bool invalid_utf8) {
  return std::string("evil\x1b[2J\xc2\x9b" "31m\xe2\x80\xaemoc.elgoog") + (invalid_utf8 ? "\xff" : "");
}

std::string hostile(bool invalid_utf8) {
  std::string name = prefix(invalid_utf8);
  name.resize(255, 'x');
  return name;
}

// What the text output must show for it.
std::string escaped(bool invalid_utf8) {
  const std::string head = std::string("evil\\x1b[2J\\xc2\\x9b31m\\xe2\\x80\\xaemoc.elgoog") + (invalid_utf8 ? "\\xff" : "");
  return head + std::string(255 - prefix(invalid_utf8).size(), 'x');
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
  for (char c : r.out) EXPECT_FALSE(c == '\x1b') << r.describe();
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
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.describe();

  RunResult json = run(link.host, {.argv = {trelvix_bin(), "tracepath", "--json-stream", "-m", "1", "198.18.9.9"},
                                   .time_limit = 20s,
                                   .hosts = hosts});
  EXPECT_TRUE(ended_with(json, 0));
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

} // namespace
