// A pause that a stop ends at once.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "trelvix/core/runtime/running_flag.hpp"

namespace trelvix::core {

// Sleeps on `timer` until `until`; false when `running` was stopped before
// or during the pause.
asio::awaitable<bool> pause_until(asio::steady_timer& timer, std::chrono::steady_clock::time_point until,
                                  RunningFlag& running);

} // namespace trelvix::core
