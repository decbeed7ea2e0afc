// The targets of a ping run of many, as ping's text and the JSON formatter
// see them: the run's first event (TargetList) hands over the table once,
// and every later event names its target by index in it.
#pragma once

#include <variant>
#include <vector>

#include "trelvix/core/types/events.hpp"

namespace trelvix::output {

// The reply a reply event carries: a Received, late or not, duplicate or not.
inline const core::event::Received* reply_of(const core::ProbeEvent& event) {
  namespace ev = core::event;
  if (const auto* e = std::get_if<ev::Received>(&event)) return e;
  if (const auto* e = std::get_if<ev::LateReply>(&event)) return &e->reply;
  if (const auto* e = std::get_if<ev::DuplicateReply>(&event)) return &e->reply;
  return nullptr;
}

// Which target an event is about: kSingleTarget in a run of one, and for
// the events that are about no one target (the list itself, the totals).
inline core::TargetIndex target_of(const core::ProbeEvent& event) {
  namespace ev = core::event;
  if (const auto* e = reply_of(event)) return e->target;
  if (const auto* e = std::get_if<ev::Sent>(&event)) return e->target;
  if (const auto* e = std::get_if<ev::Timeout>(&event)) return e->target;
  if (const auto* e = std::get_if<ev::IcmpError>(&event)) return e->target;
  if (const auto* e = std::get_if<ev::TargetSummary>(&event)) return e->target;
  return core::kSingleTarget;
}

// The target at `index` in the run's list, or nothing when the list (if
// one came) holds no such index: the probe always sends the list first, so
// that is a fault, and the event's line is dropped rather than shown about
// nobody.
inline const core::Target* target_at(const core::event::TargetList& list, core::TargetIndex index) {
  if (!list.targets || index >= list.targets->size()) return nullptr;
  return &(*list.targets)[index];
}

} // namespace trelvix::output
