/*
 * Turns command-line arguments, and script files named among them, into one Config or an error
 * message. parse_options walks the argument list and looks up each option name in a table, whose
 * entry says whether a value is needed and holds a handler that checks the value and writes it
 * into the Config. A script's lines are spliced into the same list, so they take the same path as
 * typed arguments. The first failure ends the parse and drops the partly filled Config, which is
 * why some handlers can store a value before they reject it.
 */
#include "options.hpp"

#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace trelvix::lab::peer {

// Reads a comma-separated list of numbers and inclusive ranges: "2,5-7" becomes the pairs (2,2)
// and (5,7). One bad item rejects the whole text, so a caller never gets a partial set.
std::optional<OrdinalSet> OrdinalSet::parse(const std::string& text) {
  OrdinalSet set;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) {
    if (item.empty()) return std::nullopt;
    auto dash = item.find('-');
    uint64_t lo = 0, hi = 0;
    // from_chars stops at the first character it can't use, so the end pointer must be compared
    // too; otherwise "12x" would pass as 12. A number too large for 64 bits fails through ec.
    auto num = [](const std::string& s, uint64_t& out) {
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      return ec == std::errc{} && p == s.data() + s.size() && !s.empty();
    };
    // The text is split at the first dash only. "-5" fails because its left half is empty, "3-7-9"
    // because "7-9" is not a whole number, and "7-3" because the range runs backwards.
    if (dash == std::string::npos) {
      if (!num(item, lo)) return std::nullopt;
      hi = lo;
    } else if (!num(item.substr(0, dash), lo) || !num(item.substr(dash + 1), hi) || hi < lo) {
      return std::nullopt;
    }
    set.ranges_.emplace_back(lo, hi);
  }
  // An empty text gives no items at all, so the loop never gets to reject it.
  if (set.ranges_.empty()) return std::nullopt;
  return set;
}

// Ranges are kept in input order and may overlap, so this is a linear scan that stops at the first
// match. Both ends count: (5,7) holds 5, 6 and 7.
bool OrdinalSet::contains(uint64_t n) const {
  for (auto [lo, hi] : ranges_) {
    if (n >= lo && n <= hi) return true;
  }
  return false;
}

