// The Xbox One and Switch Pro pads: the buttons and axes the kernel's own
// drivers give those pads, so that games map them by their ids as usual.
// The Xbox pad names its face buttons by their labels (X is BTN_X, which
// the kernel also calls BTN_NORTH); the Switch pad by their places.
#include "src/platform/linux/input/device_desc.h"
#include "src/platform/linux/input/gamepads.h"

#include <utility>

namespace platf::uinput {
namespace {

using button_map_t = std::vector<std::pair<std::uint32_t, std::uint16_t>>;

constexpr std::int32_t stick_min = -32768;
constexpr std::int32_t stick_max = 32767;

const button_map_t &buttons_of(pad_kind_e kind) {
  using namespace pad_button;
  static const button_map_t xbox {
    {a, BTN_A}, {b, BTN_B}, {x, BTN_X}, {y, BTN_Y}, {left_shoulder, BTN_TL}, {right_shoulder, BTN_TR},
    {back, BTN_SELECT}, {start, BTN_START}, {home, BTN_MODE}, {left_stick, BTN_THUMBL}, {right_stick, BTN_THUMBR},
  };
  static const button_map_t nintendo {
    {a, BTN_SOUTH}, {b, BTN_EAST}, {x, BTN_WEST}, {y, BTN_NORTH}, {left_shoulder, BTN_TL},
    {right_shoulder, BTN_TR}, {back, BTN_SELECT}, {start, BTN_START}, {home, BTN_MODE}, {misc, BTN_Z},
    {left_stick, BTN_THUMBL}, {right_stick, BTN_THUMBR},
  };
  return kind == pad_kind_e::xbox_one ? xbox : nintendo;
}

// The evdev Y axes grow downwards, the client's upwards.
std::int32_t flipped(std::int16_t value) {
  return value == stick_min ? stick_max : -value;
}

// -1, 0 or 1 from the two opposite d-pad buttons; both pressed cancel out.
std::int32_t hat(std::uint32_t buttons, std::uint32_t minus, std::uint32_t plus) {
  return ((buttons & plus) ? 1 : 0) - ((buttons & minus) ? 1 : 0);
}

} // namespace

device_desc_t pad_desc(pad_kind_e kind) {
  device_desc_t desc;
  const bool xbox = kind == pad_kind_e::xbox_one;
  desc.name = xbox ? xbox_one_pad_name : switch_pro_pad_name;
  desc.bustype = BUS_USB;
  desc.vendor = xbox ? 0x045E : 0x057E;
  desc.product = xbox ? 0x02EA : 0x2009;
  desc.version = xbox ? 0x0408 : 0x8111;
  for (const auto &[bit, code] : buttons_of(kind)) {
    desc.keys.push_back(code);
  }
  // The kernel's drivers filter the sticks of these pads this way.
  const std::int32_t fuzz = xbox ? 16 : 250;
  const std::int32_t flat = xbox ? 128 : 500;
  desc.absolute = {
    {ABS_X, stick_min, stick_max, 0, fuzz, flat},   {ABS_Y, stick_min, stick_max, 0, fuzz, flat},
    {ABS_RX, stick_min, stick_max, 0, fuzz, flat},  {ABS_RY, stick_min, stick_max, 0, fuzz, flat},
    {ABS_HAT0X, -1, 1, 0},                          {ABS_HAT0Y, -1, 1, 0},
  };
  if (xbox) {
    desc.absolute.push_back({ABS_Z, 0, 255, 0});
    desc.absolute.push_back({ABS_RZ, 0, 255, 0});
  } else {
    desc.keys.push_back(BTN_TL2);  // ZL and ZR have no travel
    desc.keys.push_back(BTN_TR2);
  }
  desc.force_feedback = {FF_RUMBLE};
  return desc;
}

made_t<uinput_pad_t> uinput_pad_t::create(backend_t &backend, pad_kind_e kind, std::function<void(int, int)> rumble) {
  rumble_handler_t on_rumble;
  if (rumble) {
    on_rumble = [rumble = std::move(rumble)](std::uint16_t strong, std::uint16_t weak) { rumble(strong, weak); };
  }
  auto device = backend.create(pad_desc(kind), std::move(on_rumble));
  if (!device) {
    return made_t<uinput_pad_t>::failure(device.error());
  }
  return made_t<uinput_pad_t>(std::make_unique<uinput_pad_t>(kind, event_stream_t(std::move(*device))));
}

void uinput_pad_t::update(const gamepad_state_t &state) {
  using namespace pad_button;
  const auto buttons = state.button_flags;
  for (const auto &[bit, code] : buttons_of(kind_)) {
    stream_.key(code, (buttons & bit) ? 1 : 0);
  }
  stream_.abs(ABS_HAT0X, hat(buttons, dpad_left, dpad_right));
  stream_.abs(ABS_HAT0Y, hat(buttons, dpad_up, dpad_down));
  stream_.abs(ABS_X, state.ls_x);
  stream_.abs(ABS_Y, flipped(state.ls_y));
  stream_.abs(ABS_RX, state.rs_x);
  stream_.abs(ABS_RY, flipped(state.rs_y));
  if (kind_ == pad_kind_e::xbox_one) {
    stream_.abs(ABS_Z, state.lt);
    stream_.abs(ABS_RZ, state.rt);
  } else {
    stream_.key(BTN_TL2, state.lt >= trigger_pressed_from ? 1 : 0);
    stream_.key(BTN_TR2, state.rt >= trigger_pressed_from ? 1 : 0);
  }
  stream_.sync();
}

} // namespace platf::uinput
