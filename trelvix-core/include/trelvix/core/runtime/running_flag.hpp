// The shared "keep going" flag between the driver and a probe task.
//
// A bare atomic boolean loses a stop that lands before the probe's run sets
// the flag (the run's store of true would overwrite it). `stop()` therefore
// also latches `stop_requested`, and `start()` re-checks the latch after its
// store: with sequentially consistent operations either the stop's store of
// false comes after the start's store of true, or the start sees the latch.
//
// A stop must also end the wait in progress at once (a reply wait of 30 s,
// a pause, a name look-up), not when it runs out. Every wait a probe makes
// is bound to `slot()`, and `stop()` emits on it. Emitting is only valid on
// the thread that runs the probe, which is the runtime's one thread.
#pragma once

#include <atomic>
#include <memory>

#include <asio/cancellation_signal.hpp>

namespace trelvix::core {

class RunningFlag {
 public:
  // Called once by a probe when its run begins.
  void start() {
    running_.store(true);
    if (stop_requested_.load()) running_.store(false);
  }
  // Asks the probe to finish (interrupt, quit-on-reply, a dead output) and
  // ends the wait it is in.
  void stop() {
    stop_requested_.store(true);
    running_.store(false);
    signal_.emit(asio::cancellation_type::terminal);
  }
  bool is_running() const { return running_.load(); }
  bool stop_requested() const { return stop_requested_.load(); }

  // Where the wait in progress installs its cancellation handler; one wait
  // at a time.
  asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  asio::cancellation_signal signal_;
};

using RunningHandle = std::shared_ptr<RunningFlag>;

inline RunningHandle make_running_flag() { return std::make_shared<RunningFlag>(); }

} // namespace trelvix::core
