// The command-line parser on any words, for a trusted caller and for a
// restricted one (an ordinary user of an installed copy), whose accepted
// runs must never flood: every interval at least 0.2 s, a reply wait above
// zero, ping's rate over many targets at most 1000 per second. A ping run
// holds its targets where the run expects them: one as `target`, many (the
// command line's and a prefix's addresses, never more of those than the
// bound) as `targets`.
//
// Input: the words after the program name, separated by NUL bytes (a
// trailing NUL ends the last word; two in a row make an empty word).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "trelvix/cli/args.hpp"
#include "fuzz_input.hpp"

using namespace trelvix;

namespace {

// More words than any real command line; keeps each run short.
constexpr std::size_t kMaxWords = 64;

constexpr auto kLeastUserInterval = std::chrono::milliseconds(200);
constexpr std::uint64_t kMostUserRate = 1000;

// The parser vouches for the seconds, so to_config must not throw.
void check_args(const cli::PingArgs& a, cli::Caller caller) {
  const auto config = a.to_config();
  if (a.many()) {
    const std::uint64_t generated = a.prefix ? a.prefix->count() : 0;
    FUZZ_CHECK(generated <= probes::ping::kMaxGeneratedTargets);
    FUZZ_CHECK(config.target.empty() && config.targets.size() == a.targets.size() + generated);
  } else {
    FUZZ_CHECK(a.targets.size() == 1 && config.target == a.targets.front() && config.targets.empty());
  }
  FUZZ_CHECK(config.rate >= 1);
  if (caller == cli::Caller::Restricted) {
    FUZZ_CHECK(config.interval >= kLeastUserInterval);
    FUZZ_CHECK(config.timeout > core::Duration::zero());
    FUZZ_CHECK(config.rate <= kMostUserRate);
  }
}
void check_args(const cli::ArpingArgs& a, cli::Caller caller) {
  const auto config = a.to_config();
  if (caller == cli::Caller::Restricted) FUZZ_CHECK(config.interval >= kLeastUserInterval);
}
void check_args(const cli::TracepathArgs&, cli::Caller) {}
void check_args(const cli::ClockdiffArgs& a, cli::Caller caller) {
  const auto config = a.to_config();
  if (caller == cli::Caller::Restricted) FUZZ_CHECK(config.interval >= kLeastUserInterval);
}

void parse_as(cli::Caller caller, const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);

  const auto result = cli::parse_command_line(static_cast<int>(words.size()), argv.data(), caller);
  if (const auto* exit = std::get_if<cli::ParseExit>(&result)) {
    // Help and version succeed with text on stdout; everything else is a
    // usage error or a refusal explained on stderr.
    FUZZ_CHECK(exit->status == 0 || exit->status == 2);
    if (exit->status == 0) FUZZ_CHECK(!exit->out.empty() && exit->err.empty());
    if (exit->status == 2) FUZZ_CHECK(!exit->err.empty());
    return;
  }
  std::visit([caller](const auto& a) { check_args(a, caller); }, std::get<cli::Cli>(result).command);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"trelvix"};
  std::string word;
  for (std::size_t i = 0; i < size && words.size() <= kMaxWords; ++i) {
    if (data[i] == 0) {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (!word.empty() && words.size() <= kMaxWords) words.push_back(std::move(word));

  parse_as(cli::Caller::Trusted, words);
  parse_as(cli::Caller::Restricted, words);
  return 0;
}
