/*
 * Turns a session's input calls into events on virtual Linux devices. make_input builds one object
 * that owns the mouse, the keyboard and the pad slots for its whole life, and it hands out a
 * separate object with a touch screen and a pen tablet each time a client context is asked for. A
 * device that could not be made is held as a null pointer, and the calls meant for it return
 * without doing anything. Typed text is decoded to code points and played as taps on the same
 * virtual keyboard that plain key events use.
 */
#include "src/platform/linux/input/platform_input.h"

#include "src/core/logging.h"
#include "src/platform/linux/input/devices.h"
#include "src/platform/linux/input/generic_devices.h"
#include "src/platform/linux/input/platform_gamepads.h"

#include <linux/input.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <set>

namespace platf::uinput {
namespace {

using namespace std::chrono_literals;

// Windows virtual-key codes used for typing text.
constexpr std::uint16_t vk_enter = 0x0D;
constexpr std::uint16_t vk_tab = 0x09;
constexpr std::uint16_t vk_space = 0x20;
constexpr std::uint16_t vk_left_control = 0xA2;
constexpr std::uint16_t vk_left_shift = 0xA0;
constexpr std::uint16_t vk_u = 0x55;

// Distinct unknown button numbers worth a warning; a client sending every
// number there is cannot flood the log.
constexpr std::size_t unknown_buttons_logged = 16;

void relative_sleep(std::chrono::microseconds duration) {
  const auto us = duration.count();
  timespec left {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  // An interrupted clock_nanosleep writes the unslept time back into `left`, so the loop goes on
  // with the remainder. It returns the error number itself and does not set errno, hence the
  // direct comparison.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

// Says once per device kind that it could not be made; later failures of
// the same kind (the next session's touch screen, say) go to the debug log.
class creation_log_t {
public:
  // The prefix text is the key that tells kinds apart: insert() reports whether it is new, and the
  // error text plays no part in that.
  void failed(const std::string &prefix, const std::string &error) {
    std::lock_guard lock(mutex_);
    if (said_.insert(prefix).second) {
      BOOST_LOG(logging::warning) << prefix << error;
    } else {
      BOOST_LOG(logging::debug) << prefix << error;
    }
  }

private:
  std::mutex mutex_;
  std::set<std::string> said_;
};

// Null stands for a device that could not be made; whoever keeps the pointer has to test it before
// each use.
template <class T>
std::unique_ptr<T> made_or_logged(creation_log_t &log, made_t<T> made, const char *prefix) {
  if (!made) {
    log.failed(prefix, made.error());
    return nullptr;
  }
  return std::move(*made);
}

// The touch orientation of a client rotation: -90..90 for every angle, 0
// when the client gives none.
int orientation(std::uint16_t rotation) {
  if (rotation == rotation_unknown) {
    return 0;
  }
  const int r = rotation % 360;
  if (r <= 90) {
    return r;
  }
  // The second and third quarters are mirrored and the last one is shifted, so the result has no
  // jumps: 135 gives 45, 180 gives 0, 225 gives -45 and 300 gives -60.
  return r < 270 ? 180 - r : r - 360;
}

struct tilt_t {
  float x = 0.0f, y = 0.0f;
};

// The pen's tilt from vertical and its rotation as tilts along the screen's
// axes, in degrees.
tilt_t tilt_axes(std::uint16_t rotation, std::uint8_t tilt) {
  // Without both angles no direction can be worked out, so the pen counts as upright.
  if (rotation == rotation_unknown || tilt == tilt_unknown) {
    return {};
  }
  constexpr double to_radians = std::numbers::pi / 180.0;
  const float rho = static_cast<float>((rotation % 360) * to_radians);
  const float tau = static_cast<float>(std::min<int>(tilt, 90) * to_radians);
  const float s = std::sin(tau);
  const float c = std::cos(tau);
  const auto to_degrees = [](float radians) {
    return static_cast<float>((radians * 180.0f) / std::numbers::pi);
  };
  // The pen is taken as a unit vector with height c and a ground part of length s, turned by rho;
  // each result is the angle of that vector seen along one axis. Rotation 0 with tilt 30 gives x 0
  // and y 30, while rotation 90 with tilt 30 gives x -30 and y about 0.
  return {to_degrees(std::atan2(std::sin(-rho) * s, c)), to_degrees(std::atan2(std::cos(rho) * s, c))};
}

// NaN fails the comparison and so becomes 0, as negative values do; 1.7 becomes 1.
float unit(float value) {
  return value >= 0.0f ? std::min(value, 1.0f) : 0.0f;
}

// One client's touch screen and pen tablet, either of which may be null. The touch port arguments
// go unused: coordinates are handed to the devices as they came.
class client_input_t final : public client_input_raw_t {
public:
  client_input_t(std::unique_ptr<touch_screen_t> touch, std::unique_ptr<pen_tablet_t> pen)
      : touch_(std::move(touch)), pen_(std::move(pen)) {}

  void touch_update(const touch_port_t &, const touch_input_t &touch) override {
    if (!touch_) {
      return;
    }
    switch (touch.event_type) {
      case 0:  // hover
      case 1:  // down
      case 3:  // move
        touch_->place_finger(touch.pointer_id, touch.x, touch.y, touch.pressure_or_distance,
                             orientation(touch.rotation));
        break;
      // These three all end just the one contact that pointer_id names; event types not listed
      // here are ignored.
      case 2:  // up
      case 4:  // cancel
      case 6:  // hover leave
        touch_->release_finger(touch.pointer_id);
        break;
      default:
        break;
    }
  }

  void pen_update(const touch_port_t &, const pen_input_t &pen) override {
    if (!pen_) {
      return;
    }
    pen_tablet_t::state_t state;
    // Any tool type other than 1 or 2 leaves the choice of tool to what the tablet had before.
    state.tool = pen.tool_type == 1 ? pen_tool_e::pen : pen.tool_type == 2 ? pen_tool_e::eraser : pen_tool_e::same_as_before;
    // Bit i of the mask is button i, so a mask of 2 sets buttons[1] alone.
    for (std::size_t i = 0; i < state.buttons.size(); ++i) {
      state.buttons[i] = (pen.pen_buttons >> i) & 1;
    }
    state.x = pen.x;
    state.y = pen.y;
    // Down (1) and move (3) mean the pen touches; every other event type counts as not touching.
    // The client sends one value for both cases, so it goes into pressure or into distance, and
    // the other field keeps its default.
    state.contact = pen.event_type == 1 || pen.event_type == 3;
    (state.contact ? state.pressure : state.distance) = unit(pen.pressure_or_distance);
    const auto tilt = tilt_axes(pen.rotation, pen.tilt);
    state.tilt_x = tilt.x;
    state.tilt_y = tilt.y;
    pen_->update(state);
  }

private:
  // Destroyed pen first, then the touch screen.
  std::unique_ptr<touch_screen_t> touch_;
  std::unique_ptr<pen_tablet_t> pen_;
};

class uinput_input_t final : public input_raw_t {
public:
  // Members are initialised in the order they are declared, not in the order of this list.
  // backend_ and creation_log_ therefore have to stay declared above the mouse, the keyboard and
  // the pads, which use them while being made. The pads' callback captures `this`, and it stays
  // valid because gamepads_ is destroyed before creation_log_.
  explicit uinput_input_t(options_t options)
      : backend_(options.backend ? std::move(options.backend) : make_kernel_backend()),
        sleep_(options.sleep ? std::move(options.sleep) : relative_sleep),
        clock_(std::move(options.clock)),
        mouse_(made_or_logged(creation_log_, mouse_t::create(*backend_), "Unable to create virtual mouse: ")),
        keyboard_(made_or_logged(creation_log_, keyboard_t::create(*backend_, options.key_repeat_period),
                                 "Unable to create virtual keyboard: ")),
        gamepads_(backend_, options.uhid_backend ? std::move(options.uhid_backend) : uhid::make_kernel_backend(),
                  [this](const std::string &prefix, const std::string &error) { creation_log_.failed(prefix, error); }) {}

  void move_mouse(int dx, int dy) override {
    if (mouse_) mouse_->move(dx, dy);
  }

  void abs_mouse(const touch_port_t &touch_port, float x, float y) override {
    if (mouse_) mouse_->move_abs(to_int(x), to_int(y), touch_port.width, touch_port.height);
  }

  void button_mouse(int button, bool release) override {
    if (!mouse_) {
      return;
    }
    // Button numbers start at 1, so button 4 reads codes[3], BTN_SIDE.
    static constexpr std::array<std::uint16_t, 5> codes {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT, BTN_SIDE, BTN_EXTRA};
    if (button < 1 || button > 5) {
      // The size test comes first: once the set is full no further number is stored, which bounds
      // its memory as well as the log.
      if (unknown_buttons_.size() < unknown_buttons_logged && unknown_buttons_.insert(button).second) {
        BOOST_LOG(logging::warning) << "Unknown mouse button: " << button;
      }
      return;
    }
    mouse_->button(codes[static_cast<std::size_t>(button - 1)], !release);
  }

  void scroll(int distance) override {
    if (mouse_) mouse_->vertical_scroll(distance);
  }

  void hscroll(int distance) override {
    if (mouse_) mouse_->horizontal_scroll(distance);
  }

  void keyboard_update(std::uint16_t code, bool release, std::uint8_t) override {
    if (!keyboard_) {
      return;
    }
    release ? keyboard_->release(code) : keyboard_->press(code);
  }

  void unicode(const char *utf8, int size) override {
    // The size is checked while still signed; cast to size_t, -1 would become an enormous length.
    if (!keyboard_ || size <= 0) {
      return;
    }
    for (const char32_t cp : decode_utf8(utf8, static_cast<std::size_t>(size))) {
      type(cp);
    }
  }

  const std::vector<gamepad_type_t> &gamepad_types() override { return gamepads_.types(); }

  int alloc_gamepad(const gamepad_id_t &id, const gamepad_arrival_t &arrival, feedback_queue_t feedback) override {
    return gamepads_.alloc(id, arrival, std::move(feedback));
  }
  void free_gamepad(int global_index) override { gamepads_.free(global_index); }
  void gamepad_update(int global_index, const gamepad_state_t &state) override {
    gamepads_.update(global_index, state);
  }
  void gamepad_touch(const gamepad_touch_t &touch) override { gamepads_.touch(touch); }
  void gamepad_motion(const gamepad_motion_t &motion) override { gamepads_.motion(motion); }
  void gamepad_battery(const gamepad_battery_t &battery) override { gamepads_.battery(battery); }

  std::unique_ptr<client_input_raw_t> allocate_client_input_context() override {
    // Each device may fail on its own, and the caller gets a context even when both did.
    auto touch =
      made_or_logged(creation_log_, touch_screen_t::create(*backend_), "Unable to create virtual touch screen: ");
    auto pen = made_or_logged(creation_log_, pen_tablet_t::create(*backend_), "Unable to create virtual pen tablet: ");
    return std::make_unique<client_input_t>(std::move(touch), std::move(pen));
  }

  // Learnt once, by making a small generic device and dropping it.
  bool can_make_generic_devices() override {
    // A failed probe is remembered just like a successful one, so later calls do not try again.
    // Threads that arrive during the first probe wait for its result.
    std::call_once(generic_probed_, [this] {
      const auto error = generic::probe(*backend_);
      generic_available_ = error.empty();
      if (!generic_available_) {
        creation_log_.failed("Unable to create generic input devices: ", error);
      }
    });
    return generic_available_;
  }

  std::unique_ptr<generic::devices> make_generic_devices(generic::frame_callback_t callback) override {
    if (!can_make_generic_devices()) {
      return nullptr;
    }
    return generic::make_devices(backend_, std::move(callback), clock_);
  }

private:
  // Truncated towards zero, saturating; NaN reads as 0.
  static int to_int(float v) {
    if (!(v == v)) {
      return 0;
    }
    // The bound is 2^31, one past the largest int, because the largest int itself has no exact
    // float. Casting a float outside the range of int is undefined, so both ends are caught before
    // the cast.
    if (v >= 2147483648.0f) {
      return std::numeric_limits<int>::max();
    }
    return v <= -2147483648.0f ? std::numeric_limits<int>::min() : static_cast<int>(v);
  }

  // Needs a keyboard; unicode() has checked for one before type() gets here.
  void tap(std::uint16_t vk) {
    keyboard_->press(vk);
    keyboard_->release(vk);
  }

  // Keys with a key of their own are tapped; every other character goes in
  // as control+shift+U, its hex digits and a space, which the desktop's
  // input method turns into that character.
  void type(char32_t cp) {
    switch (cp) {
      // Dropped so that a "\r\n" line end gives one Enter, from the '\n', and not two.
      case U'\r':
        return;
      case U'\n':
        return tap(vk_enter);
      case U'\t':
        return tap(vk_tab);
      case U' ':
        return tap(vk_space);
      default:
        break;
    }
    keyboard_->press(vk_left_control);
    keyboard_->press(vk_left_shift);
    sleep_(2ms);
    tap(vk_u);
    // Both modifiers are let go before the digits, which would otherwise arrive as control+shift
    // combinations.
    keyboard_->release(vk_left_shift);
    keyboard_->release(vk_left_control);
    sleep_(2ms);
    static constexpr char digits[] = "0123456789ABCDEF";
    char hex[8];
    int n = 0;
    // The digits come out lowest first, so the loop below sends them from the back: U+00E9 is
    // stored as '9', 'E' and typed as E, 9. The n == 0 test gives U+0000 one digit, and a 32-bit
    // value needs at most the 8 places of `hex`.
    for (auto v = static_cast<std::uint32_t>(cp); v != 0 || n == 0; v >>= 4) {
      hex[n++] = digits[v & 0xF];
    }
    while (n > 0) {
      tap(static_cast<std::uint16_t>(hex[--n]));  // '0'..'9', 'A'..'F' are their own key codes
    }
    tap(vk_space);
    sleep_(1ms);
  }

  std::shared_ptr<backend_t> backend_;
  std::function<void(std::chrono::microseconds)> sleep_;
  generic::now_fn_t clock_;
  std::once_flag generic_probed_;
  bool generic_available_ = false;
  std::set<int> unknown_buttons_;
  creation_log_t creation_log_;
  // Destroyed in reverse: the pad slots, the keyboard, the mouse.
  std::unique_ptr<mouse_t> mouse_;
  std::unique_ptr<keyboard_t> keyboard_;
  gamepad_slots_t gamepads_;
};

} // namespace

std::unique_ptr<input_raw_t> make_input(options_t options) {
  return std::make_unique<uinput_input_t>(std::move(options));
}

} // namespace platf::uinput
