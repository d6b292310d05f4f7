// The VM worker: the host's thread that keeps the guests' state, ticking
// every 5 seconds until its stop token is raised.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace vm {

struct worker_calls_t {
  // Every tick: the guests' heartbeats (and the host mode's settling).
  std::function<void()> maintain;
  // From the second tick on: one guest discovery pass, which passes the
  // token on to every task and command it starts.
  std::function<void(std::stop_token)> discover;
};

// Runs the loop on the calling thread: wait a tick or the stop request (which
// ends it at once), then the calls. A standard exception from them is logged
// as "Guest discovery maintenance failed: " and the loop goes on.
void run_worker(std::stop_token stop, const worker_calls_t &calls,
                std::chrono::milliseconds tick = std::chrono::seconds(5));

} // namespace vm
