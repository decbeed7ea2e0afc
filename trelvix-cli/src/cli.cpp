// Command-line grammar.
//
// One parser tree is built per parse, so help text never reflects what an
// earlier parse matched. Every value goes through a strict check before it is
// stored: integers are plain decimal digits within the field's range (the
// parser's own conversion would wrap -1, clamp large values and read 0x10 and
// 010 as hex and octal), seconds must read fully as a double and have a
// duration, and IPv4 operands must be dotted-quad text (arping's may be
// IPv6, with a zone). A failed check is a
// parser validation error, so it is reported like every other usage error.
// Parsing prints nothing and never exits: the caller gets the text to print.
// A caller who runs an installed copy with privileges it lacks itself is
// refused the flood and spoof options here, before any socket exists.
#include "trelvix/cli/args.hpp"
#include "trelvix/cli/grammar.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <expected>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include <net/if.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "exit_status.hpp"
#include "trelvix/core/log.hpp"
#include "trelvix/transport/neighbour_socket.hpp"
#include "trelvix/transport/packet_socket.hpp"
#include "privileges.hpp"
#include "trelvix/core/types/duration.hpp"
#include "trelvix/probes/ping/targets.hpp"

namespace trelvix::cli {
namespace {

constexpr const char* kProgram = "trelvix";
constexpr const char* kVersion = TRELVIX_VERSION; // the CMake project's version

constexpr std::array kSubcommands = {"ping", "arping", "tracepath", "clockdiff", "help"};

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Decimal digits only: no sign, no base prefix, no blanks.
std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::uint64_t max) {
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::unexpected(quoted(text) + " is not a decimal number");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec == std::errc::result_out_of_range || value > max)
    return std::unexpected(quoted(text) + " is out of range 0 to " + std::to_string(max));
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(quoted(text) + " is not a decimal number");
  return value;
}

// Whether a decimal floating-point text that overflowed or underflowed a
// double was too large (rather than too close to zero). The text already
// matched the floating-point grammar, so only the leading significant digit
// and the exponent matter.
bool beyond_double_max(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  long long int_digits = 0;
  long long frac_digits = 0;
  long long first_int = -1;  // index of the first non-zero integer digit
  long long first_frac = 0;  // 1-based place of the first non-zero fraction digit
  bool in_fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      in_fraction = true;
    } else if (c >= '0' && c <= '9') {
      if (in_fraction) {
        ++frac_digits;
        if (first_int < 0 && first_frac == 0 && c != '0') first_frac = frac_digits;
      } else {
        if (first_int < 0 && c != '0') first_int = int_digits;
        ++int_digits;
      }
    } else {
      break;
    }
  }
  // Power of ten of the leading significant digit.
  const long long leading = first_int >= 0 ? int_digits - first_int - 1 : -first_frac;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    constexpr long long cap = 1'000'000'000'000;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) exponent = std::min(cap, exponent * 10 + (text[i] - '0'));
    if (negative) exponent = -exponent;
  }
  return leading + exponent > 0;
}

