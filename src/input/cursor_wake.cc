// When to wake the cursor of capture back-ends that show none until the
// desktop has seen input: once when the capture is ready, again 2 seconds
// later, and once on the client's first pointer interaction within 10 seconds
// of the session's start. The platform decides whether a wake does anything.
#include "src/input/context.h"

using namespace std::literals;

namespace input {

namespace {

constexpr int last_scheduled_attempt = 19;

// Runs the wake on the task pool if the session still exists then.
void wake_later(const std::shared_ptr<input_t> &input, std::chrono::milliseconds delay) {
  std::weak_ptr<input_t> weak = input;
  auto task = [weak] {
    if (weak.lock()) {
      wake_cursor();
    }
  };
  if (delay.count() > 0) {
    task_pool.pushDelayed(std::move(task), delay);
  } else {
    task_pool.push(std::move(task));
  }
}

} // namespace

void maybe_kms_cursor_wake_when_capture_ready(std::shared_ptr<input_t> &input) {
  if (!input->wake_on_capture_pending.load() || !refresh_touch_port(*input)) {
    return;
  }
  if (!input->wake_on_capture_pending.exchange(false)) {
    return;
  }
  wake_cursor();
  wake_later(input, 2s);
}

void maybe_kms_cursor_wake_on_first_interaction(std::shared_ptr<input_t> &input) {
  if (!input->wake_on_interaction_pending.load() || !refresh_touch_port(*input)) {
    return;
  }
  if (task_pool.clock_now() > input->interaction_wake_deadline) {
    input->wake_on_interaction_pending = false;
    return;
  }
  if (input->wake_on_interaction_pending.exchange(false)) {
    wake_later(input, 0ms);
  }
}

void schedule_kms_cursor_wake_when_capture_ready(std::weak_ptr<input_t> input, int attempt) {
  task_pool.pushDelayed(
    [input, attempt] {
      auto locked = input.lock();
      if (!locked) {
        return;
      }
      maybe_kms_cursor_wake_when_capture_ready(locked);
      if (locked->wake_on_capture_pending && attempt <= last_scheduled_attempt) {
        schedule_kms_cursor_wake_when_capture_ready(input, attempt + 1);
      }
    },
    100ms);
}

} // namespace input