namespace {

using Handler = std::function<bool(Config&, const std::string&)>;
// When takes_value is false, parse_options calls apply with an empty string, which the flag
// handlers ignore.
struct Option {
  bool takes_value;
  Handler apply;
};

// Accepts a decimal number, with an optional minus sign, only if it fills the whole string. On
// failure out may be left unset, so callers must test the result before reading it.
bool to_long(const std::string& s, long& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size() && !s.empty();
}

// Builds a handler that stores an integer from lo to hi, both included. The bounds must fit T,
// since the cast does no check of its own.
template <typename T>
Handler int_into(T Config::*field, long lo, long hi) {
  // Captures by copy because the handler stays in the table long after this call has returned.
  return [=](Config& c, const std::string& v) {
    long n;
    if (!to_long(v, n) || n < lo || n > hi) return false;
    c.*field = static_cast<T>(n);
    return true;
  };
}

// Registers one family of options under the prefix kind, all writing to the Knobs member that k
// points to. With kind "echo", the name "delay" becomes "echo-delay". The helper lambdas capture
// by reference as they run only within this call, while the handlers they store copy k, the field
// pointer and the setter.
void add_kind(std::map<std::string, Option>& t, const std::string& kind, Knobs Config::*k) {
  auto flag = [&](const std::string& name, bool Knobs::*f) {
    t[kind + "-" + name] = {false, [=](Config& c, const std::string&) { (c.*k).*f = true; return true; }};
  };
  auto number = [&](const std::string& name, auto setter, long lo, long hi) {
    t[kind + "-" + name] = {true, [=](Config& c, const std::string& v) {
                              long n;
                              if (!to_long(v, n) || n < lo || n > hi) return false;
                              setter(c.*k, n);
                              return true;
                            }};
  };
  auto ordinals = [&](const std::string& name, OrdinalSet Knobs::*f) {
    t[kind + "-" + name] = {true, [=](Config& c, const std::string& v) {
                              auto s = OrdinalSet::parse(v);
                              if (!s) return false;
                              (c.*k).*f = *s;
                              return true;
                            }};
  };
  flag("silent", &Knobs::silent);
  flag("bad-checksum", &Knobs::bad_checksum);
  flag("ip-options", &Knobs::ip_options);
  flag("error-first", &Knobs::error_first);
  flag("also-real", &Knobs::also_real);
  ordinals("drop", &Knobs::drop);
  ordinals("select", &Knobs::select);
  // Each setter narrows a long, so the bounds passed beside it must stay inside the field's type:
  // id-xor stops at 0xFFFF for a uint16_t, type and ttl at 255 for a uint8_t.
  number("delay", [](Knobs& x, long n) { x.delay_ms = static_cast<int>(n); }, 0, 600000);
  number("dup", [](Knobs& x, long n) { x.dup = static_cast<int>(n); }, 0, 1000);
  number("id-xor", [](Knobs& x, long n) { x.id_xor = static_cast<uint16_t>(n); }, 0, 0xFFFF);
  number("seq-offset", [](Knobs& x, long n) { x.seq_offset = static_cast<int>(n); }, -65535, 65535);
  number("type", [](Knobs& x, long n) { x.type = static_cast<uint8_t>(n); }, 0, 255);
  number("truncate", [](Knobs& x, long n) { x.truncate = static_cast<size_t>(n); }, 0, 65535);
  number("ttl", [](Knobs& x, long n) { x.ttl = static_cast<uint8_t>(n); }, 1, 255);
  number("flood", [](Knobs& x, long n) { x.flood = static_cast<int>(n); }, 0, 100000);
  // Either family; an answer of each family takes the address of its own.
  t[kind + "-from"] = {true, [=](Config& c, const std::string& v) {
                         // IPv4 is tried first, then IPv6. They fill separate fields, so giving
                         // the option twice, once per family, sets both.
                         if (auto ip = parse_ip(v)) {
                           (c.*k).from = *ip;
                           return true;
                         }
                         auto ip6 = parse_ip6(v);
                         if (ip6) (c.*k).from6 = *ip6;
                         return ip6.has_value();
                       }};
}

// Builds the full name-to-handler map. Handlers that assign a field let a repeated option replace
// the earlier value, while those that push onto a list add to it.
std::map<std::string, Option> option_table() {
  std::map<std::string, Option> t;
  t["ifname"] = {true, [](Config& c, const std::string& v) {
                   c.ifname = v;
                   return !v.empty() && v.size() < 16;
                 }};
  t["ip"] = {true, [](Config& c, const std::string& v) {
               auto ip = parse_ip(v);
               if (ip) c.ip = *ip;
               return ip.has_value();
             }};
  t["ip6"] = {true, [](Config& c, const std::string& v) {
                auto ip = parse_ip6(v);
                // The address is stored before the multicast and unspecified checks; a false
                // return makes parse_options discard the whole Config, so a rejected one never
                // reaches the caller.
                if (ip) c.ip6.push_back(*ip);
                return ip.has_value() && !is_multicast(*ip) && !is_unspecified(*ip);
              }};
  t["ndp-proxy"] = {false, [](Config& c, const std::string&) {
                      c.ndp_proxy = true;
                      return true;
                    }};
  t["mac"] = {true, [](Config& c, const std::string& v) {
                c.mac = parse_mac(v);
                return c.mac.has_value();
              }};
  t["lifetime"] = {true, int_into(&Config::lifetime_s, 1, 3600)};
  t["flood-pps"] = {true, int_into(&Config::flood_pps, 0, 100000)};
  add_kind(t, "arp", &Config::arp);
  add_kind(t, "echo", &Config::echo);
  add_kind(t, "ts", &Config::ts);
  add_kind(t, "udp", &Config::udp);
  add_kind(t, "ndp", &Config::ndp);
  // Returns a handler bound to one list, so the ARP and NDP options share the same parsing. Each
  // use adds one address.
  auto dup_macs = [](std::vector<Mac> Config::*list) {
    return [=](Config& c, const std::string& v) {
      auto m = parse_mac(v);
      if (m) (c.*list).push_back(*m);
      return m.has_value();
    };
  };
  t["arp-dup-mac"] = {true, dup_macs(&Config::arp_dup_macs)};
  t["ndp-dup-mac"] = {true, dup_macs(&Config::ndp_dup_macs)};
  // Takes a comma-separated list of words, each of which must be in kinds. The set is copied into
  // the handler, so each option keeps its own vocabulary.
  auto junk = [](std::vector<std::string> Config::*list, std::set<std::string> kinds) {
    return [=](Config& c, const std::string& v) {
      std::stringstream ss(v);
      for (std::string item; std::getline(ss, item, ',');) {
        if (!kinds.contains(item)) return false;
        (c.*list).push_back(item);
      }
      return !(c.*list).empty();
    };
  };
  t["arp-junk"] = {true, junk(&Config::arp_junk, {"truncated", "opcode", "other-ip", "request", "to-other-ip",
                                                  "to-other-mac", "hlen", "otherhost"})};
  t["ndp-junk"] = {true, junk(&Config::ndp_junk, {"other-target", "truncated-option", "no-lladdr"})};
  // The bounds are one day in milliseconds, in either direction.
  t["ts-offset"] = {true, int_into(&Config::ts_offset_ms, -86'400'000L, 86'400'000L)};
  t["ts-turnaround"] = {true, int_into(&Config::ts_turnaround_ms, -86'400'000L, 86'400'000L)};
  t["hop"] = {true, [](Config& c, const std::string& v) {
                auto ip = parse_ip(v);
                if (ip) c.hops.push_back(*ip);
                // The size is tested after the push, so the 255th hop is accepted and the 256th
                // fails the parse.
                return ip.has_value() && c.hops.size() <= 255;
              }};
  t["silent-hop"] = {true, [](Config& c, const std::string& v) {
                       long n;
                       if (!to_long(v, n) || n < 1 || n > 255) return false;
                       c.silent_hops.push_back(static_cast<int>(n));
                       return true;
                     }};
  t["hop6"] = {true, [](Config& c, const std::string& v) {
                 auto ip = parse_ip6(v);
                 if (ip) c.hops6.push_back(*ip);
                 return ip.has_value() && c.hops6.size() <= 255;
               }};
  // M:MTU[:REPORTED]
  t["hop-mtu"] = {true, [](Config& c, const std::string& v) {
                    std::vector<long> f;
                    std::stringstream ss(v);
                    for (std::string item; std::getline(ss, item, ':');) {
                      long n;
                      if (!to_long(item, n) || n < 0 || n > 65535) return false;
                      f.push_back(n);
                    }
                    // The first field is a hop number from 1 to 255. Without a third field the
                    // reported MTU equals the real one: "3:1400" stores 3, 1400, 1400, while
                    // "3:1400:1200" stores 3, 1400, 1200.
                    if (f.size() < 2 || f.size() > 3 || f[0] < 1 || f[0] > 255) return false;
                    const auto mtu = static_cast<uint32_t>(f[1]);
                    c.hop_mtus.push_back({static_cast<int>(f[0]), mtu, f.size() == 3 ? static_cast<uint32_t>(f[2]) : mtu});
                    return true;
                  }};
  // Parses "M:CODE" for either hop list; "5:13" stores the pair (5, 13). The colon test must come
  // first, because the substr calls after it rely on a valid position.
  auto hop_code = [](std::vector<std::pair<int, uint8_t>> Config::*list) {
    return [=](Config& c, const std::string& v) {
      auto colon = v.find(':');
      long m, code;
      if (colon == std::string::npos || !to_long(v.substr(0, colon), m) || !to_long(v.substr(colon + 1), code) ||
          m < 1 || m > 255 || code < 0 || code > 255)
        return false;
      (c.*list).emplace_back(static_cast<int>(m), static_cast<uint8_t>(code));
      return true;
    };
  };
  t["hop-unreach"] = {true, hop_code(&Config::hop_unreach)};
  t["hop6-unreach"] = {true, hop_code(&Config::hop6_unreach)};
  t["dest-code"] = {true, int_into(&Config::dest_code, 0, 255)};
  t["dest6-code"] = {true, int_into(&Config::dest6_code, 0, 255)};
  return t;
}

// One option per line, without the dashes: "echo-delay 200". '#' comments.
std::optional<std::vector<std::string>> read_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) {
    // With no '#', find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string name;
    // Skips lines that are blank or hold only a comment.
    if (!(words >> name)) continue;
    args.push_back("--" + name);
    // Each further word becomes its own argument, so "echo-delay 200" yields "--echo-delay" and
    // "200". There is no quoting, so a value can't contain spaces.
    for (std::string w; words >> w;) args.push_back(w);
  }
  return args;
}

}  // namespace

