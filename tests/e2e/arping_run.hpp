// What the arping end-to-end files share: a run of `trelvix arping`, the
// peer's MAC addresses as they are set and as arping prints them, the
// peer's link, and the shape of a JSON event sequence.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lab.hpp"

namespace trelvix::e2e {

inline constexpr const char* kPeerMac = "02:00:00:00:0a:0b";
inline constexpr const char* kPeerMacText = "02:00:00:00:0A:0B"; // as printed: upper case
inline constexpr const char* kDupMac = "02:00:00:00:0d:01";
inline constexpr const char* kDupMacText = "02:00:00:00:0D:01";

inline lab::RunResult arping(const lab::Netns& ns, std::vector<std::string> args, lab::RunOptions options = {}) {
  options.argv = {lab::trelvix_bin(), "arping"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  lab::RunResult r = lab::run(ns, options);
  EXPECT_FALSE(r.timed_out) << r.describe();
  return r;
}

// The peer's link (PeerLink) with the peer at kPeerMac, its options
// changed by `tweak`.
struct PeerRun {
  lab::PeerLink link;
  std::optional<lab::Peer> peer;

  explicit PeerRun(const std::function<void(lab::PeerOptions&)>& tweak = {}, const lab::PeerLinkOptions& options = {})
      : link(options) {
    lab::PeerOptions po = link.peer_options();
    po.mac = kPeerMac;
    if (tweak) tweak(po);
    peer.emplace(link.far, po);
  }
};

// "type:seq" of every event but the summary, for comparing sequences.
inline std::vector<std::string> shape(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string type = e.at("type");
    out.push_back(type == "summary" ? type : type + ":" + std::to_string(e.at("seq").get<int>()));
  }
  return out;
}

} // namespace trelvix::e2e
