/*
 * Turns virtual key codes into events on a uinput keyboard and repeats held keys from a thread of
 * its own. press and release keep the list of held keys that the thread walks. One mutex guards
 * both that list and the stream, so a key event and its sync are not split by the other side.
 */
#include "src/platform/linux/input/device_desc.h"

#include <pthread.h>

#include <algorithm>

namespace platf::uinput {

made_t<keyboard_t> keyboard_t::create(backend_t &backend, std::chrono::milliseconds repeat_period) {
  auto desc = our_device(keyboard_name);
  desc.keys = keyboard_keys();
  auto device = backend.create(desc, {});
  if (!device) {
    return made_t<keyboard_t>::failure(device.error());
  }
  return made_t<keyboard_t>(std::make_unique<keyboard_t>(event_stream_t(std::move(*device)), repeat_period));
}

keyboard_t::keyboard_t(event_stream_t stream, std::chrono::milliseconds repeat_period)
    : stream_(std::move(stream)), period_(repeat_period) {
  if (period_.count() > 0) {
    repeater_ = std::thread([this] { repeat_loop(); });
  }
}

keyboard_t::~keyboard_t() {
  {
    // Set under the mutex so that the repeat thread cannot test stop_, miss the wake-up and then
    // sleep on, which would hang the join.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (repeater_.joinable()) {
    repeater_.join();
  }
}

void keyboard_t::press(std::uint16_t virtual_key) {
  const auto code = linux_key(virtual_key);
  if (code == 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  // A repeated press adds no second entry, so the key still repeats once a period, but its press
  // event goes out again.
  if (std::find(held_.begin(), held_.end(), code) == held_.end()) {
    held_.push_back(code);
  }
  stream_.key(code, 1);
  stream_.sync();
  wake_.notify_all();
}

void keyboard_t::release(std::uint16_t virtual_key) {
  const auto code = linux_key(virtual_key);
  if (code == 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  held_.erase(std::remove(held_.begin(), held_.end(), code), held_.end());
  stream_.key(code, 0);
  stream_.sync();
}

void keyboard_t::repeat_loop() {
  pthread_setname_np(pthread_self(), "vt-keyrepeat");
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (held_.empty()) {
      wake_.wait(lock, [this] { return stop_ || !held_.empty(); });
      continue;
    }
    // The first repeat comes one period after the key went down.
    const auto due = std::chrono::steady_clock::now() + period_;
    // A key press also notifies, but this predicate looks only at stop_, so the deadline stands
    // and is shared by the keys held when it passes.
    if (wake_.wait_until(lock, due, [this] { return stop_; })) {
      break;
    }
    for (const auto code : held_) {
      stream_.key(code, 2);
      stream_.sync();
    }
  }
}

} // namespace platf::uinput