// Returns the Config with an empty message, or nullopt with the reason. Arguments are taken by
// value because scripts are expanded in place.
std::pair<std::optional<Config>, std::string> parse_options(std::vector<std::string> args) {
  // Built on the first call and then shared; handlers keep no state between parses, as they write
  // only to the Config they are given.
  static const auto table = option_table();
  Config c;
  for (size_t i = 0; i < args.size(); ++i) {
    // A copy, not a reference: the insert below can reallocate args.
    std::string arg = args[i];
    if (!arg.starts_with("--")) return {std::nullopt, "unexpected argument: " + arg};
    std::string name = arg.substr(2), value;
    bool inline_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    if (name == "script") {
      if (!inline_value) {
        if (i + 1 >= args.size()) return {std::nullopt, "--script needs a file"};
        value = args[++i];
      }
      auto more = read_script(value);
      if (!more) return {std::nullopt, "cannot read script " + value};
      // Inserted right after the current position, so script options act where --script stood, and
      // later arguments can override them. A script may name another script, since its lines pass
      // through this same loop.
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, more->begin(), more->end());
      continue;
    }
    auto it = table.find(name);
    if (it == table.end()) return {std::nullopt, "unknown option: --" + name};
    if (it->second.takes_value && !inline_value) {
      if (i + 1 >= args.size()) return {std::nullopt, "--" + name + " needs a value"};
      // The next argument is taken as it is, even if it starts with a dash, which lets
      // "--ts-offset -500" work.
      value = args[++i];
    } else if (!it->second.takes_value && inline_value) {
      return {std::nullopt, "--" + name + " takes no value"};
    }
    if (!it->second.apply(c, value)) return {std::nullopt, "bad value for --" + name + ": " + value};
  }
  // Checked only after the loop, as these options may come in any order or from a script. A zero
  // ip counts as no IPv4 address.
  if (c.ifname.empty() || (c.ip == 0 && c.ip6.empty()))
    return {std::nullopt, "--ifname and --ip or --ip6 are required"};
  return {c, ""};
}

}  // namespace trelvix::lab::peer
