/*
 * Paces two optional callbacks on the caller's thread, waiting before each pass, so even the first
 * maintain call comes one full tick after the start.
 */
#include "src/vm/worker.h"

#include "src/core/logging.h"

#include <condition_variable>
#include <exception>
#include <mutex>

namespace vm {

void run_worker(std::stop_token stop, const worker_calls_t &calls, std::chrono::milliseconds tick) {
  std::mutex mutex;
  std::condition_variable_any wake;
  for (bool first = true;; first = false) {
    {
      // The constant false predicate makes wait_for return false on timeout and stop alike;
      // stop_requested() tells them apart.
      std::unique_lock lock(mutex);
      // Returns early only when a stop is requested: nothing else notifies.
      if (wake.wait_for(lock, stop, tick, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    // If maintain throws, discover is skipped until the next tick.
    try {
      if (calls.maintain) {
        calls.maintain();
      }
      if (!first && calls.discover) {
        calls.discover(stop);
      }
    } catch (const std::exception &e) {
      BOOST_LOG(logging::warning) << "Guest discovery maintenance failed: " << e.what();
    }
  }
}

} // namespace vm
