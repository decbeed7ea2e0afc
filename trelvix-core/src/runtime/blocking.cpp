#include "trelvix/core/runtime/blocking.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace trelvix::core {

namespace {

// Look-ups are rare (one forward, a few reverse per run); a handful of
// threads keeps a slow resolver from holding up the names behind it.
constexpr int kMaxWorkers = 4;

class BlockingPool {
 public:
  std::expected<void, Error> submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0 || workers_ >= kMaxWorkers) {
      cv_.notify_one();
      return {};
    }
    try {
      std::thread([this] { work(); }).detach();
      ++workers_;
    } catch (const std::system_error& e) {
      if (workers_ > 0) return {}; // a running worker will take it
      jobs_.pop_back();
      return std::unexpected(Error::lookup_thread_failed(e.code().value()));
    }
    return {};
  }

 private:
  [[noreturn]] void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int workers_ = 0;
  int idle_ = 0;
};

} // namespace

std::expected<void, Error> submit_blocking(std::function<void()> job) {
  // Never destroyed: its threads outlive every static destructor.
  static auto* pool = new BlockingPool;
  return pool->submit(std::move(job));
}

} // namespace trelvix::core
