#include "trelvix/output/json.hpp"

#include <nlohmann/json.hpp>

namespace trelvix::output {

namespace {

using ojson = nlohmann::ordered_json;
namespace ev = core::event;

template <class T> ojson opt(const std::optional<T>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson addr(const core::IpAddr& a) { return a.to_string(); }
ojson opt_addr(const std::optional<core::IpAddr>& a) { return a ? addr(*a) : ojson(nullptr); }

void fields(ojson& j, const ev::Sent& e) {
  j["seq"] = e.seq;
  j["size"] = e.size;
}
void fields(ojson& j, const ev::Received& e) {
  j["seq"] = e.seq;
  j["rtt_us"] = e.rtt_us;
  j["ttl"] = e.ttl;
  j["size"] = e.size;
  j["from"] = addr(e.from);
}
void fields(ojson& j, const ev::Timeout& e) { j["seq"] = e.seq; }
void fields(ojson& j, const ev::IcmpError& e) {
  j["seq"] = e.seq;
  j["icmp_type"] = e.icmp_type;
  j["icmp_code"] = e.icmp_code;
  j["message"] = e.message;
}
void fields(ojson& j, const ev::DnsResolved& e) {
  j["hostname"] = e.hostname;
  auto list = ojson::array();
  for (const auto& a : e.addresses) list.push_back(addr(a));
  j["addresses"] = std::move(list);
}
void fields(ojson& j, const ev::Summary& e) {
  const auto& s = e.summary;
  j["transmitted"] = s.transmitted;
  j["received"] = s.received;
  j["loss_percent"] = s.loss_percent; // NaN and infinities come out as null
  j["time_ms"] = s.time_ms;
  j["rtt_min_us"] = opt(s.rtt_min_us);
  j["rtt_avg_us"] = opt(s.rtt_avg_us);
  j["rtt_max_us"] = opt(s.rtt_max_us);
  j["rtt_mdev_us"] = opt(s.rtt_mdev_us);
  j["destination"] = e.destination;
}
void fields(ojson& j, const ev::ArpReceived& e) {
  j["seq"] = e.seq;
  j["rtt_us"] = e.rtt_us;
  j["from_mac"] = e.from_mac;
  j["from_ip"] = addr(e.from_ip);
}
void fields(ojson& j, const ev::ArpDuplicate& e) {
  j["seq"] = e.seq;
  j["from_mac"] = e.from_mac;
  j["from_ip"] = addr(e.from_ip);
}
void fields(ojson& j, const ev::TracepathHop& e) {
  j["ttl"] = e.ttl;
  j["addr"] = opt_addr(e.addr);
  j["hostname"] = opt(e.hostname);
  j["rtt_us"] = opt(e.rtt_us);
  j["pmtu"] = opt(e.pmtu);
  j["asymm"] = opt(e.asymm);
  j["reached"] = e.reached;
  j["icmp_type"] = opt(e.icmp_type);
  j["icmp_code"] = opt(e.icmp_code);
}
void fields(ojson& j, const ev::PmtuDiscovered& e) {
  j["pmtu"] = e.pmtu;
  j["hops"] = e.hops;
  j["back"] = e.back;
}
void fields(ojson& j, const ev::ClockdiffResult& e) {
  j["offset_us"] = opt(e.offset_us);
  j["delay_us"] = opt(e.delay_us);
  j["samples"] = e.samples;
}

} // namespace

std::optional<std::string> JsonFormatter::format_event(const core::ProbeEvent& event) {
  // Nothing may escape the formatter; a failure only costs the line.
  try {
    ojson j = ojson::object();
    j["type"] = std::string(core::event_tag(event));
    std::visit([&j](const auto& e) { fields(j, e); }, event);
    // Text from the command line or the network may not be valid UTF-8;
    // replace bad bytes rather than lose the event.
    return j.dump(pretty_ ? 2 : -1, ' ', false, ojson::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

} // namespace trelvix::output