// Any text that reads fully as a double (0.2, 1e-3, nan, inf); out-of-range
// texts become the largest double (so they are refused as too large) or zero.
// Read with strtod, which the C library has anyway (the standard library's
// floating-point from_chars would load libm for its rounding-mode calls), in
// the "C" locale the program never leaves. strtod also takes leading
// blanks, a plus sign and hexadecimal, which are refused first.
std::expected<double, std::string> parse_double(std::string_view text) {
  const auto not_seconds = [&] { return std::unexpected(quoted(text) + " is not a number of seconds"); };
  const std::string_view body = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (body.empty() || body.front() == '+' || body.front() == '-' ||
      std::isspace(static_cast<unsigned char>(body.front())) != 0 ||
      (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')))
    return not_seconds();
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(copy.c_str(), &end);
  const bool out_of_range = errno == ERANGE;
  if (end != copy.c_str() + copy.size()) return not_seconds();
  if (out_of_range) {
    const bool negative = text.front() == '-';
    value = beyond_double_max(text) ? std::numeric_limits<double>::max() : 0.0;
    if (negative) value = -value;
  }
  return value;
}

std::expected<double, std::string> parse_seconds(std::string_view text) {
  auto value = parse_double(text);
  if (!value) return value;
  // Refuse here what has no duration, so to_config cannot fail later.
  auto duration = core::seconds_to_duration(*value);
  if (!duration) return std::unexpected(quoted(text) + " has no duration: " + duration.error());
  return *value;
}

std::expected<asio::ip::address_v4, std::string> parse_ipv4(std::string_view text) {
  std::error_code ec;
  const auto address = asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::unexpected(quoted(text) + " is not an IPv4 address in dotted-quad form");
  return address;
}

// arping's addresses: dotted-quad IPv4, or IPv6 with an optional zone
// ("fe80::1%eth0", or the interface's number), kept as the scope id.
std::expected<asio::ip::address, std::string> parse_arping_address(std::string_view text) {
  const auto percent = text.find('%');
  const std::string_view bare = text.substr(0, percent);
  if (bare.find(':') == std::string_view::npos) {
    if (percent != std::string_view::npos) return std::unexpected(quoted(text) + ": a zone is for IPv6 addresses");
    return parse_ipv4(text);
  }
  std::error_code ec;
  auto address = asio::ip::make_address_v6(std::string(bare), ec);
  if (ec) return std::unexpected(quoted(text) + " is not an IPv4 or IPv6 address");
  if (percent != std::string_view::npos) {
    const std::string zone(text.substr(percent + 1));
    unsigned index = 0;
    if (!zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      index = static_cast<unsigned>(parse_decimal(zone, std::numeric_limits<unsigned>::max()).value_or(0));
    } else if (!zone.empty()) {
      index = ::if_nametoindex(zone.c_str());
    }
    if (index == 0) return std::unexpected(quoted(text) + ": the zone names no interface");
    address.scope_id(index);
  }
  return asio::ip::address(address);
}

// A check that runs `parse` and reports its message; the parser prefixes the
// option's name.
template <typename Parse>
CLI::Validator strict(Parse parse) {
  return CLI::Validator(
      [parse](std::string& text) -> std::string {
        auto value = parse(text);
        return value ? std::string() : value.error();
      },
      "");
}

CLI::Option* once(CLI::Option* option) { return option->multi_option_policy(CLI::MultiOptionPolicy::Throw); }

// The default the help shows: the value a fresh record holds, which is the
// probe's own (1 for a second, 56 for bytes).
template <typename T>
std::string shown(T value) {
  return fmt::format("{}", +value);
}

// Each value option: the check runs first, then the callback stores the
// value, which cannot fail any more.
template <typename Parse, typename Store>
CLI::Option* value_option(CLI::App& app, const std::string& names, const char* value_name, const char* help, Parse parse,
                          Store store) {
  auto* option = app.add_option_function<std::string>(
      names, [parse, store](const std::string& text) { store(*parse(text)); }, help);
  option->type_name(value_name)->check(strict(parse));
  return once(option);
}

// A flag takes no value; see flag_with_value for the long forms.
CLI::Option* flag(CLI::App& app, const std::string& names, bool& field, const char* help) {
  return once(app.add_flag(names, field, help))->disable_flag_override();
}

auto decimal_up_to(std::uint64_t max) {
  return [max](std::string_view text) { return parse_decimal(text, max); };
}

// A TTL of 0 would never leave the host: refused with the other range errors.
auto decimal_between(std::uint64_t min, std::uint64_t max) {
  return [min, max](std::string_view text) -> std::expected<std::uint64_t, std::string> {
    auto value = parse_decimal(text, max);
    if (value && *value < min)
      return std::unexpected(quoted(text) + " is out of range " + std::to_string(min) + " to " + std::to_string(max));
    if (!value && value.error().find("out of range") != std::string::npos)
      return std::unexpected(quoted(text) + " is out of range " + std::to_string(min) + " to " + std::to_string(max));
    return value;
  };
}

// A file to read later (ping's list): any name but the empty one.
std::expected<std::string, std::string> parse_file_name(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("'' names no file"));
  return std::string(text);
}

// A prefix to sweep: one that parse_prefix takes, yielding no more addresses
// than a run may probe.
std::expected<probes::ping::Prefix, std::string> parse_sweep(std::string_view text) {
  auto prefix = probes::ping::parse_prefix(text);
  if (!prefix) return std::unexpected(quoted(text) + ": " + prefix.error());
  if (prefix->count() > probes::ping::kMaxGeneratedTargets)
    return std::unexpected(fmt::format("{} yields more than {} addresses", quoted(text), probes::ping::kMaxGeneratedTargets));
  return prefix;
}

// Seconds that come to some time: a period.
std::expected<double, std::string> parse_period(std::string_view text) {
  auto value = parse_seconds(text);
  if (value && core::seconds_to_duration(*value).value() == core::Duration::zero())
    return std::unexpected(quoted(text) + " is no time at all");
  return value;
}

// Where the metrics are served: an IPv4 address, or an IPv6 one in
// brackets, then a port from 1.
std::expected<MetricsArgs::Endpoint, std::string> parse_endpoint(std::string_view text) {
  const auto not_endpoint = [&] {
    return std::unexpected(quoted(text) + " is not ADDRESS:PORT (IPv4, or IPv6 in brackets, and a port)");
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return not_endpoint();
  const std::string_view host = text.substr(0, colon);
  MetricsArgs::Endpoint endpoint;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::error_code ec;
    endpoint.address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return not_endpoint();
  } else if (auto v4 = parse_ipv4(host)) {
    endpoint.address = *v4;
  } else {
    return not_endpoint();
  }
  auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port || *port == 0) return not_endpoint();
  endpoint.port = static_cast<std::uint16_t>(*port);
  return endpoint;
}

