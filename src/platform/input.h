// The platform side of input: the records the input core hands to the virtual
// devices, the feedback that travels back from a virtual pad or a generic
// device to the client, and the device operations.
//
// One process-wide input_raw_t (virtual mouse, keyboard and 16 pad slots)
// serves every session; each session has its own client_input_raw_t (touch
// screen and pen tablet). The input core calls every operation from its
// dispatch tasks on the task pool, one at a time; an implementation needs no
// lock of its own except where feedback leaves on another thread.
//
// A device that could not be created was reported once, when it was made; its
// operations then do nothing. No operation reports failure, and none writes
// typed text or key codes to the log (they may be passwords).
#pragma once

#include "src/core/safe.h"
#include "src/platform/deinit.h"
#include "src/platform/generic_devices.h"
#include "src/platform/generic_frame.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platf {

// ---- records towards the devices --------------------------------------------------

// The screen rectangle that comes with absolute mouse, touch and pen input,
// in host desktop pixels. Implementations read only width and height (the
// screen size of an absolute mouse move).
struct touch_port_t {
  int offset_x = 0;
  int offset_y = 0;
  int width = 0;
  int height = 0;
};

// Rotations are degrees 0..359, or this when the client gives none.
inline constexpr std::uint16_t rotation_unknown = 0xFFFF;
// A pen tilt the client does not give.
inline constexpr std::uint8_t tilt_unknown = 0xFF;

struct touch_input_t {
  std::uint8_t event_type = 0;
  std::uint16_t rotation = rotation_unknown;
  std::uint32_t pointer_id = 0;
  // Position over the virtual screen, 0..1, already mapped by the input core.
  float x = 0.0f;
  float y = 0.0f;
  // 0..1: pressure while touching, distance while hovering.
  float pressure_or_distance = 0.0f;
  float contact_area_major = 0.0f;
  float contact_area_minor = 0.0f;
};

struct pen_input_t {
  std::uint8_t event_type = 0;
  std::uint8_t tool_type = 0;    // 1 pen, 2 eraser, anything else: not given
  std::uint8_t pen_buttons = 0;  // bit 0 primary, bit 1 secondary, bit 2 tertiary
  std::uint8_t tilt = tilt_unknown;  // degrees from vertical, 0..90
  std::uint16_t rotation = rotation_unknown;
  float x = 0.0f;
  float y = 0.0f;
  float pressure_or_distance = 0.0f;
  float contact_area_major = 0.0f;
  float contact_area_minor = 0.0f;
};

struct gamepad_id_t {
  int global_index = -1;                   // virtual pad slot 0..15, unique across sessions
  std::uint8_t client_relative_index = 0;  // the pad number as the client counts it
};

struct gamepad_arrival_t {
  std::uint8_t type = 0;  // 1 Xbox, 2 PlayStation, 3 Nintendo, anything else: not given
  // 0x08 touchpad, 0x10 and 0x20 motion sensors, 0x80 RGB LED.
  std::uint16_t capabilities = 0;
  std::uint32_t supported_buttons = 0;
};

struct gamepad_state_t {
  std::uint32_t button_flags = 0;
  std::uint8_t lt = 0;
  std::uint8_t rt = 0;
  std::int16_t ls_x = 0;
  std::int16_t ls_y = 0;
  std::int16_t rs_x = 0;
  std::int16_t rs_y = 0;
};

struct gamepad_touch_t {
  gamepad_id_t id;
  std::uint8_t event_type = 0;  // not read by the platform
  std::uint32_t pointer_id = 0;
  float x = 0.0f;  // 0..1 on the pad's touchpad
  float y = 0.0f;
  float pressure = 0.0f;  // 0..1
};

struct gamepad_motion_t {
  gamepad_id_t id;
  std::uint8_t motion_type = 0;  // 1 accelerometer, 2 gyroscope (degrees per second)
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

struct gamepad_battery_t {
  gamepad_id_t id;
  std::uint8_t state = 0;         // 2 discharging, 3 charging, 5 full; others carry no report
  std::uint8_t percentage = 0xFF;  // 0..100, 0xFF when not given
};

// One kind of virtual pad and whether this host can make it.
struct gamepad_type_t {
  std::string name;
  bool enabled = false;
  std::string reason;  // why it is unusable; empty when usable
};

// ---- feedback towards the client ----------------------------------------------------

enum class gamepad_feedback_e : std::uint32_t {
  rumble = 0,
  rumble_triggers = 1,
  motion_event_state = 2,
  rgb_led = 3,
  adaptive_triggers = 4,
  generic_frame = 5,
};

// One feedback event for the client; every byte a kind leaves unset is zero.
struct gamepad_feedback_msg_t {
  gamepad_feedback_e type = gamepad_feedback_e::rumble;
  // The pad number as the client counts it; 0 for generic_frame.
  std::uint16_t id = 0;
  // The frame of kind generic_frame, zero otherwise.
  zvq_gd_frame generic_frame{};
  // The largest member comes first, so `data{}` zeroes every byte of every kind.
  union data_t {
    struct adaptive_triggers_t {
      std::uint8_t event_flags;
      std::uint8_t type_left;
      std::uint8_t type_right;
      std::array<std::uint8_t, 10> left;
      std::array<std::uint8_t, 10> right;
    } adaptive_triggers;
    struct rumble_t {
      std::uint16_t low_freq;
      std::uint16_t high_freq;
    } rumble;
    struct rumble_triggers_t {
      std::uint16_t left;
      std::uint16_t right;
    } rumble_triggers;
    struct motion_event_state_t {
      std::uint16_t report_rate;  // reports per second
      std::uint8_t motion_type;   // 1 accelerometer, 2 gyroscope
    } motion_event_state;
    struct rgb_led_t {
      std::uint8_t r;
      std::uint8_t g;
      std::uint8_t b;
    } rgb_led;
  } data{};

