// Every formatter on arbitrary events: the text one of the command the
// input picks, with a reverse look-up that answers input-derived names
// (nothing reaches the system resolver), and the JSON one in both layouts.
//
// Input: a mode byte (bit 0: "typed" strings, i.e. those from the command
// line or our own code, are made printable ASCII so that the text output
// can be checked for raw control bytes, which then could only come from
// network names), a command byte (mod 4: ping, arping, tracepath,
// clockdiff), the text settings (payload size u64, target string, a byte of
// quiet/resolve flags, arping's target and source addresses and interface
// string), up to four optional look-up names, then events until the input
// ends: a kind byte (mod 11) and its fields. Strings are a length byte and
// raw bytes.
//
// Checked: JSON parses back, starts with "type" equal to the event's tag,
// keeps valid UTF-8 strings and numbers exactly, has one line in the stream
// layout and the same value in both layouts, and holds no raw code point of
// the escaped set (output::must_escape: C0, DEL, C1, format characters,
// bidirectional controls, default-ignorables, fillers) but the newlines of
// the indented layout; text lines (the header among them) hold none either,
// nor invalid UTF-8; escape_network_text is reversible.
#include <cmath>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "trelvix/output/json.hpp"
#include "trelvix/output/make_formatter.hpp"
#include "trelvix/output/text.hpp"

namespace {

using namespace trelvix;
namespace ev = core::event;
using ojson = nlohmann::ordered_json;
using fuzz::FuzzInput;

constexpr std::size_t kMaxEvents = 64;

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xc0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;
    if (c == 0xed && b(1) > 0x9f) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;
    if (c == 0xf4 && b(1) > 0x8f) return 0;
    return 4;
  }
  return 0;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Valid UTF-8 with no code point of the escaped set but the newline.
bool terminal_safe(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_at(s, i);
    if (n == 0) return false;
    const auto c = static_cast<unsigned char>(s[i]);
    if (n == 1) {
      if (c != '\n' && output::must_escape(c)) return false;
    } else {
      auto cp = static_cast<char32_t>(c & (0xff >> (n + 1)));
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      if (output::must_escape(cp)) return false;
    }
    i += n;
  }
  return true;
}

// The inverse of escape_network_text: \\ and \xNN back to bytes.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < s.size() && s[i + 1] == 'x' && hex(s[i + 2]) >= 0 && hex(s[i + 3]) >= 0) {
      out += static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3]));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void check_escape(std::string_view name) {
  const std::string escaped = output::escape_network_text(name);
  FUZZ_CHECK(terminal_safe(escaped) && escaped.find('\n') == std::string::npos);
  FUZZ_CHECK(unescape(escaped) == std::string(name));
}

class Reader {
 public:
  Reader(FuzzInput& in, bool printable) : in_(in), printable_(printable) {}

  // A string from the command line or our own code.
  std::string typed() {
    std::string s = in_.string();
    if (printable_) {
      for (char& c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7e) c = static_cast<char>(0x20 + b % 95);
      }
    }
    return s;
  }
  // A name that came from the network: any bytes.
  std::string network() { return in_.string(); }

  core::ProbeEvent event() {
    switch (in_.u8() % 11) {
    case 0: return ev::Sent{in_.u16(), in_.u64()};
    case 1: {
      ev::Received e;
      e.seq = in_.u16();
      e.rtt_us = in_.u64();
      e.ttl = in_.u8();
      e.size = in_.u64();
      e.from = in_.ip();
      return e;
    }
    case 2: return ev::Timeout{in_.u16()};
    case 3: {
      ev::IcmpError e;
      e.seq = in_.u16();
      e.icmp_type = in_.u8();
      e.icmp_code = in_.u8();
      e.message = typed();
      return e;
    }
    case 4: {
      ev::DnsResolved e;
      e.hostname = typed();
      for (int n = in_.u8() % 8; n > 0; --n) e.addresses.push_back(in_.ip());
      return e;
    }
    case 5: {
      ev::Summary e;
      auto& s = e.summary;
      s.transmitted = in_.u64();
      s.received = in_.u64();
      const std::uint64_t bits = in_.u64();
      std::memcpy(&s.loss_percent, &bits, sizeof bits);
      s.time_ms = in_.u64();
      const auto u64 = [](FuzzInput& i) { return i.u64(); };
      s.rtt_min_us = in_.maybe<std::uint64_t>(u64);
      s.rtt_avg_us = in_.maybe<std::uint64_t>(u64);
      s.rtt_max_us = in_.maybe<std::uint64_t>(u64);
      s.rtt_mdev_us = in_.maybe<std::uint64_t>(u64);
      e.destination = typed();
      return e;
    }
    case 6: {
      ev::ArpReceived e;
      e.seq = in_.u16();
      e.rtt_us = in_.u64();
      e.from_mac = typed();
      e.from_ip = in_.ip();
      return e;
    }
    case 7: {
      ev::ArpDuplicate e;
      e.seq = in_.u16();
      e.from_mac = typed();
      e.from_ip = in_.ip();
      return e;
    }
    case 8: {
      ev::TracepathHop e;
      e.ttl = in_.u8();
      e.addr = in_.maybe<core::IpAddr>([](FuzzInput& i) { return i.ip(); });
      if (in_.flag()) e.hostname = network();
      e.rtt_us = in_.maybe<std::uint64_t>([](FuzzInput& i) { return i.u64(); });
      e.pmtu = in_.maybe<std::uint32_t>([](FuzzInput& i) { return i.u32(); });
      e.asymm = in_.maybe<std::int32_t>([](FuzzInput& i) { return static_cast<std::int32_t>(i.u32()); });
      e.reached = in_.flag();
      e.icmp_type = in_.maybe<std::uint8_t>([](FuzzInput& i) { return i.u8(); });
      e.icmp_code = in_.maybe<std::uint8_t>([](FuzzInput& i) { return i.u8(); });
      return e;
    }
    case 9: return ev::PmtuDiscovered{in_.u32(), in_.u8(), in_.u8()};
    default: {
      ev::ClockdiffResult e;
      e.offset_us = in_.maybe<std::int64_t>([](FuzzInput& i) { return i.i64(); });
      e.delay_us = in_.maybe<std::uint64_t>([](FuzzInput& i) { return i.u64(); });
      e.samples = in_.u32();
      return e;
    }
    }
  }

 private:
  FuzzInput& in_;
  bool printable_;
};