// The histogram's bucket bounds: seconds, comma-separated, each above zero
// and above the one before.
std::expected<std::vector<double>, std::string> parse_buckets(std::string_view text) {
  std::vector<double> bounds;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    auto bound = parse_period(item);
    if (!bound) return std::unexpected(bound.error());
    if (!bounds.empty() && *bound <= bounds.back())
      return std::unexpected(quoted(text) + ": each bound must be greater than the one before");
    bounds.push_back(*bound);
    if (comma == std::string_view::npos) return bounds;
    start = comma + 1;
  }
}

// The highest --rate; restricted callers get kMostUserRate.
constexpr std::uint64_t kMostRate = 10'000'000;

CLI::Option* target(CLI::App& app, std::string& field, const char* help) {
  return once(app.add_option("TARGET", field, help)->type_name("")->required());
}

void add_ping(CLI::App& app, PingArgs& args, bool with_options) {
  auto* ping = app.add_subcommand("ping", "Send ICMP ECHO_REQUEST to network hosts");
  if (!with_options) return;
  constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
  // Not required by the parser: -f and -g bring targets too, and
  // parse_command_line asks for at least one of the three.
  ping->add_option("TARGET", args.targets, "Target hosts (IP addresses or hostnames)")->type_name("");
  value_option(*ping, "-f,--file", "FILE", "Read targets from FILE, one per line (- for standard input)",
               parse_file_name, [&args](const std::string& v) { args.target_file = v; });
  value_option(*ping, "-g,--generate", "PREFIX", "Probe every address of PREFIX (e.g. 198.51.100.0/24)", parse_sweep,
               [&args](const probes::ping::Prefix& v) { args.prefix = v; });
  value_option(*ping, "-c,--count", "COUNT", "Stop after sending count packets", decimal_up_to(u64),
               [&args](std::uint64_t v) { args.count = v; });
  value_option(*ping, "-i,--interval", "INTERVAL", "Wait interval seconds between sending each packet", parse_seconds,
               [&args](double v) { args.interval = v; })
      ->default_str(shown(args.interval));
  value_option(*ping, "--rate", "PPS", "Send at most PPS requests per second over all targets",
               decimal_between(1, kMostRate), [&args](std::uint64_t v) { args.rate = v; })
      ->default_str(shown(args.rate));
  value_option(*ping, "-W,--timeout", "TIMEOUT", "Time to wait for a response, in seconds", parse_seconds,
               [&args](double v) { args.timeout = v; })
      ->default_str(shown(args.timeout));
  value_option(*ping, "-s,--size", "SIZE", "Specifies the number of data bytes to be sent", decimal_up_to(u64),
               [&args](std::uint64_t v) { args.size = v; })
      ->default_str(shown(args.size));
  value_option(*ping, "-t,--ttl", "TTL", "Set the IP Time to Live", decimal_between(1, 255),
               [&args](std::uint64_t v) { args.ttl = static_cast<std::uint8_t>(v); });
  flag(*ping, "-q,--quiet", args.quiet, "Quiet output");
  flag(*ping, "-n,--numeric", args.numeric, "Numeric output only");
  flag(*ping, "--json", args.json, "Output JSON format");
  flag(*ping, "--json-stream", args.json_stream, "Output JSON stream (one object per line)");
  value_option(*ping, "-w,--deadline", "DEADLINE", "Timeout in seconds, after which ping exits regardless of count",
               decimal_up_to(u64), [&args](std::uint64_t v) { args.deadline = v; });
  flag(*ping, "-4", args.ipv4, "Use IPv4 only");
  flag(*ping, "-6", args.ipv6, "Use IPv6 only");
  value_option(*ping, "--metrics-listen", "ADDR:PORT",
               "Serve Prometheus metrics at http://ADDR:PORT/metrics (probes until stopped unless -c)", parse_endpoint,
               [&args](const MetricsArgs::Endpoint& v) { args.metrics.listen = v; });
  auto* file = value_option(*ping, "--metrics-file", "PATH",
                            "Write Prometheus metrics to PATH (replaced whole) every --metrics-every seconds",
                            parse_file_name, [&args](const std::string& v) { args.metrics.file = v; });
  value_option(*ping, "--metrics-every", "SECONDS", "Seconds between two writes of --metrics-file", parse_period,
               [&args](double v) { args.metrics.every = v; })
      ->default_str(shown(args.metrics.every))
      ->needs(file);
  value_option(*ping, "--buckets", "LIST",
               "Upper bounds of the round-trip histogram's buckets, in seconds, comma-separated", parse_buckets,
               [&args](const std::vector<double>& v) { args.metrics.buckets = v; })
      ->default_str("50e-6 doubling to 26.2144");
}

