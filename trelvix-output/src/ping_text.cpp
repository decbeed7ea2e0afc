// Loss is a whole percentage, rounded like the round-trip times (12.5 %
// prints as 12).
//
// A run of many targets prints the replies of all of them interleaved, each
// sender as its address (a reverse look-up per reply would outweigh the
// run), and at the end one line per target made for awk as much as for a
// reader: the name and "(address)" are its first two fields, the counts
// keep their places, and the round-trip quadruple, when there is one, is
// always the next to last field.
#include "trelvix/output/ping_text.hpp"

#include <iterator>

#include <fmt/format.h>

#include "targets.hpp"
#include "trelvix/core/family.hpp"

namespace trelvix::output {

namespace ev = core::event;

namespace {

std::string header_line(std::string_view typed, const core::IpAddr& destination, std::size_t size) {
  // With the IP and ICMP headers; 128 bits so a huge size cannot wrap the
  // total.
  const auto total = static_cast<unsigned __int128>(size) + core::family_of(destination).icmp_headers();
  return fmt::format("PING {} ({}) {}({}) bytes of data.", typed, destination.to_string(), size, total);
}

// "rtt min/avg/max/mdev = a/b/c/d ms", when something answered.
std::optional<std::string> rtt_text(const core::RawSummary& s) {
  if (!s.rtt_min_us || !s.rtt_avg_us || !s.rtt_max_us || !s.rtt_mdev_us) return std::nullopt;
  return fmt::format("rtt min/avg/max/mdev = {}/{}/{}/{} ms", rtt_ms(*s.rtt_min_us), rtt_ms(*s.rtt_avg_us),
                     rtt_ms(*s.rtt_max_us), rtt_ms(*s.rtt_mdev_us));
}

// A target's name as one awk field: escaped for the terminal, and a space
// (which no name that resolves holds, but a list line might) as \x20.
std::string name_field(std::string_view name) {
  std::string out;
  for (const char c : escape_network_text(name)) {
    if (c == ' ') {
      out += "\\x20";
    } else {
      out += c;
    }
  }
  return out;
}

} // namespace

const std::optional<std::string>* PingTextFormatter::known_name(const core::IpAddr& addr) const {
  for (const auto& [known, name] : names_) {
    if (known == addr) return &name;
  }
  return nullptr;
}

std::optional<core::IpAddr> PingTextFormatter::name_wanted(const core::ProbeEvent& event) const {
  const auto* reply = reply_of(event);
  if (!reply || reply->target != core::kSingleTarget || s_.quiet || !s_.resolve_names || !lookup_ ||
      known_name(reply->from)) {
    return std::nullopt;
  }
  return reply->from;
}

void PingTextFormatter::learn_name(const core::IpAddr& addr, std::optional<std::string> name) {
  constexpr std::size_t kKept = 64;
  if (names_.size() >= kKept) names_.erase(names_.begin());
  names_.emplace_back(addr, std::move(name));
}

std::string PingTextFormatter::sender_text(const ev::Received& reply) {
  const std::string address = reply.from.to_string();
  if (reply.target != core::kSingleTarget || !s_.resolve_names || !lookup_) return address;
  // Looked up here only when nobody did it beforehand; a failure just
  // leaves the address.
  if (!known_name(reply.from)) learn_name(reply.from, lookup_(reply.from));
  if (const auto& name = *known_name(reply.from)) return fmt::format("{} ({})", escape_network_text(*name), address);
  return address;
}

std::string PingTextFormatter::reply_line(const ev::Received& e) {
  const std::string sender = sender_text(e);
  const unsigned ttl = e.ttl;
  if (s_.payload_size == 0) return fmt::format("{} bytes from {}: icmp_seq={} ttl={}", e.size, sender, e.seq, ttl);
  return fmt::format("{} bytes from {}: icmp_seq={} ttl={} time={} ms", e.size, sender, e.seq, ttl, rtt_ms(e.rtt_us));
}

std::optional<std::string> PingTextFormatter::target_summary_line(const ev::TargetSummary& e) {
  const core::Target* target = target_at(targets_, e.target);
  if (!target) return std::nullopt;
  const auto& s = e.summary;
  // The first one is set off from the replies as a run of one's statistics are.
  std::string out = target_summary_seen_ ? "" : "\n";
  target_summary_seen_ = true;
  auto to = std::back_inserter(out);
  fmt::format_to(to, "{} ({}) {} transmitted, {} received, {:.0f}% loss", name_field(target->name),
                 target->addr.to_string(), s.transmitted, s.received, s.loss_percent);
  if (e.late != 0) fmt::format_to(to, ", {} late", e.late);
  if (e.duplicates != 0) fmt::format_to(to, ", {} duplicates", e.duplicates);
  if (const auto rtt = rtt_text(s); rtt && s_.payload_size != 0) fmt::format_to(to, ", {}", *rtt);
  return out;
}

std::optional<std::string> PingTextFormatter::format_event(const core::ProbeEvent& event) {
  if (const auto* reply = reply_of(event)) {
    if (s_.quiet) return std::nullopt;
    std::string line = reply_line(*reply);
    if (std::holds_alternative<ev::LateReply>(event)) line += " (late)";
    if (std::holds_alternative<ev::DuplicateReply>(event)) line += " (DUP!)";
    return line;
  }
  if (const auto* e = std::get_if<ev::DnsResolved>(&event)) {
    if (e->addresses.empty()) return std::nullopt;
    destination_ = e->addresses.front().to_string();
    return header_line(s_.target, e->addresses.front(), s_.payload_size);
  }
  if (const auto* e = std::get_if<ev::IcmpError>(&event)) {
    // A run of one shows its errors even when quiet; a run of many only
    // its summaries.
    if (s_.quiet && e->target != core::kSingleTarget) return std::nullopt;
    return fmt::format("From gateway: icmp_seq={} {}", e->seq, e->message);
  }
  if (const auto* e = std::get_if<ev::Summary>(&event)) {
    const auto& s = e->summary;
    std::string out = fmt::format("\n--- {} ping statistics ---\n", destination_ ? *destination_ : s_.target);
    out += fmt::format("{} packets transmitted, {} received, {:.0f}% packet loss, time {}ms\n", s.transmitted,
                       s.received, s.loss_percent, s.time_ms);
    if (const auto rtt = rtt_text(s); rtt && s_.payload_size != 0) out += *rtt;
    return out;
  }
  if (const auto* e = std::get_if<ev::TargetList>(&event)) {
    targets_ = *e;
    return std::nullopt;
  }
  if (const auto* e = std::get_if<ev::TargetSummary>(&event)) return target_summary_line(*e);
  // Sent, Timeout, RunTotals (the per-target lines are the summary) and the
  // other commands' events print nothing.
  return std::nullopt;
}

} // namespace trelvix::output
