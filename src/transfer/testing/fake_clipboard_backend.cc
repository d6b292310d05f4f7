/*
 * Plays the clipboard backend on the state it shares with the test. Each method takes the shared
 * mutex, changes flags and notifies `changed`, which wakes a test blocked in wait_until; release()
 * clears both holds and so lets set_text and reap go on.
 */
#include "src/transfer/testing/fake_clipboard_backend.h"

#include <chrono>

namespace clipboard::testing {

void fake_clipboard_state_t::release() {
  std::lock_guard lock(mutex);
  hold_set_text = false;
  hold_reap = false;
  changed.notify_all();
}

int fake_clipboard_backend::set_text(const char *text, std::size_t size, const std::function<bool()> &cancelled) {
  auto &s = *state_;
  std::unique_lock lock(s.mutex);
  s.texts.emplace_back(text, size);
  s.in_set_text = true;
  s.changed.notify_all();
  // Cancellation is a flag read by polling, as the real backend polls it.
  while (s.hold_set_text) {
    // The callback runs without the mutex, so it may take locks of its own while the test goes on
    // using the state.
    lock.unlock();
    const bool gone = cancelled();
    lock.lock();
    if (gone) {
      s.in_set_text = false;
      ++s.cancelled_results;
      s.changed.notify_all();
      return result_failed;
    }
    // Cancelling does not signal `changed`, hence the short timeout before the next poll.
    s.changed.wait_for(lock, std::chrono::milliseconds(1));
  }
  s.in_set_text = false;
  s.changed.notify_all();
  return s.result;
}

void fake_clipboard_backend::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->changed.notify_all();
}

void fake_clipboard_backend::reap() {
  auto &s = *state_;
  std::unique_lock lock(s.mutex);
  if (!s.hold_reap) {
    return;
  }
  s.in_reap = true;
  s.changed.notify_all();
  s.changed.wait(lock, [&] { return !s.hold_reap; });
  s.in_reap = false;
  s.changed.notify_all();
}

} // namespace clipboard::testing