void add_arping(CLI::App& app, ArpingArgs& args, bool with_options) {
  auto* arping = app.add_subcommand("arping", "Send ARP REQUEST (IPv6: neighbour solicitations) to network hosts");
  if (!with_options) return;
  constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
  value_option(*arping, "TARGET", "", "Target IPv4 or IPv6 address (IPv6: global, unique-local or link-local)",
               parse_arping_address, [&args](const asio::ip::address& a) { args.target = a; })
      ->required();
  once(arping->add_option("-I,--interface", args.interface, "Network interface to use"))->type_name("INTERFACE")->required();
  value_option(*arping, "-c,--count", "COUNT", "Stop after sending count packets", decimal_up_to(u64),
               [&args](std::uint64_t v) { args.count = v; });
  value_option(*arping, "-i,--interval", "INTERVAL", "Wait interval seconds between sending each packet", parse_seconds,
               [&args](double v) { args.interval = v; })
      ->default_str(shown(args.interval));
  value_option(*arping, "-w,--timeout", "TIMEOUT", "Time to wait for a response, in seconds", parse_seconds,
               [&args](double v) { args.timeout = v; })
      ->default_str(shown(args.timeout));
  flag(*arping, "-f,--quit-on-reply", args.quit_on_reply, "Quit on first reply");
  flag(*arping, "-q,--quiet", args.quiet, "Quiet output (only show summary)");
  flag(*arping, "-D,--dad", args.dad, "Duplicate address detection mode");
  value_option(*arping, "-s,--source", "SOURCE", "Source IP address, of the target's family", parse_arping_address,
               [&args](const asio::ip::address& a) { args.source = a; });
  flag(*arping, "--json", args.json, "Output JSON format");
  flag(*arping, "--json-stream", args.json_stream, "Output JSON stream (one object per line)");
}

