#include "log.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace trelvix::core {

namespace {

struct Directive {
  std::string prefix; // empty: the default level
  spdlog::level::level_enum level;
};

std::mutex g_mutex;
std::vector<Directive> g_directives;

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
  return name.size() == prefix.size() || name.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum level_for(std::string_view name) {
  spdlog::level::level_enum level = spdlog::level::err;
  std::size_t best = 0;
  bool have_default = false;
  for (const auto& d : g_directives) {
    if (d.prefix.empty()) {
      if (best == 0) level = d.level;
      have_default = true;
    } else if (prefix_matches(d.prefix, name) && d.prefix.size() >= best) {
      best = d.prefix.size();
      level = d.level;
    }
  }
  (void)have_default;
  return level;
}

std::shared_ptr<spdlog::sinks::stdout_sink_mt> stdout_sink() {
  static auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  return sink;
}

} // namespace

void set_log_filter(std::string_view directives) {
  std::lock_guard lock(g_mutex);
  g_directives = parse_directives(directives);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level_for(l->name())); });
}

void init_logging() {
  const char* env = std::getenv(kLogEnvVar);
  set_log_filter(env ? env : "");
}

std::shared_ptr<spdlog::logger> logger(std::string_view module_path) {
  std::lock_guard lock(g_mutex);
  std::string name(module_path);
  if (auto existing = spdlog::get(name)) return existing;
  auto l = std::make_shared<spdlog::logger>(name, stdout_sink());
  l->set_level(level_for(name));
  l->flush_on(spdlog::level::trace);
  spdlog::register_logger(l);
  return l;
}

} // namespace trelvix::core
