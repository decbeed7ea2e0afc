/*
 * Settles the JSON flags into a layout, then builds the one matching formatter; the type held in
 * the text settings picks among the text formatters only when that layout is text.
 */
#include "trelvix/output/make_formatter.hpp"

#include <utility>

#include "trelvix/output/json.hpp"

namespace trelvix::output {

Layout chosen_layout(const JsonFlags& flags) {
  // Tested before the single flags, which would otherwise win and leave when_both without effect.
  if (flags.json && flags.json_stream) return flags.when_both;
  if (flags.json) return Layout::Json;
  if (flags.json_stream) return Layout::JsonStream;
  return Layout::Text;
}

std::unique_ptr<OutputFormatter> make_formatter(const JsonFlags& flags, TextSettings text) {
  switch (chosen_layout(flags)) {
  // True indents the dump by two spaces; false keeps each event on one line.
  case Layout::Json: return std::make_unique<JsonFormatter>(true);
  case Layout::JsonStream: return std::make_unique<JsonFormatter>(false);
  case Layout::Text: break;
  }
  return std::visit(
      [](auto&& settings) -> std::unique_ptr<OutputFormatter> {
        using S = std::decay_t<decltype(settings)>;
        if constexpr (std::is_same_v<S, PingTextSettings>) {
          return std::make_unique<PingTextFormatter>(std::move(settings));
        } else if constexpr (std::is_same_v<S, ArpingTextSettings>) {
          return std::make_unique<ArpingTextFormatter>(std::move(settings));
        } else if constexpr (std::is_same_v<S, TracepathTextSettings>) {
          return std::make_unique<TracepathTextFormatter>(settings);
        } else {
          // Takes whatever settings type is not named above, so a new one needs its own branch.
          return std::make_unique<ClockdiffTextFormatter>(std::move(settings));
        }
      },
      std::move(text));
}

} // namespace trelvix::output