void add_tracepath(CLI::App& app, TracepathArgs& args, bool with_options) {
  auto* tracepath = app.add_subcommand("tracepath", "Trace path to a network host discovering MTU");
  if (!with_options) return;
  target(*tracepath, args.target, "Target host (IP address or hostname)");
  flag(*tracepath, "-n,--numeric", args.numeric, "Do not resolve IP addresses to hostnames");
  flag(*tracepath, "-b,--back", args.back, "Print both directions path");
  value_option(*tracepath, "-l,--packet-len", "PACKET_LEN", "Set initial packet length",
               decimal_up_to(std::numeric_limits<std::uint64_t>::max()), [&args](std::uint64_t v) { args.packet_len = v; })
      ->default_str(shown(args.packet_len));
  value_option(*tracepath, "-m,--max-hops", "MAX_HOPS", "Set maximum number of hops", decimal_up_to(255),
               [&args](std::uint64_t v) { args.max_hops = static_cast<std::uint8_t>(v); })
      ->default_str(shown(args.max_hops));
  value_option(*tracepath, "-p,--port", "PORT", "Set destination port", decimal_up_to(65535),
               [&args](std::uint64_t v) { args.port = static_cast<std::uint16_t>(v); })
      ->default_str(shown(args.port));
  flag(*tracepath, "--json", args.json, "Output JSON format");
  flag(*tracepath, "--json-stream", args.json_stream, "Output JSON stream (one object per line)");
  flag(*tracepath, "-4", args.ipv4, "Use IPv4 only");
  flag(*tracepath, "-6", args.ipv6, "Use IPv6 only");
}

void add_clockdiff(CLI::App& app, ClockdiffArgs& args, bool with_options) {
  auto* clockdiff = app.add_subcommand("clockdiff", "Measure clock difference between hosts");
  if (!with_options) return;
  target(*clockdiff, args.target, "Target host (IP address or hostname)");
  value_option(*clockdiff, "-c,--count", "COUNT", "Number of samples to collect",
               decimal_up_to(std::numeric_limits<std::uint32_t>::max()),
               [&args](std::uint64_t v) { args.count = static_cast<std::uint32_t>(v); })
      ->default_str(shown(args.count));
  flag(*clockdiff, "--json", args.json, "Output JSON format");
}

// Where parsed values land; one record per subcommand, the parsed one wins.
struct Parsed {
  PingArgs ping;
  ArpingArgs arping;
  TracepathArgs tracepath;
  ClockdiffArgs clockdiff;
  std::string help_topic;
};

std::string environment_footer() {
  return std::string("Environment:\n  ") + core::kLogEnvVar +
         "  diagnostics log filter: a level (trace, debug, info, warn, error, off)\n"
         "               or module=level pairs, comma-separated,\n"
         "               e.g. warn,trelvix_probes::ping=debug (default: error)";
}

// Options are built for `only` alone when it names a subcommand ("help":
// for none): a run parses one subcommand, and building every option of the
// others was most of the start-up time. Empty builds everything.
void build(CLI::App& app, Parsed& parsed, std::string_view only = {}) {
  const auto full = [only](std::string_view name) { return only.empty() || only == name; };
  app.set_version_flag("-V,--version", std::string(kProgram) + " " + kVersion, "Print version");
  add_ping(app, parsed.ping, full("ping"));
  add_arping(app, parsed.arping, full("arping"));
  add_tracepath(app, parsed.tracepath, full("tracepath"));
  add_clockdiff(app, parsed.clockdiff, full("clockdiff"));
  auto* help = app.add_subcommand("help", "Print this help or the help of the given subcommand");
  once(help->add_option("COMMAND", parsed.help_topic, "Subcommand to describe"))
      ->type_name("")
      ->check(CLI::IsMember(std::vector<std::string>(kSubcommands.begin(), kSubcommands.end())));
  // Subcommands copy these from their parent when created; set them last so
  // they stay on the top level only.
  app.require_subcommand(1);
  app.footer(environment_footer());
}

