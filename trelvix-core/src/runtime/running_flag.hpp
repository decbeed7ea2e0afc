// The shared "keep going" flag between the driver and a probe task.
//
// A bare atomic boolean loses a stop that lands before the probe's run sets
// the flag (the run's store of true would overwrite it). `stop()` therefore
// also latches `stop_requested`, and `start()` re-checks the latch after its
// store: with sequentially consistent operations either the stop's store of
// false comes after the start's store of true, or the start sees the latch.
#pragma once

#include <atomic>
#include <memory>

namespace trelvix::core {

class RunningFlag {
 public:
  // Called once by a probe when its run begins.
  void start() {
    running_.store(true);
    if (stop_requested_.load()) running_.store(false);
  }
  // Asks the probe to finish (interrupt, quit-on-reply).
  void stop() {
    stop_requested_.store(true);
    running_.store(false);
  }
  bool is_running() const { return running_.load(); }

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
};

using RunningHandle = std::shared_ptr<RunningFlag>;

inline RunningHandle make_running_flag() { return std::make_shared<RunningFlag>(); }

} // namespace trelvix::core
