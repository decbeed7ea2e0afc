// The classic line-oriented text output.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formatter.hpp"

namespace trelvix::output {

// Every member has an initializer so designated initializers may name only
// the settings a command uses.
struct LegacySettings {
  std::optional<std::size_t> payload_size{}; // ping payload; 0 hides round-trip times
  std::optional<std::string> target{};       // ping: the target as typed; clockdiff host
  bool quiet = false;
  bool arping_mode = false;
  bool resolve_names = false; // ping target typed as a name: show reply senders by name
  std::optional<core::IpAddr> target_addr{};
};

// Reverse lookup of a reply's sender: the registered name, or nothing.
using NameLookup = std::function<std::optional<std::string>(const core::IpAddr&)>;

// getnameinfo with NI_NAMEREQD | NI_NUMERICSERV; blocks for as long as the
// resolver takes.
std::optional<std::string> system_reverse_lookup(const core::IpAddr& addr);

// A name that came from the network, made safe for a terminal: every byte of
// a control character (C0, DEL, C1), of an invisible format character
// (U+00AD, U+061C, U+180E, U+200B-U+200F, U+2028-U+202E, U+2060-U+2069,
// U+FEFF) or of an invalid UTF-8 sequence becomes \xNN (two lower-case hex
// digits), and a backslash becomes \\ so the form stays unambiguous.
std::string escape_network_text(std::string_view text);

class LegacyFormatter final : public OutputFormatter {
 public:
  explicit LegacyFormatter(LegacySettings settings, NameLookup lookup = system_reverse_lookup)
      : s_(std::move(settings)), lookup_(std::move(lookup)) {}

  // Builder step: replaces the target text.
  LegacyFormatter& target(std::string text) {
    s_.target = std::move(text);
    return *this;
  }

  std::optional<std::string> format_event(const core::ProbeEvent& event) override;
  std::optional<std::string> format_header(std::string_view typed, std::string_view address,
                                           std::size_t size) override;

  // A reply's sender, when names are shown and its name is not known yet.
  std::optional<core::IpAddr> name_wanted(const core::ProbeEvent& event) const override;
  std::function<std::optional<std::string>(const core::IpAddr&)> name_lookup() const override { return lookup_; }
  void learn_name(const core::IpAddr& addr, std::optional<std::string> name) override;

  const LegacySettings& settings() const { return s_; }

 private:
  std::string sender_text(const core::IpAddr& from);
  const std::optional<std::string>* known_name(const core::IpAddr& addr) const;
  std::optional<std::string> format(const core::event::Sent&) const { return std::nullopt; }
  std::optional<std::string> format(const core::event::Received& e);
  std::optional<std::string> format(const core::event::Timeout&) const { return std::nullopt; }
  std::optional<std::string> format(const core::event::IcmpError& e) const;
  // Ping's header, once the destination is known.
  std::optional<std::string> format(const core::event::DnsResolved& e);
  std::optional<std::string> format(const core::event::Summary& e) const;
  std::optional<std::string> format(const core::event::ArpReceived& e) const;
  std::optional<std::string> format(const core::event::ArpDuplicate& e) const;
  std::optional<std::string> format(const core::event::TracepathHop& e) const;
  std::optional<std::string> format(const core::event::PmtuDiscovered& e) const;
  std::optional<std::string> format(const core::event::ClockdiffResult& e) const;

  LegacySettings s_;
  NameLookup lookup_;
  // Names already looked up, newest last; a few are plenty (ping's replies
  // all come from its destination).
  std::vector<std::pair<core::IpAddr, std::optional<std::string>>> names_;
  std::optional<std::string> destination_; // ping statistics heading, from DnsResolved
};

} // namespace trelvix::output