// The subcommand a command line is about: the first word that is not an
// option, or the topic after `help`. Empty when it is none of ours, so that
// the parser sees the whole tree and reports the error as usual.
std::string_view subcommand_of(int argc, const char* const* argv) {
  const auto known = [](std::string_view w) {
    return std::find(kSubcommands.begin(), kSubcommands.end(), w) != kSubcommands.end();
  };
  int i = 1;
  while (i < argc && std::string_view(argv[i]).starts_with('-')) ++i;
  if (i >= argc || !known(argv[i])) return {};
  if (std::string_view(argv[i]) != "help") return argv[i];
  ++i;
  while (i < argc && std::string_view(argv[i]).starts_with('-')) ++i;
  if (i >= argc) return "help";
  return known(argv[i]) ? std::string_view(argv[i]) : std::string_view{};
}

// The first "--flag=value" word that names a flag. The parser itself reads
// "--json=false" as off and "--json=" or "--numeric=true" as on; a flag
// takes no value at all.
std::optional<std::string> flag_with_value(CLI::App& app, int argc, const char* const* argv) {
  std::vector<CLI::App*> scopes{&app};
  for (CLI::App* sub : app.get_subcommands(std::function<bool(CLI::App*)>{})) scopes.push_back(sub);
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break; // the rest are operands
    const auto eq = word.find('=');
    if (!word.starts_with("--") || eq == std::string_view::npos) continue;
    const std::string name(word.substr(0, eq));
    for (CLI::App* scope : scopes) {
      const CLI::Option* option = scope->get_option_no_throw(name);
      if (option != nullptr && option->get_expected_max() == 0) return name;
    }
  }
  return std::nullopt;
}

// Help of the whole program or of one subcommand, from a fresh tree, exactly
// as `--help` shows it.
std::string help_text(const std::string& topic) {
  CLI::App app{"Modern network utilities", kProgram};
  Parsed unused;
  build(app, unused, topic.empty() ? std::string_view("help") : std::string_view(topic));
  if (topic.empty()) return app.help();
  return app.get_subcommand(topic)->help(kProgram);
}

// The least interval a restricted caller may use, and the highest rate.
constexpr double kLeastUserInterval = 0.2;
constexpr std::uint64_t kMostUserRate = 1000;
constexpr const char* kReserved = "root and users holding CAP_NET_RAW";

ParseExit refused(std::string_view command, const std::string& text) {
  return ParseExit{exit_status(Verdict::Usage), "", fmt::format("{}: {}\n", command, text)};
}

// Whether `address` is one of `interface`'s own (scope ids aside).
bool interface_has(std::string_view interface, const asio::ip::address& address) {
  if (address.is_v4()) return transport::interface_has_ipv4(interface, address.to_v4());
  const auto own = transport::interface_ipv6_addresses(interface);
  return std::any_of(own.begin(), own.end(), [&](const auto& a) { return a.to_bytes() == address.to_v6().to_bytes(); });
}

// The address without its zone, once the zone has been checked.
asio::ip::address without_zone(const asio::ip::address& address) {
  if (address.is_v4()) return address;
  return asio::ip::address_v6(address.to_v6().to_bytes());
}