const ojson& at(const ojson& j, const char* key) {
  FUZZ_CHECK(j.contains(key));
  return j.at(key);
}

// A string field as JSON keeps it: exactly when it is valid UTF-8.
void check_string(const ojson& j, const char* key, const std::string& value) {
  FUZZ_CHECK(at(j, key).is_string());
  if (valid_utf8(value)) FUZZ_CHECK(at(j, key).get<std::string>() == value);
}
template <class T> void check_number(const ojson& j, const char* key, T value) {
  FUZZ_CHECK(at(j, key).is_number_integer() && at(j, key).get<T>() == value);
}
template <class T> void check_optional(const ojson& j, const char* key, const std::optional<T>& value) {
  if (value) {
    check_number(j, key, *value);
  } else {
    FUZZ_CHECK(at(j, key).is_null());
  }
}

void check_fields(const ojson& j, const ev::Sent& e) {
  check_number(j, "seq", e.seq);
  check_number(j, "size", e.size);
}
void check_fields(const ojson& j, const ev::Received& e) {
  check_number(j, "seq", e.seq);
  check_number(j, "rtt_us", e.rtt_us);
  check_number(j, "ttl", e.ttl);
  check_number(j, "size", e.size);
  check_string(j, "from", e.from.to_string());
}
void check_fields(const ojson& j, const ev::Timeout& e) { check_number(j, "seq", e.seq); }
void check_fields(const ojson& j, const ev::IcmpError& e) {
  check_number(j, "icmp_type", e.icmp_type);
  check_number(j, "icmp_code", e.icmp_code);
  check_string(j, "message", e.message);
}
void check_fields(const ojson& j, const ev::DnsResolved& e) {
  check_string(j, "hostname", e.hostname);
  FUZZ_CHECK(at(j, "addresses").is_array() && at(j, "addresses").size() == e.addresses.size());
}
void check_fields(const ojson& j, const ev::Summary& e) {
  const auto& s = e.summary;
  check_number(j, "transmitted", s.transmitted);
  check_number(j, "received", s.received);
  if (std::isfinite(s.loss_percent)) {
    FUZZ_CHECK(at(j, "loss_percent").is_number() && at(j, "loss_percent").get<double>() == s.loss_percent);
  } else {
    FUZZ_CHECK(at(j, "loss_percent").is_null());
  }
  check_optional(j, "rtt_mdev_us", s.rtt_mdev_us);
  check_string(j, "destination", e.destination);
}
void check_fields(const ojson& j, const ev::ArpReceived& e) { check_string(j, "from_mac", e.from_mac); }
void check_fields(const ojson& j, const ev::ArpDuplicate& e) { check_string(j, "from_mac", e.from_mac); }
void check_fields(const ojson& j, const ev::TracepathHop& e) {
  check_number(j, "ttl", e.ttl);
  if (e.hostname) {
    check_string(j, "hostname", *e.hostname);
  } else {
    FUZZ_CHECK(at(j, "hostname").is_null());
  }
  check_optional(j, "rtt_us", e.rtt_us);
  check_optional(j, "pmtu", e.pmtu);
  check_optional(j, "asymm", e.asymm);
  FUZZ_CHECK(at(j, "reached").is_boolean() && at(j, "reached").get<bool>() == e.reached);
  check_optional(j, "icmp_type", e.icmp_type);
  check_optional(j, "icmp_code", e.icmp_code);
}
void check_fields(const ojson& j, const ev::PmtuDiscovered& e) { check_number(j, "pmtu", e.pmtu); }
void check_fields(const ojson& j, const ev::ClockdiffResult& e) {
  check_optional(j, "offset_us", e.offset_us);
  check_optional(j, "delay_us", e.delay_us);
  check_number(j, "samples", e.samples);
}

