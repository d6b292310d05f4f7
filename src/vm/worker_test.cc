// The VM worker's loop: its calls per tick, its exception barrier, its stop.
#include "src/testing/log_capture.h"
#include "src/vm/worker.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(VmWorker, MaintainsEveryTickAndDiscoversFromTheSecondOn) {
  std::stop_source stop;
  int maintained = 0, discovered = 0;
  vm::run_worker(stop.get_token(),
                 {.maintain = [&] { ++maintained; },
                  .discover =
                    [&](std::stop_token token) {
                      EXPECT_TRUE(token.stop_possible());  // the worker's own token reaches discovery
                      if (++discovered == 2) {
                        stop.request_stop();
                      }
                    }},
                 1ms);
  EXPECT_EQ(maintained, 3);
  EXPECT_EQ(discovered, 2);
}

TEST(VmWorker, AnExceptionIsLoggedAndTheLoopGoesOn) {
  vt::test::log_capture_t log;
  std::stop_source stop;
  int passes = 0;
  vm::run_worker(stop.get_token(), {.maintain = [&] {
                   if (++passes == 1) {
                     throw std::runtime_error("registry unavailable");
                   }
                   stop.request_stop();
                 }},
                 1ms);
  EXPECT_EQ(passes, 2);
  bool logged = false;
  for (const auto &e : log.entries()) {
    logged |= e.severity == 3 && e.message == "Guest discovery maintenance failed: registry unavailable";
  }
  EXPECT_TRUE(logged);
}

// A stop ends the wait at once: with an hour's tick this join would
// otherwise outlast the test's time limit.
TEST(VmWorker, AStopEndsTheWaitAtOnce) {
  bool called = false;
  std::jthread worker([&](std::stop_token token) { vm::run_worker(token, {.maintain = [&] { called = true; }}, 1h); });
  worker.request_stop();
  worker.join();
  EXPECT_FALSE(called);
}

} // namespace
