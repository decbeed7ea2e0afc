// Every formatter on arbitrary events: the text one of the command the
// input picks, with a reverse look-up that answers input-derived names
// (nothing reaches the system resolver), and the JSON one in both layouts.
//
// Input: a mode byte (bit 0: "typed" strings, i.e. those from the command
// line or our own code, are made printable ASCII so that the text output
// can be checked for raw control bytes, which then could only come from
// network names; bit 1: a ping run of many, whose events about one target
// end in a target byte, the index in the run's list or 0xff for none), a
// command byte (mod 4: ping, arping, tracepath, clockdiff), the text
// settings (payload size u64, target string, a byte of quiet/resolve
// flags, arping's target and source addresses and interface string), up to
// four optional look-up names, then events until the input ends: a kind
// byte (mod 16) and its fields. Strings are a length byte and raw bytes;
// the names of a target list are any bytes, as a list file may hold.
//
// Checked: JSON parses back, starts with "type" equal to the event's tag,
// keeps valid UTF-8 strings and numbers exactly, has one line in the stream
// layout and the same value in both layouts, and holds no raw code point of
// the escaped set (output::must_escape: C0, DEL, C1, format characters,
// bidirectional controls, default-ignorables, fillers) but the newlines of
// the indented layout; text lines (the header among them) hold none either,
// nor invalid UTF-8; escape_network_text is reversible. In a run of many,
// JSON names each event's target (as the list holds it, with its address)
// right after "type", writes nothing for the list, and drops only events
// about a target the list does not hold; ping's summary line of a target
// starts with its escaped name and "(address)" as two fields, and only the
// first is set off by an empty line.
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
  Reader(FuzzInput& in, bool printable, bool many) : in_(in), printable_(printable), many_(many) {}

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

  // Which target an event is about: read only in a run of many.
  core::TargetIndex target() {
    if (!many_) return core::kSingleTarget;
    const std::uint8_t b = in_.u8();
    return b == 0xff ? core::kSingleTarget : b;
  }

  ev::Received received() {
    ev::Received e;
    e.seq = in_.u16();
    e.rtt_us = in_.u64();
    e.ttl = in_.u8();
    e.size = in_.u64();
    e.from = in_.ip();
    e.target = target();
    return e;
  }

  core::RawSummary summary() {
    core::RawSummary s;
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
    return s;
  }

  core::ProbeEvent event() {
    switch (in_.u8() % 16) {
    case 0: {
      ev::Sent e{in_.u16(), in_.u64()};
      e.target = target();
      return e;
    }
    case 1: return received();
    case 2: {
      ev::Timeout e{in_.u16()};
      e.target = target();
      return e;
    }
    case 3: {
      ev::IcmpError e;
      e.seq = in_.u16();
      e.icmp_type = in_.u8();
      e.icmp_code = in_.u8();
      e.message = typed();
      e.target = target();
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
      e.summary = summary();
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
    case 10: {
      ev::ClockdiffResult e;
      e.offset_us = in_.maybe<std::int64_t>([](FuzzInput& i) { return i.i64(); });
      e.delay_us = in_.maybe<std::uint64_t>([](FuzzInput& i) { return i.u64(); });
      e.samples = in_.u32();
      return e;
    }
    case 11: {
      std::vector<core::Target> targets(in_.u8() % 8);
      for (auto& t : targets) {
        t.name = network();
        t.addr = in_.ip();
      }
      return ev::TargetList{std::make_shared<const std::vector<core::Target>>(std::move(targets))};
    }
    case 12: return ev::LateReply{received()};
    case 13: return ev::DuplicateReply{received()};
    case 14: {
      ev::TargetSummary e;
      e.summary = summary();
      e.late = in_.u64();
      e.duplicates = in_.u64();
      e.target = many_ ? target() : in_.u8(); // about one target even when the input has no list
      return e;
    }
    default:
      return ev::RunTotals{in_.u64(), in_.u64(), in_.u64(), in_.u64(), in_.u64(), in_.u64(), in_.u64(), in_.u64()};
    }
  }

 private:
  FuzzInput& in_;
  bool printable_;
  bool many_;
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
void check_counts(const ojson& j, const core::RawSummary& s) {
  check_number(j, "transmitted", s.transmitted);
  check_number(j, "received", s.received);
  if (std::isfinite(s.loss_percent)) {
    FUZZ_CHECK(at(j, "loss_percent").is_number() && at(j, "loss_percent").get<double>() == s.loss_percent);
  } else {
    FUZZ_CHECK(at(j, "loss_percent").is_null());
  }
  check_optional(j, "rtt_mdev_us", s.rtt_mdev_us);
}
void check_fields(const ojson& j, const ev::Summary& e) {
  check_counts(j, e.summary);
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
void check_fields(const ojson&, const ev::TargetList&) { FUZZ_CHECK(false); } // never written: check_json returns first
void check_fields(const ojson& j, const ev::LateReply& e) { check_fields(j, e.reply); }
void check_fields(const ojson& j, const ev::DuplicateReply& e) { check_fields(j, e.reply); }
void check_fields(const ojson& j, const ev::TargetSummary& e) {
  check_counts(j, e.summary);
  FUZZ_CHECK(!j.contains("time_ms")); // the run's, not the target's
  check_number(j, "late", e.late);
  check_number(j, "duplicates", e.duplicates);
}
void check_fields(const ojson& j, const ev::RunTotals& e) {
  check_number(j, "targets", e.targets);
  check_number(j, "unresolved", e.unresolved);
}

// The target an event is about, told apart here on its own.
core::TargetIndex target_of(const core::ProbeEvent& event) {
  return std::visit(
      [](const auto& e) -> core::TargetIndex {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::LateReply> || std::is_same_v<E, ev::DuplicateReply>) {
          return e.reply.target;
        } else if constexpr (requires { e.target; }) {
          return e.target;
        } else {
          return core::kSingleTarget;
        }
      },
      event);
}

// The run's list as the last TargetList gave it.
const core::Target* listed(const std::vector<core::Target>& targets, core::TargetIndex index) {
  return index < targets.size() ? &targets[index] : nullptr;
}

void check_json(const core::ProbeEvent& event, const std::vector<core::Target>& targets,
                const std::optional<std::string>& pretty, const std::optional<std::string>& stream) {
  // Nothing for the list, nor about a target it does not hold; otherwise
  // the only failure is an exception inside, which would lose an event.
  const core::TargetIndex index = target_of(event);
  const core::Target* target = listed(targets, index);
  if (std::holds_alternative<ev::TargetList>(event) || (index != core::kSingleTarget && !target)) {
    FUZZ_CHECK(!pretty && !stream);
    return;
  }
  FUZZ_CHECK(pretty && stream);
  FUZZ_CHECK(stream->find('\n') == std::string::npos);
  // Whatever the strings held, the bytes themselves are safe on a terminal.
  FUZZ_CHECK(terminal_safe(*stream) && terminal_safe(*pretty));
  const auto j = ojson::parse(*stream, nullptr, false);
  FUZZ_CHECK(!j.is_discarded() && j.is_object() && !j.empty());
  FUZZ_CHECK(j.begin().key() == "type" && at(j, "type") == std::string(core::event_tag(event)));
  FUZZ_CHECK(ojson::parse(*pretty, nullptr, false) == j);
  if (target) {
    FUZZ_CHECK(j.size() >= 3 && std::next(j.begin()).key() == "target");
    FUZZ_CHECK(std::next(j.begin(), 2).key() == "addr");
    check_string(j, "target", target->name);
    check_string(j, "addr", target->addr.to_string());
  } else {
    FUZZ_CHECK(!j.contains("target"));
  }
  std::visit([&j](const auto& e) { check_fields(j, e); }, event);
}

// A target's summary line: its name escaped as one field, then
// "(address)", whatever the name holds; an empty line before the first.
void check_target_summary(const std::string& line, const core::Target& target, bool first) {
  FUZZ_CHECK(line.starts_with("\n") == first);
  const std::string_view rest = std::string_view(line).substr(first ? 1 : 0);
  FUZZ_CHECK(rest.find('\n') == std::string_view::npos);
  const std::size_t space = rest.find(' ');
  FUZZ_CHECK(space != std::string_view::npos && unescape(rest.substr(0, space)) == target.name);
  FUZZ_CHECK(rest.substr(space + 1).starts_with("(" + target.addr.to_string() + ") "));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t mode = in.u8();
  const bool checked = (mode & 1) != 0;
  Reader read(in, checked, (mode & 2) != 0);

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

  std::vector<core::Target> targets;
  bool summary_printed = false;
  for (std::size_t n = 0; n < kMaxEvents && !in.empty(); ++n) {
    const core::ProbeEvent event = read.event();
    if (const auto* hop = std::get_if<ev::TracepathHop>(&event); hop && hop->hostname) check_escape(*hop->hostname);
    if (const auto* list = std::get_if<ev::TargetList>(&event)) {
      targets = *list->targets;
      for (const auto& t : targets) check_escape(t.name);
    }
    const auto line = text->format_event(event);
    if (line && checked) FUZZ_CHECK(terminal_safe(*line));
    if (const auto* summary = std::get_if<ev::TargetSummary>(&event); summary && command == 0) {
      const core::Target* target = listed(targets, summary->target);
      FUZZ_CHECK(line.has_value() == (target != nullptr));
      if (target) check_target_summary(*line, *target, !summary_printed);
      summary_printed = summary_printed || target;
    }
    const auto json_line = stream.format_event(event);
    if (fuzz::print_enabled()) std::fprintf(stderr, "%s\n%s\n", line.value_or("(no line)").c_str(), json_line.value_or("").c_str());
    check_json(event, targets, pretty.format_event(event), json_line);
  }
  return 0;
}