  static gamepad_feedback_msg_t make_rumble(std::uint16_t id, std::uint16_t low_freq, std::uint16_t high_freq) {
    gamepad_feedback_msg_t msg;
    msg.type = gamepad_feedback_e::rumble;
    msg.id = id;
    msg.data.rumble = {low_freq, high_freq};
    return msg;
  }
  static gamepad_feedback_msg_t make_rumble_triggers(std::uint16_t id, std::uint16_t left, std::uint16_t right) {
    gamepad_feedback_msg_t msg;
    msg.type = gamepad_feedback_e::rumble_triggers;
    msg.id = id;
    msg.data.rumble_triggers = {left, right};
    return msg;
  }
  static gamepad_feedback_msg_t make_motion_event_state(std::uint16_t id, std::uint16_t report_rate,
                                                        std::uint8_t motion_type) {
    gamepad_feedback_msg_t msg;
    msg.type = gamepad_feedback_e::motion_event_state;
    msg.id = id;
    msg.data.motion_event_state = {report_rate, motion_type};
    return msg;
  }
  static gamepad_feedback_msg_t make_rgb_led(std::uint16_t id, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    gamepad_feedback_msg_t msg;
    msg.type = gamepad_feedback_e::rgb_led;
    msg.id = id;
    msg.data.rgb_led = {r, g, b};
    return msg;
  }
  static gamepad_feedback_msg_t make_adaptive_triggers(std::uint16_t id, std::uint8_t event_flags,
                                                       std::uint8_t type_left, std::uint8_t type_right,
                                                       const std::array<std::uint8_t, 10> &left,
                                                       const std::array<std::uint8_t, 10> &right) {
    gamepad_feedback_msg_t msg;
    msg.type = gamepad_feedback_e::adaptive_triggers;
    msg.id = id;
    msg.data.adaptive_triggers = {event_flags, type_left, type_right, left, right};
    return msg;
  }
  static gamepad_feedback_msg_t make_generic_frame(const zvq_gd_frame &frame) {
    gamepad_feedback_msg_t msg;
    msg.type = gamepad_feedback_e::generic_frame;
    msg.generic_frame = frame;
    return msg;
  }
};

// A session's "gamepad_feedback" mailbox; it locks itself, so pads may raise
// on it from their own threads.
using feedback_queue_t = safe::mail_raw_t::queue_t<gamepad_feedback_msg_t>;

// ---- the devices ------------------------------------------------------------------

// A session's own touch screen and pen tablet.
class client_input_raw_t : public deinit_t {
public:
  // The rectangle is not needed by the devices; it comes for symmetry with
  // abs_mouse.
  virtual void touch_update(const touch_port_t &touch_port, const touch_input_t &touch) = 0;
  virtual void pen_update(const touch_port_t &touch_port, const pen_input_t &pen) = 0;
};

// The process-wide virtual mouse, keyboard and 16 pad slots.
class input_raw_t {
public:
  input_raw_t() = default;
  input_raw_t(const input_raw_t &) = delete;
  input_raw_t &operator=(const input_raw_t &) = delete;
  // Every virtual device of it disappears from the system.
  virtual ~input_raw_t() = default;

  virtual void move_mouse(int dx, int dy) = 0;
  // (x, y) in desktop pixels; the rectangle's width and height are the screen size.
  virtual void abs_mouse(const touch_port_t &touch_port, float x, float y) = 0;
  // 1 left, 2 middle, 3 right, 4 side, 5 extra.
  virtual void button_mouse(int button, bool release) = 0;
  // High-resolution distances, 120 per wheel notch.
  virtual void scroll(int distance) = 0;
  virtual void hscroll(int distance) = 0;
  // A Windows virtual-key code.
  virtual void keyboard_update(std::uint16_t code, bool release, std::uint8_t flags) = 0;
  // Types `size` bytes of UTF-8; malformed sequences are skipped.
  virtual void unicode(const char *utf8, int size) = 0;

  // "auto", "xone", "ds5", "switch", in that order, with whether each can be made.
  virtual const std::vector<gamepad_type_t> &gamepad_types() = 0;
  // Makes the pad of slot id.global_index; its feedback goes to `feedback`.
  // 0 on success, -1 on failure (the slot is left as it was).
  virtual int alloc_gamepad(const gamepad_id_t &id, const gamepad_arrival_t &arrival, feedback_queue_t feedback) = 0;
  // The slot operations do nothing for an index outside 0..15 or an empty slot.
  virtual void free_gamepad(int global_index) = 0;
  virtual void gamepad_update(int global_index, const gamepad_state_t &state) = 0;
  virtual void gamepad_touch(const gamepad_touch_t &touch) = 0;
  virtual void gamepad_motion(const gamepad_motion_t &motion) = 0;
  virtual void gamepad_battery(const gamepad_battery_t &battery) = 0;

