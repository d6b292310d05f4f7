// The diagnostic dump of each handled packet: one record of "label [value]"
// lines between a begin and an end line. Key codes and typed text are left
// out: they may be a password.
#include "src/core/logging.h"
#include "src/input/context.h"

#include <fmt/format.h>

#include <string>

namespace input {

namespace {

// Builds a multi-line text record of one input packet for the log. dump_packet picks a formatter
// by the packet's type; the formatter decodes the raw bytes with that packet's read function,
// chains its fields on a temporary dump_t, and done() closes the record. The two scroll kinds have
// one field each and are formatted in place. The formatters get a bare pointer without a size, so
// the packet must already be known to be long enough for its kind.
class dump_t {
public:
  explicit dump_t(std::string_view kind) : kind_(kind) { text_ = fmt::format("--begin {} packet--", kind); }

  // Upper-case hex, two digits per byte of the field.
  dump_t &hex(std::string_view label, std::uint32_t value, int bytes) {
    // The label brings its own opening bracket; only the closing one is added here. The nested
    // braces take bytes * 2 as a minimum width with zero padding, so a one-byte value of 2 under
    // "flags [" gives "flags [02]". A value wider than the field is printed in full, not cut.
    text_ += fmt::format("\n{}{:0{}X}]", label, value, bytes * 2);
    return *this;
  }
  template <class T>
  dump_t &dec(std::string_view label, T value) {
    // Values are printed as decoded, with no clamping, so a coordinate that is not a number shows
    // up as nan.
    text_ += fmt::format("\n{}{}]", label, value);
    return *this;
  }
  // Call it once, as the last link of the chain: it moves the text out of the builder. The string
  // is returned by value, so it outlives the temporary dump_t.
  std::string done() {
    text_ += fmt::format("\n--end {} packet--", kind_);
    return std::move(text_);
  }

private:
  // A view, not a copy: the kind must outlive the builder, as the string literals passed here do.
  std::string_view kind_;
  std::string text_;
};

std::string keyboard(const std::uint8_t *p) {
  // The action is taken straight from the four bytes at offset 4, while the modifiers and flags
  // come from the decoded packet.
  const auto k = packet::NV_KEY_PACKET::read(p);
  return dump_t("keyboard").hex("keyAction [", packet::le32(p + 4), 4).hex("modifiers [", k.modifiers, 1)
    .hex("flags [", k.flags, 1).done();
}

std::string absolute(const std::uint8_t *p) {
  const auto m = packet::NV_ABS_MOUSE_PACKET::read(p);
  return dump_t("absolute mouse move").dec("x      [", m.x).dec("y      [", m.y).dec("width  [", m.width)
    .dec("height [", m.height).done();
}

std::string relative(const std::uint8_t *p) {
  const auto m = packet::NV_REL_MOUSE_PACKET::read(p);
  return dump_t("relative mouse move").dec("deltaX [", m.deltaX).dec("deltaY [", m.deltaY).done();
}

std::string button(const std::uint8_t *p) {
  return dump_t("mouse button").hex("action [", packet::le32(p + 4), 4).hex("button [", p[8], 1).done();
}

std::string controller(const std::uint8_t *p) {
  const auto c = packet::NV_MULTI_CONTROLLER_PACKET::read(p);
  // The number is printed in decimal and is not range-checked here, so -1 or 16 appears just as
  // the client sent it. The buttons come from buttons(), the same combined value the gamepad
  // handler uses.
  return dump_t("controller").dec("controllerNumber [", c.controllerNumber)
    .hex("activeGamepadMask [", c.activeGamepadMask, 2).hex("buttonFlags [", c.buttons(), 4)
    .hex("leftTrigger [", c.leftTrigger, 1).hex("rightTrigger [", c.rightTrigger, 1)
    .dec("leftStickX [", c.leftStickX).dec("leftStickY [", c.leftStickY).dec("rightStickX [", c.rightStickX)
    .dec("rightStickY [", c.rightStickY).done();
}

std::string unicode(const std::uint8_t *p) {
  // The length only; the text itself may be a password.
  return dump_t("unicode").dec("length [", packet::NV_UTF8_TEXT_PACKET::read(p).length).done();
}

std::string touch(const std::uint8_t *p) {
  const auto t = packet::NV_TOUCH_PACKET::read(p);
  return dump_t("touch").hex("eventType [", t.eventType, 1).hex("pointerId [", t.pointerId, 4).dec("x [", t.x)
    .dec("y [", t.y).dec("pressureOrDistance [", t.pressureOrDistance).dec("contactAreaMajor [", t.contactAreaMajor)
    .dec("contactAreaMinor [", t.contactAreaMinor).dec("rotation [", t.rotation).done();
}

std::string pen(const std::uint8_t *p) {
  const auto t = packet::NV_PEN_PACKET::read(p);
  return dump_t("pen").hex("eventType [", t.eventType, 1).hex("toolType [", t.toolType, 1)
    .hex("penButtons [", t.penButtons, 1).dec("x [", t.x).dec("y [", t.y)
    .dec("pressureOrDistance [", t.pressureOrDistance).dec("contactAreaMajor [", t.contactAreaMajor)
    .dec("contactAreaMinor [", t.contactAreaMinor).dec("rotation [", t.rotation).dec("tilt [", int(t.tilt)).done();
}

std::string arrival(const std::uint8_t *p) {
  const auto a = packet::NV_CONTROLLER_ARRIVAL_PACKET::read(p);
  return dump_t("controller arrival").dec("controllerNumber [", int(a.controllerNumber)).hex("type [", a.type, 1)
    .hex("capabilities [", a.capabilities, 2).hex("supportedButtonFlags [", a.supportedButtonFlags, 4).done();
}

std::string pad_touch(const std::uint8_t *p) {
  const auto t = packet::NV_CONTROLLER_TOUCH_PACKET::read(p);
  return dump_t("controller touch").dec("controllerNumber [", int(t.controllerNumber))
    .hex("eventType [", t.eventType, 1).hex("pointerId [", t.pointerId, 4).dec("x [", t.x).dec("y [", t.y)
    .dec("pressure [", t.pressure).done();
}

std::string pad_motion(const std::uint8_t *p) {
  const auto m = packet::NV_CONTROLLER_MOTION_PACKET::read(p);
  // The pad number is in hex here and in the battery record, but in decimal in the arrival and
  // touch records: pad 15 reads 0F here and 15 there.
  return dump_t("controller motion").hex("controllerNumber [", m.controllerNumber, 1)
    .hex("motionType [", m.motionType, 1).dec("x [", m.x).dec("y [", m.y).dec("z [", m.z).done();
}

std::string pad_battery(const std::uint8_t *p) {
  const auto b = packet::NV_CONTROLLER_BATTERY_PACKET::read(p);
  // The percentage is in hex as well: 50 is printed as 32, and 255 as FF.
  return dump_t("controller battery").hex("controllerNumber [", b.controllerNumber, 1)
    .hex("batteryState [", b.batteryState, 1).hex("batteryPercentage [", b.batteryPercentage, 1).done();
}

} // namespace

// The text is made only when the record's level is written.
void dump_packet(const std::vector<std::uint8_t> &data) {
  // Points into data, so it is valid only during this call.
  const std::uint8_t *p = data.data();
  switch (packet::type_of(data)) {
    case packet::key_down:
    case packet::key_up: BOOST_LOG(logging::debug) << keyboard(p); break;
    case packet::abs_mouse: BOOST_LOG(logging::debug) << absolute(p); break;
    case packet::rel_mouse: BOOST_LOG(logging::debug) << relative(p); break;
    case packet::button_down:
    case packet::button_up: BOOST_LOG(logging::debug) << button(p); break;
    case packet::vscroll:
      BOOST_LOG(logging::debug) << dump_t("mouse scroll").dec("scrollAmt1 [", packet::NV_VSCROLL_PACKET::read(p).scrollAmt1).done();
      break;
    case packet::hscroll:
      BOOST_LOG(logging::debug) << dump_t("mouse hscroll").dec("scrollAmount [", packet::NV_HSCROLL_PACKET::read(p).scrollAmount).done();
      break;
    // Pad states, motion and battery go to verbose, while arrivals and pad touches go to debug, so
    // a log at debug level shows a pad arriving but not its stick movements. The slot test in
    // gamepad_test.cc expects these dumps to stay below severity 2.
    case packet::multi_controller: BOOST_LOG(logging::verbose) << controller(p); break;
    case packet::utf8_text: BOOST_LOG(logging::debug) << unicode(p); break;
    case packet::touch: BOOST_LOG(logging::debug) << touch(p); break;
    case packet::pen: BOOST_LOG(logging::debug) << pen(p); break;
    case packet::controller_arrival: BOOST_LOG(logging::debug) << arrival(p); break;
    case packet::controller_touch: BOOST_LOG(logging::debug) << pad_touch(p); break;
    case packet::controller_motion: BOOST_LOG(logging::verbose) << pad_motion(p); break;
    case packet::controller_battery: BOOST_LOG(logging::verbose) << pad_battery(p); break;
    default: break;  // unknown kinds are dropped without a dump
  }
}

} // namespace input