void check_json(const core::ProbeEvent& event, const std::optional<std::string>& pretty,
                const std::optional<std::string>& stream) {
  // The only failure is an exception inside, which would lose an event.
  FUZZ_CHECK(pretty && stream);
  FUZZ_CHECK(stream->find('\n') == std::string::npos);
  // Whatever the strings held, the bytes themselves are safe on a terminal.
  FUZZ_CHECK(terminal_safe(*stream) && terminal_safe(*pretty));
  const auto j = ojson::parse(*stream, nullptr, false);
  FUZZ_CHECK(!j.is_discarded() && j.is_object() && !j.empty());
  FUZZ_CHECK(j.begin().key() == "type" && at(j, "type") == std::string(core::event_tag(event)));
  FUZZ_CHECK(ojson::parse(*pretty, nullptr, false) == j);
  std::visit([&j](const auto& e) { check_fields(j, e); }, event);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const bool checked = (in.u8() & 1) != 0;
  Reader read(in, checked);

  const std::uint8_t command = in.u8() % 4;
  const auto payload = static_cast<std::size_t>(in.u64());
  const std::string target = read.typed();
  const std::uint8_t bits = in.u8();
  const bool quiet = (bits & 1) != 0;
  const bool resolve_names = (bits & 2) != 0;
  const core::IpAddr arping_target = in.ip();
  const core::IpAddr arping_source = in.ip();
  const std::string interface = read.typed();

  std::vector<std::optional<std::string>> names;
  for (int n = in.u8() % 5; n > 0; --n) {
    if (in.flag()) {
      names.emplace_back(read.network());
      check_escape(*names.back());
    } else {
      names.emplace_back();
    }
  }
  // Answers by the address's last byte, so replies from different senders
  // get different names.
  auto lookup = [&names](const core::IpAddr& a) -> std::optional<std::string> {
    if (names.empty()) return std::nullopt;
    const std::uint8_t last = a.is_v4() ? a.to_v4().to_bytes()[3] : a.to_v6().to_bytes()[15];
    return names[last % names.size()];
  };
  std::unique_ptr<output::OutputFormatter> text;
  switch (command) {
  case 0:
    text = std::make_unique<output::PingTextFormatter>(
        output::PingTextSettings{
            .target = target, .payload_size = payload, .quiet = quiet, .resolve_names = resolve_names},
        lookup);
    break;
  case 1:
    text = output::make_formatter({}, output::ArpingTextSettings{.target = arping_target,
                                                                 .source = arping_source,
                                                                 .interface = interface,
                                                                 .quiet = quiet});
    break;
  case 2: text = output::make_formatter({}, output::TracepathTextSettings{}); break;
  default: text = output::make_formatter({}, output::ClockdiffTextSettings{.target = target}); break;
  }
  output::JsonFormatter pretty(true);
  output::JsonFormatter stream(false);

  if (auto header = text->header(); header && checked) {
    FUZZ_CHECK(terminal_safe(*header) && header->find('\n') == std::string::npos);
  }

  for (std::size_t n = 0; n < kMaxEvents && !in.empty(); ++n) {
    const core::ProbeEvent event = read.event();
    if (const auto* hop = std::get_if<ev::TracepathHop>(&event); hop && hop->hostname) check_escape(*hop->hostname);
    const auto line = text->format_event(event);
    if (line && checked) FUZZ_CHECK(terminal_safe(*line));
    const auto json_line = stream.format_event(event);
    if (fuzz::print_enabled()) std::fprintf(stderr, "%s\n%s\n", line.value_or("(no line)").c_str(), json_line.value_or("").c_str());
    check_json(event, pretty.format_event(event), json_line);
  }
  return 0;
}
