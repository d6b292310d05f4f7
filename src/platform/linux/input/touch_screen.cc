/*
 * Turns finger positions into evdev multitouch frames. Each finger keeps one slot from its first
 * placement to its release and is found again by its pointer id. Placing and releasing both update
 * the slot table first, then write the slot's own events, then derive the single-touch axes from
 * the table, and end the frame with one sync.
 */
#include "src/platform/linux/input/device_desc.h"

namespace platf::uinput {
namespace {

// A 16:9 screen of about 22 inches, 40 units per mm.
constexpr std::int32_t x_maximum = 19200;
constexpr std::int32_t y_maximum = 10800;
constexpr std::int32_t resolution = 40;
constexpr std::int32_t pressure_maximum = 4095;
constexpr std::int32_t tracking_id_maximum = 65535;

} // namespace

made_t<touch_screen_t> touch_screen_t::create(backend_t &backend) {
  auto desc = our_device(touch_screen_name);
  desc.properties = {INPUT_PROP_DIRECT};
  desc.keys = {BTN_TOUCH};
  desc.absolute = {
    {ABS_X, 0, x_maximum, resolution},
    {ABS_Y, 0, y_maximum, resolution},
    {ABS_PRESSURE, 0, pressure_maximum, 0},
    {ABS_MT_SLOT, 0, slot_count - 1, 0},
    {ABS_MT_TRACKING_ID, 0, tracking_id_maximum, 0},
    {ABS_MT_POSITION_X, 0, x_maximum, resolution},
    {ABS_MT_POSITION_Y, 0, y_maximum, resolution},
    {ABS_MT_PRESSURE, 0, pressure_maximum, 0},
    {ABS_MT_ORIENTATION, -90, 90, 0},
  };
  return make_device<touch_screen_t>(backend, desc, slot_count);
}

std::optional<int> touch_screen_t::slot_of(std::uint32_t pointer_id) const {
  for (int s = 0; s < slot_count; ++s) {
    if (fingers_[s] && fingers_[s]->pointer_id == pointer_id) {
      return s;
    }
  }
  return std::nullopt;
}

void touch_screen_t::place_finger(std::uint32_t pointer_id, float x, float y, float pressure, int orientation) {
  auto slot = slot_of(pointer_id);
  if (!slot) {
    // A finger not yet known takes the lowest empty slot; with all slots taken it is dropped and
    // no event is written.
    const auto free = std::find(fingers_.begin(), fingers_.end(), std::nullopt);
    if (free == fingers_.end()) {
      return;
    }
    slot = static_cast<int>(free - fingers_.begin());
  }
  auto &finger = fingers_[*slot];
  const bool arriving = !finger;
  finger = finger_t {pointer_id, scale_unit(x, x_maximum), scale_unit(y, y_maximum),
                     scale_unit(pressure, pressure_maximum)};
  stream_.slot(*slot);
  if (arriving) {
    stream_.abs(ABS_MT_TRACKING_ID, next_tracking_id_);
    // Ids run from 0 to 65535 and then start at 0 again; they must never be negative, since -1
    // lifts a finger.
    next_tracking_id_ = next_tracking_id_ == tracking_id_maximum ? 0 : next_tracking_id_ + 1;
  }
  stream_.abs(ABS_MT_POSITION_X, finger->x);
  stream_.abs(ABS_MT_POSITION_Y, finger->y);
  stream_.abs(ABS_MT_PRESSURE, finger->pressure);
  stream_.abs(ABS_MT_ORIENTATION, std::clamp(orientation, -90, 90));
  emulate_pointer();
  stream_.sync();
}

void touch_screen_t::release_finger(std::uint32_t pointer_id) {
  const auto slot = slot_of(pointer_id);
  if (!slot) {
    return;
  }
  fingers_[*slot].reset();
  stream_.slot(*slot);
  stream_.abs(ABS_MT_TRACKING_ID, -1);
  emulate_pointer();
  stream_.sync();
}

void touch_screen_t::emulate_pointer() {
  // The pointer follows the lowest occupied slot, not the oldest finger. With fingers in slots 0
  // and 1, lifting the one in slot 0 moves ABS_X and ABS_Y to the other, and BTN_TOUCH stays 1
  // until the table is empty.
  const auto first = std::find_if(fingers_.begin(), fingers_.end(), [](const auto &f) { return f.has_value(); });
  if (first == fingers_.end()) {
    stream_.abs(ABS_PRESSURE, 0);
    stream_.key(BTN_TOUCH, 0);
    return;
  }
  stream_.abs(ABS_X, (*first)->x);
  stream_.abs(ABS_Y, (*first)->y);
  stream_.abs(ABS_PRESSURE, (*first)->pressure);
  stream_.key(BTN_TOUCH, 1);
}

} // namespace platf::uinput
