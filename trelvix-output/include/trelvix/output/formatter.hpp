// The output interface through which the driver holds its formatter.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "trelvix/core/types/events.hpp"

namespace trelvix::output {

class OutputFormatter {
 public:
  virtual ~OutputFormatter() = default;

  // Text for one event, without a trailing newline; nothing hides the event.
  virtual std::optional<std::string> format_event(const core::ProbeEvent& event) = 0;

  // A line printed before the first event, if the format has one (a header
  // that needs what only the run learns comes as the text of an event).
  virtual std::optional<std::string> header() const { return std::nullopt; }

  // Reverse look-ups, done by the caller before format_event and off its
  // thread: the address whose name this event's text wants (nothing when
  // none, or when the name is known already), the blocking look-up to run
  // (safe to call from any thread), and its answer told back, or nothing
  // when there is none or it was given up.
  virtual std::optional<core::IpAddr> name_wanted(const core::ProbeEvent&) const { return std::nullopt; }
  virtual std::function<std::optional<std::string>(const core::IpAddr&)> name_lookup() const { return {}; }
  virtual void learn_name(const core::IpAddr&, std::optional<std::string>) {}
};

// A consumer of every event beside the formatter (the metrics of a run),
// fed by the event loop, on its thread, before the event is formatted.
class EventObserver {
 public:
  virtual ~EventObserver() = default;
  virtual void observe(const core::ProbeEvent& event) = 0;
};

} // namespace trelvix::output