// What arping over IPv6 asks of its addresses, for every caller: a target
// that one station of the link can hold, a source of the same family, and
// zones that name the -I interface. The zones are dropped here: the
// interface names the link from now on.
std::optional<ParseExit> check_arping(ArpingArgs& args) {
  const auto usage = [](const std::string& text) {
    return ParseExit{exit_status(Verdict::Usage), "", fmt::format("arping: {}\n", text)};
  };
  const auto zone_elsewhere = [&](const asio::ip::address& a) {
    return a.is_v6() && a.to_v6().scope_id() != 0 && a.to_v6().scope_id() != ::if_nametoindex(args.interface.c_str());
  };
  if (args.target.is_v6()) {
    const auto t = args.target.to_v6();
    if (t.is_multicast() || t.is_unspecified() || t.is_loopback() || t.is_v4_mapped())
      return usage(fmt::format("{}: not a global, unique-local or link-local IPv6 address", t.to_string()));
  }
  if (zone_elsewhere(args.target))
    return usage(fmt::format("{}: the zone is not the interface -I {}", args.target.to_string(), args.interface));
  if (args.source) {
    if (args.source->is_v6() != args.target.is_v6())
      return usage(fmt::format("--source {}: not of the family of {}", args.source->to_string(), args.target.to_string()));
    if (args.source->is_multicast())
      return usage(fmt::format("--source {}: a multicast address sends nothing", args.source->to_string()));
    if (zone_elsewhere(*args.source))
      return usage(fmt::format("--source {}: the zone is not the interface -I {}", args.source->to_string(),
                               args.interface));
    args.source = without_zone(*args.source);
  }
  args.target = without_zone(args.target);
  return std::nullopt;
}

// What a restricted caller may not do: flood (short intervals, ping's zero
// timeout) or send ARP as another host. Durations are judged as the run
// would use them, so 1e-10 is the zero it converts to.
std::optional<ParseExit> refusal_for_restricted(const Commands& command) {
  const auto duration = [](double seconds) { return core::seconds_to_duration(seconds).value(); };
  const auto slow = [&](std::string_view name, double interval) -> std::optional<ParseExit> {
    if (duration(interval) >= duration(kLeastUserInterval)) return std::nullopt;
    return refused(name, fmt::format("--interval {}: intervals below {} s are for {}", interval, kLeastUserInterval,
                                     kReserved));
  };
  if (const auto* ping = std::get_if<PingArgs>(&command)) {
    if (auto refusal = slow("ping", ping->interval)) return refusal;
    if (duration(ping->timeout) == core::Duration::zero())
      return refused("ping", fmt::format("--timeout {}: a zero timeout is for {}", ping->timeout, kReserved));
    if (ping->rate > kMostUserRate)
      return refused("ping", fmt::format("--rate {}: rates above {} per second are for {}", ping->rate, kMostUserRate,
                                         kReserved));
  } else if (const auto* arping = std::get_if<ArpingArgs>(&command)) {
    if (auto refusal = slow("arping", arping->interval)) return refusal;
    const auto& source = arping->source;
    if (source && !source->is_unspecified() && !interface_has(arping->interface, *source)) {
      return refused("arping", fmt::format("--source {}: not an address of {}; another source is for {}",
                                           source->to_string(), arping->interface, kReserved));
    }
  }
  return std::nullopt;
}

// What the parser cannot say of ping's operands: at least one target from
// TARGET, -f or -g, a prefix of the family -4 or -6 asks for (else every
// address of it would fail alike), and buckets only for metrics that have
// a histogram. Thrown as the parser's own errors, so they read like every
// other usage error.
void check_ping_targets(const CLI::App& app, const PingArgs& args) {
  if (!app.got_subcommand("ping")) return;
  if (args.targets.empty() && !args.target_file && !args.prefix)
    throw CLI::RequiredError("TARGET, -f FILE or -g PREFIX is required", CLI::ExitCodes::RequiredError);
  if (args.prefix && !probes::allows(probes::family_of(args.ipv4, args.ipv6), core::family_of(args.prefix->network)))
    throw CLI::ValidationError("--generate", fmt::format("'{}/{}': not an IPv{} prefix", args.prefix->network.to_string(),
                                                         args.prefix->length, args.ipv4 ? 4 : 6));
  if (args.metrics.buckets && !args.metrics.any())
    throw CLI::ValidationError("--buckets", "needs --metrics-listen or --metrics-file");
}

// Every subcommand with all its options, and the records they write to,
// which must live as long as the tree.
struct Grammar : CLI::App {
  Parsed parsed;
  Grammar() : CLI::App{"Modern network utilities", kProgram} { build(*this, parsed); }
};

} // namespace

