/*
 * Turns a comma-separated filter text into per-module log levels and hands out named spdlog
 * loggers that share one sink on standard output. The filter and its floor live in globals under
 * g_mutex, which set_log_filter and logger take before level_for reads them. Setting a filter
 * re-levels the loggers already registered, and logger applies the current filter to a new one, so
 * either call may come first.
 */
#include "trelvix/core/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "trelvix/core/write_all.hpp"

namespace trelvix::core {

namespace {

struct Directive {
  std::string prefix; // empty: the default level
  spdlog::level::level_enum level;
};

std::mutex g_mutex;
std::vector<Directive> g_directives;
spdlog::level::level_enum g_least = spdlog::level::trace; // no level below it passes

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parse_level(std::string_view text, spdlog::level::level_enum& out) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> names[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"off", spdlog::level::off},
  };
  for (auto [name, level] : names) {
    // The sizes must be compared first, because this form of std::equal reads text.size()
    // characters from name. Lowering text alone is enough, as the table is in lower case.
    if (text.size() == name.size() && std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      out = level;
      return true;
    }
  }
  return false;
}

// Unknown levels are ignored so a typo never stops the program.
std::vector<Directive> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    // npos + 1 wraps to 0, so without this test the last item would be cut from the same text
    // again and the loop would never end.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    Directive d{{}, spdlog::level::err};
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (!parse_level(item, d.level)) {
        // A bare module path enables everything below it.
        d.prefix = std::string(item);
        d.level = spdlog::level::trace;
      }
    } else {
      d.prefix = std::string(trim(item.substr(0, eq)));
      if (!parse_level(trim(item.substr(eq + 1)), d.level)) continue;
    }
    out.push_back(std::move(d));
  }
  return out;
}

bool prefix_matches(std::string_view prefix, std::string_view name) {
  if (!name.starts_with(prefix)) return false;
  // The rest must start with ::, so prefix a::b covers a::b::c but not a::bc.
  return name.size() == prefix.size() || name.substr(prefix.size()).starts_with("::");
}

// The caller must hold g_mutex. The longest matching prefix wins wherever it stands in the list,
// and a later directive wins a tie: with warn,a=info,a::b=debug the name a::b::c gets debug and x
// gets warn.
spdlog::level::level_enum level_for(std::string_view name) {
  spdlog::level::level_enum level = spdlog::level::err;
  std::size_t best = 0;
  for (const auto& d : g_directives) {
    if (d.prefix.empty()) {
      if (best == 0) level = d.level;
    } else if (prefix_matches(d.prefix, name) && d.prefix.size() >= best) {
      best = d.prefix.size();
      level = d.level;
    }
  }
  // Levels rise with severity, so the maximum enforces the floor: with g_least at warn, debug
  // becomes warn while err and off stay as they are.
  return std::max(level, g_least);
}

// Each record goes out in one write() of the whole formatted line, so a
// reader of standard output never finds half a log line inside an output
// line or the other way round (the output writes whole lines too).
class StdoutLineSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A lost log line is not worth a failure.
    (void)write_all(STDOUT_FILENO, std::string_view(line.data(), line.size()));
  }
  void flush_() override {}
};

std::shared_ptr<StdoutLineSink> stdout_sink() {
  static auto sink = std::make_shared<StdoutLineSink>();
  return sink;
}

} // namespace

void set_log_filter(std::string_view directives, LogCeiling ceiling) {
  std::lock_guard lock(g_mutex);
  g_directives = parse_directives(directives);
  g_least = ceiling == LogCeiling::Warnings ? spdlog::level::warn : spdlog::level::trace;
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level_for(l->name())); });
}

void init_logging(LogCeiling ceiling) {
  const char* env = std::getenv(kLogEnvVar);
  set_log_filter(env ? env : "", ceiling);
}

std::shared_ptr<spdlog::logger> logger(std::string_view module_path) {
  // Held from look-up to registration, so two threads asking for the same new name cannot both
  // register it; spdlog throws on a duplicate name.
  std::lock_guard lock(g_mutex);
  std::string name(module_path);
  if (auto existing = spdlog::get(name)) return existing;
  auto l = std::make_shared<spdlog::logger>(name, stdout_sink());
  l->set_level(level_for(name));
  spdlog::register_logger(l);
  return l;
}

} // namespace trelvix::core
