// Least privilege for a command installed with a file capability
// (cap_net_raw+ep) or set-uid root, so that ordinary users can run it.
//
// Privileges are needed only to open the sockets, which the probe's
// construction does. Right after it, before any name look-up, datagram
// parsing or output, `drop_privileges` gives up everything for good:
//   - set-gid / set-uid: the real, effective and saved ids all become the
//     real ones (the group first, while a set-uid root may still change it);
//   - capabilities: the effective, permitted and inheritable sets are
//     cleared (the ambient set goes with the permitted one);
//   - no-new-privileges: no later exec can gain anything back;
//   - not dumpable: no other process of the user may attach to it or take
//     its sockets (pidfd_getfd), which its capabilities no longer prevent.
// Supplementary groups are left alone: exec never grants any, so they are
// the caller's own. Every run drops, a real root's included: root keeps
// uid 0 but loses its capabilities, which nothing after the sockets needs.
// Open sockets keep working: the kernel checked CAP_NET_RAW when they were
// made.
//
// Capabilities and no-new-privileges belong to one thread. The drop runs on
// the runtime's only thread before any other exists (the look-up pool starts
// its threads on first use, which comes later); it checks that
// /proc/self/task holds one entry, and fails otherwise, since another thread
// would keep its privileges. Without /proc that check is skipped.
//
// Every path drops before its first output, failures included: a run whose
// sockets fail to open, a usage error or a refusal says so only once the
// privileges are gone. A second call after a drop that held does nothing.
#pragma once

#include <expected>

#include "trelvix/core/error.hpp"

namespace trelvix::cli {

// Whether this process holds privileges its real user lacks: set-uid,
// set-gid, or capabilities gained from the file at exec (AT_SECURE).
bool privileges_gained_at_exec();

// Gives up every privilege as described above.
// `Error::privileges_not_dropped` when any step fails or does not stick; nothing once an
// earlier call succeeded.
std::expected<void, core::Error> drop_privileges();

} // namespace trelvix::cli
