#include "runtime/blocking.hpp"

#include <algorithm>
#include <thread>

namespace trelvix::core {

asio::thread_pool& blocking_pool() {
  // Never destroyed: the process ends with _Exit while look-ups may still run.
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

} // namespace trelvix::core
