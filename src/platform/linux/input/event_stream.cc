/*
 * Turns single key, axis and slot calls into whole event frames. A value is compared with the
 * remembered state, then stored and appended to `frame_`; `sync()` closes the frame and hands it
 * to the device in one write. State changes when an event is queued, not when it is written, so a
 * batch of calls has to end with `sync()`.
 */
#include "src/platform/linux/input/event_stream.h"

#include <linux/input.h>

namespace platf::uinput {

// The header spells these limits as plain numbers and sizes its arrays by them, so a mismatch has
// to stop the build.
static_assert(KEY_CNT == 0x300 && ABS_CNT == 0x40);
static_assert(ABS_MT_TOUCH_MAJOR == 0x30 && ABS_MT_TOOL_Y == 0x3d);

event_stream_t::event_stream_t(std::unique_ptr<device_t> device, int slots)
    : device_(std::move(device)), slots_(static_cast<std::size_t>(slots > 0 ? slots : 0)) {
  for (auto &values : slots_) {
    values[ABS_MT_TRACKING_ID - mt_first] = -1;  // every slot starts empty
  }
}

void event_stream_t::key(std::uint16_t code, std::int32_t value) {
  if (code >= key_count) {
    return;
  }
  if (value != 2) {
    const bool down = value != 0;
    if (keys_.test(code) == down) {
      return;
    }
    keys_.set(code, down);
  }
  frame_.push_back({EV_KEY, code, value});
}

void event_stream_t::rel(std::uint16_t code, std::int32_t value) {
  if (value != 0) {
    frame_.push_back({EV_REL, code, value});
  }
}

void event_stream_t::abs(std::uint16_t code, std::int32_t value) {
  if (code >= abs_count || code == ABS_MT_SLOT) {
    return;
  }
  const bool multitouch = code >= mt_first && code <= mt_last;
  if (multitouch && slots_.empty()) {
    return;
  }
  auto &current = multitouch ? slots_[static_cast<std::size_t>(staged_slot_)][code - mt_first] : abs_[code];
  if (current == value) {
    return;
  }
  current = value;
  // With slot 0 written and slot 1 staged, the first changed value queues ABS_MT_SLOT 1 before
  // itself; the next one in slot 1 goes alone.
  if (multitouch && staged_slot_ != written_slot_) {
    written_slot_ = staged_slot_;
    frame_.push_back({EV_ABS, ABS_MT_SLOT, written_slot_});
  }
  frame_.push_back({EV_ABS, code, value});
}

void event_stream_t::slot(int slot) {
  if (slot >= 0 && static_cast<std::size_t>(slot) < slots_.size()) {
    staged_slot_ = slot;
  }
}

void event_stream_t::sync() {
  if (frame_.empty()) {
    return;
  }
  frame_.push_back({EV_SYN, SYN_REPORT, 0});
  device_->write(frame_);
  frame_.clear();
}

} // namespace platf::uinput
