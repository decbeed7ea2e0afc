// The command-line parser on any words.
//
// Input: the words after the program name, separated by NUL bytes (a
// trailing NUL ends the last word; two in a row make an empty word).
#include <string>
#include <vector>

#include "trelvix/cli/args.hpp"
#include "fuzz_input.hpp"

using namespace trelvix;

namespace {

// More words than any real command line; keeps each run short.
constexpr std::size_t kMaxWords = 64;

void check_args(const cli::PingArgs& a) {
  // The parser vouches for the seconds, so this must not throw.
  const auto config = a.to_config();
  FUZZ_CHECK(config.target == a.target);
}
void check_args(const cli::ArpingArgs& a) { (void)a.to_config(); }
void check_args(const cli::TracepathArgs&) {}
void check_args(const cli::ClockdiffArgs&) {}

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

  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);

  const auto result = cli::parse_command_line(static_cast<int>(words.size()), argv.data());
  if (const auto* exit = std::get_if<cli::ParseExit>(&result)) {
    // Help and version succeed with text on stdout; everything else is a
    // usage error explained on stderr.
    FUZZ_CHECK(exit->status == 0 || exit->status == 2);
    if (exit->status == 0) FUZZ_CHECK(!exit->out.empty() && exit->err.empty());
    if (exit->status == 2) FUZZ_CHECK(!exit->err.empty());
    return 0;
  }
  std::visit([](const auto& a) { check_args(a); }, std::get<cli::Cli>(result).command);
  return 0;
}
