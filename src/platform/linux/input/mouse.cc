/*
 * Drives a mouse made of two uinput devices: relative motion, buttons and scrolling go to one,
 * absolute positions to the other. Each operation ends with a sync on the device it wrote to.
 * Scrolling also keeps a remainder per axis between calls, so that small distances add up to whole
 * notches.
 */
#include "src/platform/linux/input/device_desc.h"

#include <cstdint>

namespace platf::uinput {
namespace {

constexpr std::int32_t abs_maximum = 65535;
constexpr int notch = 120;

const std::vector<std::uint16_t> buttons {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA};

} // namespace

made_t<mouse_t> mouse_t::create(backend_t &backend) {
  auto relative = our_device(mouse_name);
  relative.keys = buttons;
  relative.relative = {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES};
  // The buttons make the absolute device a pointer, not a touch screen; its
  // button events still go out on the relative one.
  auto absolute = our_device(mouse_absolute_name);
  absolute.keys = buttons;
  absolute.absolute = {{ABS_X, 0, abs_maximum, 0}, {ABS_Y, 0, abs_maximum, 0}};

  auto rel_device = backend.create(relative, {});
  if (!rel_device) {
    return made_t<mouse_t>::failure(rel_device.error());
  }
  // If this one fails, the relative device is let go with its local variable, so no half-made
  // mouse remains.
  auto abs_device = backend.create(absolute, {});
  if (!abs_device) {
    return made_t<mouse_t>::failure(abs_device.error());
  }
  return made_t<mouse_t>(std::make_unique<mouse_t>(event_stream_t(std::move(*rel_device)),
                                                   event_stream_t(std::move(*abs_device))));
}

void mouse_t::move(int dx, int dy) {
  relative_.rel(REL_X, dx);
  relative_.rel(REL_Y, dy);
  relative_.sync();
}

void mouse_t::move_abs(int x, int y, int screen_width, int screen_height) {
  if (screen_width <= 0 || screen_height <= 0) {
    return;
  }
  // Clamping includes the size itself, so 1920 of 1920 reaches 65535, and 960 gives 32767. The
  // product is taken in 64 bits, as it can overflow an int on very wide screens.
  const auto scale = [](int v, int size) {
    const std::int64_t clamped = std::clamp(v, 0, size);
    return static_cast<std::int32_t>(clamped * abs_maximum / size);
  };
  absolute_.abs(ABS_X, scale(x, screen_width));
  absolute_.abs(ABS_Y, scale(y, screen_height));
  absolute_.sync();
}

void mouse_t::button(std::uint16_t code, bool pressed) {
  relative_.key(code, pressed ? 1 : 0);
  relative_.sync();
}

void mouse_t::vertical_scroll(int distance) {
  scroll(REL_WHEEL_HI_RES, REL_WHEEL, distance, vertical_rest_);
}

void mouse_t::horizontal_scroll(int distance) {
  scroll(REL_HWHEEL_HI_RES, REL_HWHEEL, distance, horizontal_rest_);
}

void mouse_t::scroll(std::uint16_t hi_res_code, std::uint16_t notch_code, int distance, int &rest) {
  // Without this return, a zero distance would count as a reversal and wipe a negative remainder.
  if (distance == 0) {
    return;
  }
  relative_.rel(hi_res_code, distance);
  // A reversal of direction drops the partial notch the other way, as a
  // real wheel does.
  if ((rest < 0) != (distance < 0)) {
    rest = 0;
  }
  // Two steps of 80 give no notch with 80 left, then 160: one notch with 40 left. Division
  // truncates towards zero, so the remainder keeps the sign of the scroll.
  const std::int64_t total = static_cast<std::int64_t>(rest) + distance;
  const std::int64_t notches = total / notch;
  rest = static_cast<int>(total - notches * notch);
  relative_.rel(notch_code, static_cast<std::int32_t>(notches));
  relative_.sync();
}

} // namespace platf::uinput
