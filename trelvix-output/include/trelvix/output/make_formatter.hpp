// The formatter a run prints through: the command's text formatter unless
// a JSON flag was given. Each command states, as data, which JSON flag wins
// when both are given.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "trelvix/output/arping_text.hpp"
#include "trelvix/output/clockdiff_text.hpp"
#include "trelvix/output/formatter.hpp"
#include "trelvix/output/ping_text.hpp"
#include "trelvix/output/tracepath_text.hpp"

namespace trelvix::output {

enum class Layout : std::uint8_t { Text, Json, JsonStream };

struct JsonFlags {
  bool json = false;               // indented objects
  bool json_stream = false;        // one compact object per line
  Layout when_both = Layout::Json; // the command's choice when both are given
};

using TextSettings = std::variant<PingTextSettings, ArpingTextSettings, TracepathTextSettings, ClockdiffTextSettings>;

// Text, Json or JsonStream, as `flags` ask.
Layout chosen_layout(const JsonFlags& flags);

// A JSON formatter in the chosen layout, else the text formatter of
// `text`'s command (ping's looks reply senders up with the system resolver).
std::unique_ptr<OutputFormatter> make_formatter(const JsonFlags& flags, TextSettings text);

} // namespace trelvix::output
