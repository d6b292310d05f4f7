/*
 * Presents a pen as a uinput tablet and writes each state it is given as one complete frame of
 * tool, buttons, position, pressure, distance and tilt. The only memory between updates is the
 * tool last in use, which decides whether the old tool must first be taken away.
 */
#include "src/platform/linux/input/device_desc.h"

namespace platf::uinput {
namespace {

// The touch screen's size and resolution, so pen and touch line up.
constexpr std::int32_t x_maximum = 19200;
constexpr std::int32_t y_maximum = 10800;
// Units per millimetre, which makes the surface 480 by 270 mm.
constexpr std::int32_t resolution = 40;
constexpr std::int32_t pressure_maximum = 4095;
constexpr std::int32_t distance_maximum = 1023;
constexpr std::int32_t tilt_resolution = 57;  // units per radian: whole degrees

constexpr std::array<std::uint16_t, 3> button_codes {BTN_STYLUS, BTN_STYLUS2, BTN_STYLUS3};

// A NaN is unequal to itself and becomes 0, since rounding it has no defined result. Others are
// bounded first: 33.6 gives 34, 120 gives 90.
std::int32_t degrees(float tilt) {
  return tilt == tilt ? static_cast<std::int32_t>(std::lround(std::clamp(tilt, -90.0f, 90.0f))) : 0;
}

} // namespace

made_t<pen_tablet_t> pen_tablet_t::create(backend_t &backend) {
  auto desc = our_device(pen_tablet_name);
  desc.properties = {INPUT_PROP_DIRECT};
  desc.keys = {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2, BTN_STYLUS3};
  desc.absolute = {
    {ABS_X, 0, x_maximum, resolution},
    {ABS_Y, 0, y_maximum, resolution},
    {ABS_PRESSURE, 0, pressure_maximum, 0},
    {ABS_DISTANCE, 0, distance_maximum, 0},
    {ABS_TILT_X, -90, 90, tilt_resolution},
    {ABS_TILT_Y, -90, 90, tilt_resolution},
  };
  return make_device<pen_tablet_t>(backend, desc);
}

void pen_tablet_t::update(const state_t &state) {
  // A state that names neither pen nor eraser keeps the tool in use, or starts with the pen.
  std::uint16_t tool = tool_.value_or(BTN_TOOL_PEN);
  if (state.tool == pen_tool_e::pen) {
    tool = BTN_TOOL_PEN;
  } else if (state.tool == pen_tool_e::eraser) {
    tool = BTN_TOOL_RUBBER;
  }
  // The old tool lifts and leaves in a frame of its own, so readers never see pen and eraser
  // present together.
  if (tool_ && *tool_ != tool) {
    stream_.abs(ABS_PRESSURE, 0);
    stream_.key(BTN_TOUCH, 0);
    stream_.key(*tool_, 0);
    stream_.sync();
  }
  tool_ = tool;

  stream_.key(tool, 1);
  for (std::size_t i = 0; i < button_codes.size(); ++i) {
    stream_.key(button_codes[i], state.buttons[i] ? 1 : 0);
  }
  stream_.abs(ABS_X, scale_unit(state.x, x_maximum));
  stream_.abs(ABS_Y, scale_unit(state.y, y_maximum));
  // Pressure and distance exclude each other: contact forces the distance to 0, hovering forces
  // the pressure to 0.
  stream_.abs(ABS_PRESSURE, state.contact ? scale_unit(state.pressure, pressure_maximum) : 0);
  stream_.abs(ABS_DISTANCE, state.contact ? 0 : scale_unit(state.distance, distance_maximum));
  stream_.abs(ABS_TILT_X, degrees(state.tilt_x));
  stream_.abs(ABS_TILT_Y, degrees(state.tilt_y));
  stream_.key(BTN_TOUCH, state.contact ? 1 : 0);
  stream_.sync();
}

} // namespace platf::uinput