std::unique_ptr<CLI::App> full_grammar() { return std::make_unique<Grammar>(); }

ParseResult parse_command_line(int argc, const char* const* argv) {
  return parse_command_line(argc, argv, privileges_gained_at_exec() ? Caller::Restricted : Caller::Trusted);
}

ParseResult parse_command_line(int argc, const char* const* argv, Caller caller) {
  const int usage = exit_status(Verdict::Usage);
  if (argc <= 1) return ParseExit{usage, "", help_text("")};

  CLI::App app{"Modern network utilities", kProgram};
  Parsed parsed;
  try {
    build(app, parsed, subcommand_of(argc, argv));
    if (auto name = flag_with_value(app, argc, argv))
      return ParseExit{usage, "", *name + ": a flag takes no value\nRun with --help for more information.\n"};
    app.parse(argc, argv);
    check_ping_targets(app, parsed.ping);
  } catch (const CLI::Error& e) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = app.exit(e, out, err);
    // The parser's own codes are not ours: help and version succeed, every
    // other failure is a usage error.
    return ParseExit{exit_status(code == 0 ? Verdict::Success : Verdict::Usage), out.str(), err.str()};
  }

  const auto& chosen = app.get_subcommands();
  if (chosen.empty()) return ParseExit{usage, "", help_text("")}; // require_subcommand makes this unreachable
  const std::string& name = chosen.front()->get_name();
  Cli cli;
  if (name == "ping") cli.command = std::move(parsed.ping);
  else if (name == "arping") cli.command = std::move(parsed.arping);
  else if (name == "tracepath") cli.command = std::move(parsed.tracepath);
  else if (name == "clockdiff") cli.command = std::move(parsed.clockdiff);
  else return ParseExit{exit_status(Verdict::Success), help_text(parsed.help_topic), ""};
  if (auto* arping = std::get_if<ArpingArgs>(&cli.command)) {
    if (auto refusal = check_arping(*arping)) return *std::move(refusal);
  }
  if (caller == Caller::Restricted) {
    if (auto refusal = refusal_for_restricted(cli.command)) return *std::move(refusal);
    if (auto* clockdiff = std::get_if<ClockdiffArgs>(&cli.command))
      clockdiff->interval = std::max(clockdiff->interval, kLeastUserInterval);
  }
  return cli;
}

probes::ping::PingConfig PingArgs::to_config() const {
  probes::ping::PingConfig config;
  if (many()) {
    config.many = true;
    config.targets = targets;
    if (prefix) append_prefix_targets(*prefix, config.targets);
  } else if (!targets.empty()) {
    config.target = targets.front();
  }
  config.rate = rate;
  config.count = count.value_or(0);
  config.interval = core::seconds_to_duration(interval).value();
  config.timeout = core::seconds_to_duration(timeout).value();
  config.size = size;
  config.ttl = ttl;
  config.deadline = deadline;
  config.family = probes::family_of(ipv4, ipv6);
  return config;
}

void PingArgs::add_listed(probes::ping::PingConfig& config, std::vector<std::string> listed) const {
  const auto at = config.targets.begin() + static_cast<std::ptrdiff_t>(std::min(targets.size(), config.targets.size()));
  config.targets.insert(at, std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
}

std::string MetricsArgs::Endpoint::text() const {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

probes::clockdiff::ClockdiffConfig ClockdiffArgs::to_config() const {
  probes::clockdiff::ClockdiffConfig config;
  config.target = target;
  config.interval = core::seconds_to_duration(interval).value();
  config.count = count;
  return config;
}

probes::arping::ArpingConfig ArpingArgs::to_config() const {
  probes::arping::ArpingConfig config;
  config.interface = interface;
  config.interval = core::seconds_to_duration(interval).value();
  config.timeout = core::seconds_to_duration(timeout).value();
  config.count = count.value_or(0);
  config.target = target;
  config.source = source;
  config.quit_on_reply = quit_on_reply;
  config.dad = dad;
  return config;
}

} // namespace trelvix::cli
