// Loss is a whole percentage, rounded like the round-trip times (12.5 %
// prints as 12).
#include "trelvix/output/ping_text.hpp"

#include <fmt/format.h>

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

} // namespace

const std::optional<std::string>* PingTextFormatter::known_name(const core::IpAddr& addr) const {
  for (const auto& [known, name] : names_) {
    if (known == addr) return &name;
  }
  return nullptr;
}

std::optional<core::IpAddr> PingTextFormatter::name_wanted(const core::ProbeEvent& event) const {
  const auto* reply = std::get_if<ev::Received>(&event);
  if (!reply || s_.quiet || !s_.resolve_names || !lookup_ || known_name(reply->from)) return std::nullopt;
  return reply->from;
}

void PingTextFormatter::learn_name(const core::IpAddr& addr, std::optional<std::string> name) {
  constexpr std::size_t kKept = 64;
  if (names_.size() >= kKept) names_.erase(names_.begin());
  names_.emplace_back(addr, std::move(name));
}

std::string PingTextFormatter::sender_text(const core::IpAddr& from) {
  const std::string address = from.to_string();
  if (!s_.resolve_names || !lookup_) return address;
  // Looked up here only when nobody did it beforehand; a failure just
  // leaves the address.
  if (!known_name(from)) learn_name(from, lookup_(from));
  if (const auto& name = *known_name(from)) return fmt::format("{} ({})", escape_network_text(*name), address);
  return address;
}

std::optional<std::string> PingTextFormatter::format_event(const core::ProbeEvent& event) {
  if (const auto* e = std::get_if<ev::DnsResolved>(&event)) {
    if (e->addresses.empty()) return std::nullopt;
    destination_ = e->addresses.front().to_string();
    return header_line(s_.target, e->addresses.front(), s_.payload_size);
  }
  if (const auto* e = std::get_if<ev::Received>(&event)) {
    if (s_.quiet) return std::nullopt;
    const std::string sender = sender_text(e->from);
    const unsigned ttl = e->ttl;
    if (s_.payload_size == 0) return fmt::format("{} bytes from {}: icmp_seq={} ttl={}", e->size, sender, e->seq, ttl);
    return fmt::format("{} bytes from {}: icmp_seq={} ttl={} time={} ms", e->size, sender, e->seq, ttl,
                       rtt_ms(e->rtt_us));
  }
  if (const auto* e = std::get_if<ev::IcmpError>(&event)) {
    return fmt::format("From gateway: icmp_seq={} {}", e->seq, e->message);
  }
  if (const auto* e = std::get_if<ev::Summary>(&event)) {
    const auto& s = e->summary;
    std::string out = fmt::format("\n--- {} ping statistics ---\n", destination_ ? *destination_ : s_.target);
    out += fmt::format("{} packets transmitted, {} received, {:.0f}% packet loss, time {}ms\n", s.transmitted,
                       s.received, s.loss_percent, s.time_ms);
    if (s_.payload_size != 0 && s.rtt_min_us && s.rtt_avg_us && s.rtt_max_us && s.rtt_mdev_us) {
      out += fmt::format("rtt min/avg/max/mdev = {}/{}/{}/{} ms", rtt_ms(*s.rtt_min_us), rtt_ms(*s.rtt_avg_us),
                         rtt_ms(*s.rtt_max_us), rtt_ms(*s.rtt_mdev_us));
    }
    return out;
  }
  return std::nullopt;
}

} // namespace trelvix::output
