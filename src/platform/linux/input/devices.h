// The host's virtual mouse, keyboard, touch screen and pen tablet, each a
// uinput device (or two, for the mouse) of the identity below. They turn
// device-level calls into evdev frames; the host's input operations
// (platform_input.h) sit on top of them. Each device object is used from one
// thread at a time, except the keyboard, which also re-sends held keys from
// its own repeat thread and locks for it.
#pragma once

#include "src/platform/linux/input/event_stream.h"
#include "src/platform/linux/input/uinput.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platf::uinput {

// Every device of ours carries these ids on the USB bus.
inline constexpr std::uint16_t device_vendor = 0xBEEF;
inline constexpr std::uint16_t device_product = 0xDEAD;
inline constexpr std::uint16_t device_version = 0x111;

inline constexpr const char *mouse_name = "Mouse passthrough";
// Relative and absolute motion live on two devices: a device with both
// kinds of axes is not taken as a plain mouse by the desktop's input stack.
inline constexpr const char *mouse_absolute_name = "Mouse passthrough (absolute)";
inline constexpr const char *keyboard_name = "Keyboard passthrough";
inline constexpr const char *touch_screen_name = "Touch passthrough";
inline constexpr const char *pen_tablet_name = "Pen passthrough";

template <class T>
using made_t = util::expected_t<std::unique_ptr<T>>;

class mouse_t {
public:
  static made_t<mouse_t> create(backend_t &backend);

  void move(int dx, int dy);
  // (x, y) on a screen of the given size, scaled onto the absolute axes;
  // nothing for an empty screen.
  void move_abs(int x, int y, int screen_width, int screen_height);
  // An EV_KEY button code (BTN_LEFT ... BTN_EXTRA).
  void button(std::uint16_t code, bool pressed);
  // High-resolution distances, 120 per notch; whole notches also go out on
  // the classic wheel axes once the distance adds up to them.
  void vertical_scroll(int distance);
  void horizontal_scroll(int distance);

  mouse_t(event_stream_t relative, event_stream_t absolute)
      : relative_(std::move(relative)), absolute_(std::move(absolute)) {}

private:
  void scroll(std::uint16_t hi_res_code, std::uint16_t notch_code, int distance, int &rest);

  event_stream_t relative_;
  event_stream_t absolute_;
  int vertical_rest_ = 0;
  int horizontal_rest_ = 0;
};

// The Linux key code of a Windows virtual-key code, 0 when none.
std::uint16_t linux_key(std::uint16_t virtual_key);
// Every Linux key code the table above yields, ascending.
std::vector<std::uint16_t> keyboard_keys();

class keyboard_t {
public:
  // With a period above zero a repeat thread re-sends every held key
  // (value 2) at that period until it is released.
  static made_t<keyboard_t> create(backend_t &backend, std::chrono::milliseconds repeat_period);
  ~keyboard_t();
  keyboard_t(const keyboard_t &) = delete;
  keyboard_t &operator=(const keyboard_t &) = delete;

  // Windows virtual-key codes; one without a Linux key sends nothing.
  void press(std::uint16_t virtual_key);
  void release(std::uint16_t virtual_key);

  keyboard_t(event_stream_t stream, std::chrono::milliseconds repeat_period);

private:
  void repeat_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  event_stream_t stream_;
  std::vector<std::uint16_t> held_;  // Linux codes in press order
  bool stop_ = false;
  std::chrono::milliseconds period_;
  std::thread repeater_;
};

class touch_screen_t {
public:
  static constexpr int slot_count = 16;
  static made_t<touch_screen_t> create(backend_t &backend);

  // Puts finger `pointer_id` at (x, y), each 0..1 over the screen, with a
  // pressure of 0..1 and an orientation of -90..90 degrees. A new finger
  // takes the lowest free slot; with every slot taken it is left out.
  void place_finger(std::uint32_t pointer_id, float x, float y, float pressure, int orientation);
  void release_finger(std::uint32_t pointer_id);

  explicit touch_screen_t(event_stream_t stream) : stream_(std::move(stream)) {}

private:
  std::optional<int> slot_of(std::uint32_t pointer_id) const;
  // The single-touch axes follow the finger in the lowest slot.
  void emulate_pointer();

  struct finger_t {
    std::uint32_t pointer_id = 0;
    std::int32_t x = 0, y = 0, pressure = 0;
  };
  event_stream_t stream_;
  std::array<std::optional<finger_t>, slot_count> fingers_;
  std::int32_t next_tracking_id_ = 0;
};

enum class pen_tool_e {
  pen,
  eraser,
  same_as_before,  // keeps the tool last placed (the pen at first)
};

class pen_tablet_t {
public:
  static made_t<pen_tablet_t> create(backend_t &backend);

  struct state_t {
    pen_tool_e tool = pen_tool_e::same_as_before;
    std::array<bool, 3> buttons {};  // primary, secondary, tertiary
    float x = 0.0f, y = 0.0f;  // 0..1 over the screen
    bool contact = false;
    float pressure = 0.0f;  // 0..1, read in contact
    float distance = 0.0f;  // 0..1, read while hovering
    float tilt_x = 0.0f, tilt_y = 0.0f;  // degrees, -90..90
  };
  // One frame with the tool in proximity; a change of tool first takes the
  // old one out of proximity in a frame of its own.
  void update(const state_t &state);

  explicit pen_tablet_t(event_stream_t stream) : stream_(std::move(stream)) {}

private:
  event_stream_t stream_;
  std::optional<std::uint16_t> tool_;  // BTN_TOOL_* in proximity
};

} // namespace platf::uinput