  // A new session's touch screen and pen tablet; never empty.
  virtual std::unique_ptr<client_input_raw_t> allocate_client_input_context() = 0;

  // Whether this platform can give sessions generic devices (the joysticks
  // and wheels a client describes frame by frame). From any thread.
  virtual bool can_make_generic_devices() { return false; }
  // A new session's generic devices, sending frames towards the client
  // through `callback`; empty when they cannot be made.
  virtual std::unique_ptr<generic::devices> make_generic_devices(generic::frame_callback_t callback) {
    (void)callback;
    return nullptr;
  }
};

using input_t = std::unique_ptr<input_raw_t>;

// The platform's virtual devices; a device that cannot be made is logged and
// left out, the handle is returned in any case.
input_t make_input();
// Destroys the devices; the handle is empty afterwards.
inline void free_input(input_t &input) {
  input.reset();
}

// The operations as the input core calls them, on a handle that may be empty
// (no platform input made): then they do nothing.
inline void move_mouse(input_raw_t *input, int dx, int dy) {
  if (input) input->move_mouse(dx, dy);
}
inline void abs_mouse(input_raw_t *input, const touch_port_t &touch_port, float x, float y) {
  if (input) input->abs_mouse(touch_port, x, y);
}
inline void button_mouse(input_raw_t *input, int button, bool release) {
  if (input) input->button_mouse(button, release);
}
inline void scroll(input_raw_t *input, int distance) {
  if (input) input->scroll(distance);
}
inline void hscroll(input_raw_t *input, int distance) {
  if (input) input->hscroll(distance);
}
inline void keyboard_update(input_raw_t *input, std::uint16_t code, bool release, std::uint8_t flags) {
  if (input) input->keyboard_update(code, release, flags);
}
inline void unicode(input_raw_t *input, const char *utf8, int size) {
  if (input) input->unicode(utf8, size);
}
inline int alloc_gamepad(input_raw_t *input, const gamepad_id_t &id, const gamepad_arrival_t &arrival,
                         feedback_queue_t feedback) {
  return input ? input->alloc_gamepad(id, arrival, std::move(feedback)) : -1;
}
inline void free_gamepad(input_raw_t *input, int global_index) {
  if (input) input->free_gamepad(global_index);
}
inline void gamepad_update(input_raw_t *input, int global_index, const gamepad_state_t &state) {
  if (input) input->gamepad_update(global_index, state);
}
inline void gamepad_touch(input_raw_t *input, const gamepad_touch_t &touch) {
  if (input) input->gamepad_touch(touch);
}
inline void gamepad_motion(input_raw_t *input, const gamepad_motion_t &motion) {
  if (input) input->gamepad_motion(motion);
}
inline void gamepad_battery(input_raw_t *input, const gamepad_battery_t &battery) {
  if (input) input->gamepad_battery(battery);
}
inline std::unique_ptr<client_input_raw_t> allocate_client_input_context(input_raw_t *input) {
  return input ? input->allocate_client_input_context() : nullptr;
}
inline void touch_update(client_input_raw_t *client, const touch_port_t &touch_port, const touch_input_t &touch) {
  if (client) client->touch_update(touch_port, touch);
}
inline void pen_update(client_input_raw_t *client, const touch_port_t &touch_port, const pen_input_t &pen) {
  if (client) client->pen_update(touch_port, pen);
}
inline bool can_make_generic_devices(input_raw_t *input) {
  return input && input->can_make_generic_devices();
}
inline std::unique_ptr<generic::devices> make_generic_devices(input_raw_t *input, generic::frame_callback_t callback) {
  return input ? input->make_generic_devices(std::move(callback)) : nullptr;
}

// The pad kinds. With no handle (where only the names matter) a fixed list:
// "auto" enabled, the others disabled with no reason; nothing is logged.
inline const std::vector<gamepad_type_t> &gamepad_types(input_raw_t *input) {
  static const std::vector<gamepad_type_t> names{
    {"auto", true, {}}, {"xone", false, {}}, {"ds5", false, {}}, {"switch", false, {}}};
  return input ? input->gamepad_types() : names;
}

// The input features the RTSP server advertises in its DESCRIBE answer: 0x1
// always (touch and pen), 0x2 when the `gamepad` setting is exactly "ds5" or
// "auto" (a pad touchpad can be used), 0x10000000 when `controller` is on
// and the platform can make generic devices (generic-device frames are taken).
std::uint32_t input_feature_flags();

// The platform base's cursor wake, for capture back-ends that show no cursor
// until the desktop has seen input: synthesized key taps and mouse nudges
// through the input core, when that back-end is in use. It only pushes tasks,
// so a task-pool task may call it. The input core decides when.
void wake_cursor();

} // namespace platf
