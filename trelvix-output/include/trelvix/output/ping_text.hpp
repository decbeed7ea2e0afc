// ping's text: the header once the destination is known, a line per reply
// and per ICMP error, and the statistics; in a run of many targets, a line
// per reply (late and duplicate ones marked) and error, and one summary
// line per target.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trelvix/output/formatter.hpp"
#include "trelvix/output/text.hpp"

namespace trelvix::output {

struct PingTextSettings {
  std::string target{};         // as typed
  std::size_t payload_size = 56; // 0 hides round-trip times
  bool quiet = false;            // only the header, ICMP errors and the statistics (a run of many: only the summaries)
  bool resolve_names = false;    // reply senders shown by name (the target was typed as one; never in a run of many)
};

class PingTextFormatter final : public OutputFormatter {
 public:
  explicit PingTextFormatter(PingTextSettings settings, NameLookup lookup = system_reverse_lookup)
      : s_(std::move(settings)), lookup_(std::move(lookup)) {}

  std::optional<std::string> format_event(const core::ProbeEvent& event) override;

  // A reply's sender, when names are shown and its name is not known yet.
  std::optional<core::IpAddr> name_wanted(const core::ProbeEvent& event) const override;
  NameLookup name_lookup() const override { return lookup_; }
  void learn_name(const core::IpAddr& addr, std::optional<std::string> name) override;

 private:
  std::string sender_text(const core::event::Received& reply);
  std::string reply_line(const core::event::Received& reply);
  std::optional<std::string> target_summary_line(const core::event::TargetSummary& summary);
  const std::optional<std::string>* known_name(const core::IpAddr& addr) const;

  PingTextSettings s_;
  NameLookup lookup_;
  // Names already looked up, newest last; a few are plenty (ping's replies
  // all come from its destination).
  std::vector<std::pair<core::IpAddr, std::optional<std::string>>> names_;
  std::optional<std::string> destination_; // statistics heading, from DnsResolved
  core::event::TargetList targets_;         // a run of many's targets, from its first event
  bool target_summary_seen_ = false;        // the first one is set off by an empty line
};

} // namespace trelvix::output
