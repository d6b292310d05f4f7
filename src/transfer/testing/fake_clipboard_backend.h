// A clipboard backend for tests of the clipboard service: it records the texts
// it is given and answers a scripted result; set_text and reap can be held
// until the test lets them go, so that a test can catch the service with a
// request in progress or waiting.
#pragma once

#include "src/transfer/clipboard_backend.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace clipboard::testing {

// What the backend and its test share; it outlives the backend, which the
// service deletes when it stops.
struct fake_clipboard_state_t {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;  // every text set_text was given
  int result = 256;                // set_text's answer (applied, detail 1)
  bool hold_set_text = false;      // set_text waits for release() or cancellation
  bool hold_reap = false;          // reap waits for release()
  bool in_set_text = false;
  bool in_reap = false;
  bool stopped = false;
  int cancelled_results = 0;  // set_text calls that ended by cancellation

  void release();
  // Waits until pred() holds (under the mutex).
  template <class Pred>
  void wait_until(Pred pred) {
    std::unique_lock lock(mutex);
    changed.wait(lock, pred);
  }
};

class fake_clipboard_backend : public backend {
public:
  explicit fake_clipboard_backend(std::shared_ptr<fake_clipboard_state_t> state) : state_(std::move(state)) {}

  int set_text(const char *text, std::size_t size, const std::function<bool()> &cancelled) override;
  void stop() override;
  void reap() override;

private:
  std::shared_ptr<fake_clipboard_state_t> state_;
};

} // namespace clipboard::testing
