/*
 * Holds scripted input sessions with the exact events they must produce, and the descriptions the
 * virtual devices must show. A session is a list of steps; run_session() plays them in order on
 * one set of devices, collects what was written after each step and compares it device by device.
 * Steps build on the state left by earlier ones, such as held buttons, fingers that are down and
 * the last value of an axis, so they can't be reordered or run alone. The small helpers at the top
 * build events and input records, and the tables are built once, on first use.
 */
#include "src/platform/linux/input/testing/sessions.h"

#include "src/config/config.h"

#include <gtest/gtest.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>

#include <cmath>
#include <limits>
#include <ostream>

namespace platf::uinput {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// event_t. With it a failed comparison shows event names instead of raw bytes.
void PrintTo(const event_t &event, std::ostream *os) {
  // libevdev returns null for a type or code it has no name for; the number is printed then. The
  // temporary string behind c_str() lives until the whole output expression ends.
  const char *type = libevdev_event_type_get_name(event.type);
  const char *code = libevdev_event_code_get_name(event.type, event.code);
  *os << (type ? type : std::to_string(event.type).c_str()) << ' '
      << (code ? code : std::to_string(event.code).c_str()) << ' ' << event.value;
}

} // namespace platf::uinput

namespace platf::uinput::testing {
namespace {

// These names are the keys of the expected events and also the names in identities(). A device
// that calls itself anything else fails twice: its events are missing here and unexpected there.
const std::string mouse = "Mouse passthrough";
const std::string mouse_abs = "Mouse passthrough (absolute)";
const std::string keyboard = "Keyboard passthrough";
const std::string touch = "Touch passthrough";
const std::string pen = "Pen passthrough";

event_t key(std::uint16_t code, std::int32_t value) {
  return {EV_KEY, code, value};
}
event_t rel(std::uint16_t code, std::int32_t value) {
  return {EV_REL, code, value};
}
event_t abs(std::uint16_t code, std::int32_t value) {
  return {EV_ABS, code, value};
}
// Ends a frame. The expected lists spell it out, so they check where frames are cut as well as
// what they hold.
const event_t syn {EV_SYN, SYN_REPORT, 0};

// A press and a release of each key, every one its own frame.
std::vector<event_t> taps(std::initializer_list<std::uint16_t> codes) {
  std::vector<event_t> events;
  for (const auto code : codes) {
    events.insert(events.end(), {key(code, 1), syn, key(code, 0), syn});
  }
  return events;
}

// The keys that type one character through control+shift+U and its digits.
std::vector<event_t> typed(std::initializer_list<std::uint16_t> digit_keys) {
  // For U+00E9 the digit keys are E and 9: control and shift go down, U is tapped, shift and then
  // control go up, E and 9 are tapped, and a space ends the number. The modifiers are released
  // before the digits, and each key change is a frame of its own.
  std::vector<event_t> events {key(KEY_LEFTCTRL, 1), syn, key(KEY_LEFTSHIFT, 1), syn};
  for (const auto &e : taps({KEY_U})) {
    events.push_back(e);
  }
  events.insert(events.end(), {key(KEY_LEFTSHIFT, 0), syn, key(KEY_LEFTCTRL, 0), syn});
  for (const auto code : digit_keys) {
    for (const auto &e : taps({code})) {
      events.push_back(e);
    }
  }
  for (const auto &e : taps({KEY_SPACE})) {
    events.push_back(e);
  }
  return events;
}

std::vector<event_t> joined(std::initializer_list<std::vector<event_t>> parts) {
  std::vector<event_t> events;
  for (const auto &part : parts) {
    events.insert(events.end(), part.begin(), part.end());
  }
  return events;
}

// The bytes are UTF-8 and go in with one call, their length given apart, so broken sequences can
// be passed as they are. A line feed, tab or space is expected as its own key, a carriage return
// as nothing, other characters as typed() describes. Invalid bytes yield no events and don't
// swallow the valid character after them.
std::function<void(devices_t &)> text(std::string bytes) {
  return [bytes](devices_t &d) { d.input.unicode(bytes.data(), static_cast<int>(bytes.size())); };
}

// Each pair is a Windows virtual-key code and whether it goes down; 0x41 is expected as KEY_A, and
// the generic shift 0x10 as KEY_LEFTSHIFT. Repeating a press, or using a code without a key, must
// write nothing, not even an empty frame.
std::function<void(devices_t &)> keys(std::vector<std::pair<std::uint16_t, bool>> presses) {
  return [presses](devices_t &d) {
    for (const auto &[vk, down] : presses) {
      // The second argument says released, hence the negation.
      d.input.keyboard_update(vk, !down, 0);
    }
  };
}

touch_input_t finger(std::uint8_t event_type, std::uint32_t id, float x, float y, float pressure,
                     std::uint16_t rotation = 0) {
  touch_input_t t;
  // As the touch steps use them: 0 hovers, 1 goes down, 2 lifts, 3 moves and 4 cancels. 5 and 7
  // must have no effect.
  t.event_type = event_type;
  // The client's own number for the finger, not its slot. Ids 7 and 9 take slots 0 and 1; once
  // both are lifted, id 3 gets slot 0 again but the new tracking id 2.
  t.pointer_id = id;
  // A fraction of the screen's width, scaled to 0..19200: 0.25 gives 4800, and 1.5 is clamped to
  // 19200. The height runs to 10800, so 0.5 gives 5400.
  t.x = x;
  t.y = y;
  // Scaled to 0..4095 and rounded: 0.5 gives 2047.5 and so 2048. Values above 1 read as 4095,
  // negative ones and NaN as 0.
  t.pressure_or_distance = pressure;
  // Degrees, folded into -90..90 because a finger turned by 180 looks the same: 100 gives 180 -
  // 100 = 80, 269 gives 180 - 269 = -89, and 450 is first reduced to 90. 0xFFFF means no rotation
  // and gives 0.
  t.rotation = rotation;
  return t;
}

// The records are sent one by one but collected together, so a step's expected list can hold
// several frames. A record that changes nothing adds none: of the two moves with a negative and a
// NaN pressure, only the first writes a frame.
std::function<void(devices_t &)> touches(std::vector<touch_input_t> records) {
  return [records](devices_t &d) {
    for (const auto &r : records) {
      d.client.touch_update({}, r);
    }
  };
}

pen_input_t stylus(std::uint8_t event_type, std::uint8_t tool, std::uint8_t buttons, float x, float y, float value,
                   std::uint16_t rotation, std::uint8_t tilt) {
  pen_input_t p;
  // 0 hovers, 1 touches down, 2 lifts back to a hover and 3 moves.
  p.event_type = event_type;
  // 1 is the pen and 2 the eraser; with 0 or 9 the tool in use stays. A change of tool takes two
  // frames: the old tool leaves in the first, and the new one arrives in the second.
  p.tool_type = tool;
  // A bit mask: 1 is BTN_STYLUS, 2 BTN_STYLUS2 and 4 BTN_STYLUS3. Going from 1 to 6 therefore
  // releases the first button and presses the other two in one frame.
  p.pen_buttons = buttons;
  p.x = x;
  p.y = y;
  // Pressure while the pen touches, distance while it hovers. At 0.4 a touch gives 0.4 * 4095 =
  // 1638; at 0.2 a hover gives 0.2 * 1023 = 204.6, rounded to 205. The one not in use goes to 0.
  p.pressure_or_distance = value;
  // The direction in which the pen leans, which splits the tilt between two axes. A tilt of 45
  // gives ABS_TILT_Y 45 at rotation 0 and ABS_TILT_X -45 at 90; a tilt of 30 at 180 gives
  // ABS_TILT_Y -30, and 60 at 270 gives ABS_TILT_X 60. If the rotation is 0xFFFF or the tilt 0xFF,
  // both axes read 0.
  p.rotation = rotation;
  p.tilt = tilt;
  return p;
}

std::function<void(devices_t &)> stroke(pen_input_t record) {
  return [record](devices_t &d) { d.client.pen_update({}, record); };
}

// Stands for a coordinate or pressure that is not a number; the sessions expect it to act as 0.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Each step names what it shows, what it does and the events expected from each device; an empty
// map means that no device may write anything. Devices write only what differs from the state
// before, so an expected list depends on the steps above it. Whoever inserts or changes a step has
// to check those that follow in the same session.
std::vector<session_t> make_sessions() {
  const touch_port_t hd {0, 0, 1920, 1080};
  return {
    {"mouse",
     {
       {"relative moves",
        [](devices_t &d) {
          // An axis that doesn't move is left out of its frame, and a move by nothing writes no
          // frame.
          d.input.move_mouse(5, -3);
          d.input.move_mouse(0, 7);
          d.input.move_mouse(0, 0);
        },
        {{mouse, {rel(REL_X, 5), rel(REL_Y, -3), syn, rel(REL_Y, 7), syn}}}},
       {"absolute moves scale onto the axes, truncated first",
        [hd](devices_t &d) {
          // The fraction is cut off before scaling: 960.7 becomes 960, and 960 * 65535 / 1920 =
          // 32767.5, cut to 32767. Scaling 960.7 itself would give 32791.
          d.input.abs_mouse(hd, 960.7f, 540.2f);
          d.input.abs_mouse(hd, 1920.0f, 1080.0f);
          // The port's offset of 100, 50 plays no part: 99.9 becomes 99, and 99 * 65535 / 2560
          // gives 2534.
          d.input.abs_mouse({100, 50, 2560, 1440}, 99.9f, 0.0f);
        },
        {{mouse_abs, {abs(ABS_X, 32767), abs(ABS_Y, 32767), syn, abs(ABS_X, 65535), abs(ABS_Y, 65535), syn,
                      abs(ABS_X, 2534), abs(ABS_Y, 0), syn}}}},
       {"absolute moves off the screen stay on its edges; an empty screen moves nothing",
        [hd](devices_t &d) {
          // Clamped to 65535 and 0. Only ABS_X is expected, since the step before left ABS_Y at 0.
          d.input.abs_mouse(hd, 5000.0f, -20.0f);
          d.input.abs_mouse({0, 0, 0, 0}, 10.0f, 10.0f);
          d.input.abs_mouse(hd, nan, 1e20f);
        },
        {{mouse_abs, {abs(ABS_X, 65535), syn, abs(ABS_X, 0), abs(ABS_Y, 65535), syn}}}},
       {"buttons 1 to 5",
        [](devices_t &d) {
          for (int b = 1; b <= 5; ++b) {
            // The flag says released, so false presses. Button 2 is the middle one and button 3
            // the right one, as the expected order shows.
            d.input.button_mouse(b, false);
            d.input.button_mouse(b, true);
          }
        },
        {{mouse, taps({BTN_LEFT, BTN_MIDDLE, BTN_RIGHT, BTN_SIDE, BTN_EXTRA})}}},
       {"buttons 0 and 6 are no buttons",
        [](devices_t &d) {
          d.input.button_mouse(0, false);
          d.input.button_mouse(6, false);
          d.input.button_mouse(6, true);
        },
        {}},
       {"a held button pressed again stays down",
        [](devices_t &d) {
          d.input.button_mouse(4, false);
          d.input.button_mouse(4, false);
          d.input.button_mouse(4, true);
        },
        {{mouse, {key(BTN_SIDE, 1), syn, key(BTN_SIDE, 0), syn}}}},
       {"wheel: high resolution always, a notch once 120 add up",
        [](devices_t &d) {
          d.input.scroll(120);
          // Half a notch moves only the high resolution axis and is remembered; the next 60
          // completes the 120 and adds one REL_WHEEL step. A larger turn counts its notches at
          // once, so -240 gives -2.
          d.input.scroll(60);
          d.input.scroll(60);
          d.input.scroll(-240);
          d.input.scroll(0);
        },
        {{mouse, {rel(REL_WHEEL_HI_RES, 120), rel(REL_WHEEL, 1), syn, rel(REL_WHEEL_HI_RES, 60), syn,
                  rel(REL_WHEEL_HI_RES, 60), rel(REL_WHEEL, 1), syn, rel(REL_WHEEL_HI_RES, -240), rel(REL_WHEEL, -2),
                  syn}}}},
       {"horizontal wheel; a reversal drops the partial notch",
        [](devices_t &d) {
          d.input.hscroll(-120);
          // Leaves 90 towards the next notch. Turning back by 60 must discard it and count from
          // -60, so the last -60 reaches -120 and gives a notch. If the 90 were kept, the sum
          // would end at -30 and no notch would come.
          d.input.hscroll(90);
          d.input.hscroll(-60);
          d.input.hscroll(-60);
        },
        {{mouse, {rel(REL_HWHEEL_HI_RES, -120), rel(REL_HWHEEL, -1), syn, rel(REL_HWHEEL_HI_RES, 90), syn,
                  rel(REL_HWHEEL_HI_RES, -60), syn, rel(REL_HWHEEL_HI_RES, -60), rel(REL_HWHEEL, -1), syn}}}},
     }},
    {"keyboard",
     {
       {"shift+A",
        keys({{0xA0, true}, {0x41, true}, {0x41, false}, {0xA0, false}}),
        {{keyboard, {key(KEY_LEFTSHIFT, 1), syn, key(KEY_A, 1), syn, key(KEY_A, 0), syn, key(KEY_LEFTSHIFT, 0), syn}}}},
       {"right control + right alt + delete, released in another order",
        keys({{0xA3, true}, {0xA5, true}, {0x2E, true}, {0xA3, false}, {0x2E, false}, {0xA5, false}}),
        {{keyboard, {key(KEY_RIGHTCTRL, 1), syn, key(KEY_RIGHTALT, 1), syn, key(KEY_DELETE, 1), syn,
                     key(KEY_RIGHTCTRL, 0), syn, key(KEY_DELETE, 0), syn, key(KEY_RIGHTALT, 0), syn}}}},
       {"the generic modifiers are the left ones",
        keys({{0x10, true}, {0x11, true}, {0x12, true}, {0x12, false}, {0x11, false}, {0x10, false}}),
        {{keyboard, {key(KEY_LEFTSHIFT, 1), syn, key(KEY_LEFTCTRL, 1), syn, key(KEY_LEFTALT, 1), syn,
                     key(KEY_LEFTALT, 0), syn, key(KEY_LEFTCTRL, 0), syn, key(KEY_LEFTSHIFT, 0), syn}}}},
       {"digits, F13, the number pad, punctuation and the ISO key",
        keys({{0x30, true}, {0x30, false}, {0x39, true}, {0x39, false}, {0x7C, true}, {0x7C, false},
              {0x60, true}, {0x60, false}, {0x6B, true}, {0x6B, false}, {0xBA, true}, {0xBA, false},
              {0xDE, true}, {0xDE, false}, {0xE2, true}, {0xE2, false}}),
        {{keyboard, taps({KEY_0, KEY_9, KEY_F13, KEY_KP0, KEY_KPPLUS, KEY_SEMICOLON, KEY_APOSTROPHE, KEY_102ND})}}},
       {"a key pressed twice goes down once; codes without a key send nothing",
        keys({{0x5A, true}, {0x5A, true}, {0x07, true}, {0x1C1, true}, {0xFFFF, true}, {0x5A, false}, {0x5A, false}}),
        {{keyboard, {key(KEY_Z, 1), syn, key(KEY_Z, 0), syn}}}},
     }},
    {"unicode",
     {
       {"e acute through control+shift+U", text("\xC3\xA9"), {{keyboard, typed({KEY_E, KEY_9})}}},
       {"carriage return skipped, line feed is Enter", text("a\r\n"),
        {{keyboard, joined({typed({KEY_6, KEY_1}), taps({KEY_ENTER})})}}},
       {"tab and space have keys of their own", text("\t b"),
        {{keyboard, joined({taps({KEY_TAB, KEY_SPACE}), typed({KEY_6, KEY_2})})}}},
       {"a character beyond the basic plane", text("\xF0\x9F\x98\x80"),
        {{keyboard, typed({KEY_1, KEY_F, KEY_6, KEY_0, KEY_0})}}},
       {"surrogates, code points above U+10FFFF and overlong forms are dropped",
        text("\xED\xA0\x80\xED\xBF\xBF\xF4\x90\x80\x80\xF7\xBF\xBF\xBF\xC0\xAF\xE0\x80\xAF"), {}},
       {"stray and cut-short bytes are skipped, what follows them is typed", text("\xFF\x80\xE2\x82z"),
        {{keyboard, typed({KEY_7, KEY_A})}}},
       {"empty text", text(""), {}},
     }},
    {"touch",
     {
       {"first finger down: slot 0, the single-touch axes follow it",
        touches({finger(1, 7, 0.25f, 0.5f, 0.5f, 0)}),
        {{touch, {abs(ABS_MT_TRACKING_ID, 0), abs(ABS_MT_POSITION_X, 4800), abs(ABS_MT_POSITION_Y, 5400),
                  abs(ABS_MT_PRESSURE, 2048), abs(ABS_X, 4800), abs(ABS_Y, 5400), abs(ABS_PRESSURE, 2048),
                  key(BTN_TOUCH, 1), syn}}}},
       {"second finger down in slot 1, rotation 100 is orientation 80",
        touches({finger(1, 9, 0.75f, 0.5f, 1.0f, 100)}),
        {{touch, {abs(ABS_MT_SLOT, 1), abs(ABS_MT_TRACKING_ID, 1), abs(ABS_MT_POSITION_X, 14400),
                  abs(ABS_MT_POSITION_Y, 5400), abs(ABS_MT_PRESSURE, 4095), abs(ABS_MT_ORIENTATION, 80), syn}}}},
       {"moves: no rotation is orientation 0, rotation 450 is 90",
        touches({finger(3, 7, 0.3f, 0.5f, 0.5f, 0xFFFF), finger(3, 9, 0.75f, 0.6f, 1.0f, 450)}),
        {{touch, {abs(ABS_MT_SLOT, 0), abs(ABS_MT_POSITION_X, 5760), abs(ABS_X, 5760), syn, abs(ABS_MT_SLOT, 1),
                  abs(ABS_MT_POSITION_Y, 6480), abs(ABS_MT_ORIENTATION, 90), syn}}}},
       {"event types 5 and 7 and the lift of an unknown finger do nothing",
        touches({finger(5, 7, 0.9f, 0.9f, 0.1f), finger(7, 9, 0.9f, 0.9f, 0.1f), finger(2, 42, 0.0f, 0.0f, 0.0f)}),
        {}},
       {"first finger up: the single-touch axes move to the other",
        touches({finger(2, 7, 0.0f, 0.0f, 0.0f)}),
        {{touch, {abs(ABS_MT_SLOT, 0), abs(ABS_MT_TRACKING_ID, -1), abs(ABS_X, 14400), abs(ABS_Y, 6480),
                  abs(ABS_PRESSURE, 4095), syn}}}},
       {"last finger up", touches({finger(2, 9, 0.0f, 0.0f, 0.0f)}),
        {{touch, {abs(ABS_MT_SLOT, 1), abs(ABS_MT_TRACKING_ID, -1), abs(ABS_PRESSURE, 0), key(BTN_TOUCH, 0), syn}}}},
       {"a hover clamps position and pressure to the screen; rotation 269 is -89",
        touches({finger(0, 3, 1.5f, -0.5f, 2.0f, 269)}),
        {{touch, {abs(ABS_MT_SLOT, 0), abs(ABS_MT_TRACKING_ID, 2), abs(ABS_MT_POSITION_X, 19200),
                  abs(ABS_MT_POSITION_Y, 0), abs(ABS_MT_PRESSURE, 4095), abs(ABS_MT_ORIENTATION, -89),
                  abs(ABS_X, 19200), abs(ABS_Y, 0), abs(ABS_PRESSURE, 4095), key(BTN_TOUCH, 1), syn}}}},
       {"negative and unknown pressures read as none",
        touches({finger(3, 3, 1.0f, 0.0f, -0.5f, 269), finger(3, 3, 1.0f, nan, nan, 269)}),
        {{touch, {abs(ABS_MT_PRESSURE, 0), abs(ABS_PRESSURE, 0), syn}}}},
       {"cancel lifts the finger", touches({finger(4, 3, 0.0f, 0.0f, 0.0f)}),
        {{touch, {abs(ABS_MT_TRACKING_ID, -1), key(BTN_TOUCH, 0), syn}}}},
     }},
    {"pen",
     {
       {"the pen hovers in", stroke(stylus(0, 1, 0, 0.5f, 0.5f, 0.5f, 0xFFFF, 0xFF)),
        {{pen, {key(BTN_TOOL_PEN, 1), abs(ABS_X, 9600), abs(ABS_Y, 5400), abs(ABS_DISTANCE, 512), syn}}}},
       {"touches down with pressure, tilted 45 degrees towards the top",
        stroke(stylus(1, 1, 0, 0.5f, 0.5f, 0.4f, 0, 45)),
        {{pen, {abs(ABS_PRESSURE, 1638), abs(ABS_DISTANCE, 0), abs(ABS_TILT_Y, 45), key(BTN_TOUCH, 1), syn}}}},
       {"moves with the primary button, rotated 90 degrees",
        stroke(stylus(3, 0, 1, 0.6f, 0.5f, 0.8f, 90, 45)),
        {{pen, {key(BTN_STYLUS, 1), abs(ABS_X, 11520), abs(ABS_PRESSURE, 3276), abs(ABS_TILT_X, -45),
                abs(ABS_TILT_Y, 0), syn}}}},
       {"the other two buttons, rotated 180 degrees, pressure above 1",
        stroke(stylus(3, 0, 6, 0.6f, 0.5f, 1.5f, 180, 30)),
        {{pen, {key(BTN_STYLUS, 0), key(BTN_STYLUS2, 1), key(BTN_STYLUS3, 1), abs(ABS_PRESSURE, 4095),
                abs(ABS_TILT_X, 0), abs(ABS_TILT_Y, -30), syn}}}},
       {"lifts to a hover; tilt 0xFF is no tilt", stroke(stylus(2, 0, 0, 0.6f, 0.5f, 0.2f, 270, 0xFF)),
        {{pen, {key(BTN_STYLUS2, 0), key(BTN_STYLUS3, 0), abs(ABS_PRESSURE, 0), abs(ABS_DISTANCE, 205),
                abs(ABS_TILT_Y, 0), key(BTN_TOUCH, 0), syn}}}},
       {"the eraser takes the pen's place", stroke(stylus(0, 2, 0, 0.6f, 0.5f, 0.2f, 270, 60)),
        {{pen, {key(BTN_TOOL_PEN, 0), syn, key(BTN_TOOL_RUBBER, 1), abs(ABS_TILT_X, 60), syn}}}},
       {"a tool not given keeps the eraser; a pressure below 0 is none",
        stroke(stylus(1, 9, 0, 0.6f, 0.5f, -0.25f, 0xFFFF, 60)),
        {{pen, {abs(ABS_DISTANCE, 0), abs(ABS_TILT_X, 0), key(BTN_TOUCH, 1), syn}}}},
     }},
  };
}

} // namespace

// What each virtual device must declare about itself. The axis ranges here are those the sessions
// scale to, so a change of range has to be made in both places.
const std::vector<identity_t> &identities() {
  static const std::vector<identity_t> all = [] {
    // The five devices share one bus, vendor, product and version; only the name tells them apart
    // by identity.
    const auto ours = [](const std::string &name) {
      device_desc_t desc;
      desc.name = name;
      desc.bustype = BUS_USB;
      desc.vendor = 0xBEEF;
      desc.product = 0xDEAD;
      desc.version = 0x111;
      return desc;
    };
    const std::vector<std::uint16_t> buttons {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA};
    auto rel_mouse = ours(mouse);
    rel_mouse.keys = buttons;
    rel_mouse.relative = {REL_X, REL_Y, REL_HWHEEL, REL_WHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES};
    auto abs_mouse = ours(mouse_abs);
    abs_mouse.keys = buttons;
    abs_mouse.absolute = {{ABS_X, 0, 65535, 0}, {ABS_Y, 0, 65535, 0}};
    // Keys 1 to 31 (escape to S) make the system take it as a keyboard.
    auto kbd = ours(keyboard);
    for (std::uint16_t code = KEY_ESC; code <= KEY_S; ++code) {
      kbd.keys.push_back(code);
    }
    // A selection from the rest of the keyboard, not its full set: the sessions also type
    // KEY_SEMICOLON and KEY_F13, which are not listed.
    kbd.keys.insert(kbd.keys.end(), {KEY_Z, KEY_F24, KEY_LEFTMETA, KEY_RIGHTALT, KEY_KPSLASH, KEY_102ND, KEY_RO,
                                     KEY_VOLUMEUP, KEY_PLAYPAUSE, KEY_HANJA});
    auto ts = ours(touch);
    // Tells the system that positions on the device match positions on a screen, unlike those of a
    // touchpad.
    ts.properties = {INPUT_PROP_DIRECT};
    ts.keys = {BTN_TOUCH};
    // The ABS_MT axes describe each finger, with slots 0 to 15 for sixteen at a time. ABS_X, ABS_Y
    // and ABS_PRESSURE repeat one finger for programs that know only single touch, so their ranges
    // equal those of the matching ABS_MT axes.
    ts.absolute = {{ABS_X, 0, 19200, 40}, {ABS_Y, 0, 10800, 40}, {ABS_PRESSURE, 0, 4095, 0},
                   {ABS_MT_SLOT, 0, 15, 0}, {ABS_MT_ORIENTATION, -90, 90, 0}, {ABS_MT_POSITION_X, 0, 19200, 40},
                   {ABS_MT_POSITION_Y, 0, 10800, 40}, {ABS_MT_TRACKING_ID, 0, 65535, 0}, {ABS_MT_PRESSURE, 0, 4095, 0}};
    auto pt = ours(pen);
    pt.properties = {INPUT_PROP_DIRECT};
    pt.keys = {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2, BTN_STYLUS3};
    pt.absolute = {{ABS_X, 0, 19200, 40}, {ABS_Y, 0, 10800, 40}, {ABS_PRESSURE, 0, 4095, 0},
                   {ABS_DISTANCE, 0, 1023, 0}, {ABS_TILT_X, -90, 90, 57}, {ABS_TILT_Y, -90, 90, 57}};
    // Only the keyboard, whose key list is a selection, sets the second field.
    return std::vector<identity_t> {{rel_mouse}, {abs_mouse}, {kbd, true}, {ts}, {pt}};
  }();
  return all;
}

const std::vector<session_t> &sessions() {
  // Built on the first call and kept, so the reference stays valid. Don't call this from another
  // file's static initialiser: the device name strings above might not be constructed yet.
  static const std::vector<session_t> all = make_sessions();
  return all;
}

const std::vector<pad_identity_t> &pad_identities() {
  static const std::vector<pad_identity_t> all = [] {
    const auto pad = [](const std::string &name, std::uint16_t vendor, std::uint16_t product, std::uint16_t version) {
      device_desc_t desc;
      desc.name = name;
      desc.bustype = BUS_USB;
      desc.vendor = vendor;
      desc.product = product;
      desc.version = version;
      // Both pads declare rumble. The recording backend drops the rumble handler of a device that
      // declares no force feedback.
      desc.force_feedback = {FF_RUMBLE};
      return desc;
    };
    auto xbox = pad("Quellaris Host X-Box One (virtual) pad", 0x045E, 0x02EA, 0x0408);
    xbox.keys = {BTN_A, BTN_B, BTN_X, BTN_Y, BTN_TL, BTN_TR, BTN_SELECT, BTN_START, BTN_MODE, BTN_THUMBL, BTN_THUMBR};
    // The sticks are signed and the triggers run from 0 to 255. The d-pad is a pair of hat axes
    // with the values -1, 0 and 1.
    xbox.absolute = {{ABS_X, -32768, 32767, 0, 16, 128}, {ABS_Y, -32768, 32767, 0, 16, 128},
                     {ABS_RX, -32768, 32767, 0, 16, 128}, {ABS_RY, -32768, 32767, 0, 16, 128},
                     {ABS_Z, 0, 255, 0}, {ABS_RZ, 0, 255, 0}, {ABS_HAT0X, -1, 1, 0}, {ABS_HAT0Y, -1, 1, 0}};
    auto nintendo = pad("Quellaris Host Nintendo (virtual) pad", 0x057E, 0x2009, 0x8111);
    // Here the triggers are the buttons BTN_TL2 and BTN_TR2, and there is no ABS_Z or ABS_RZ. In
    // Linux BTN_X is another name for BTN_NORTH and BTN_Y for BTN_WEST, so the X button is sent as
    // BTN_NORTH by the pad above but by its place, BTN_WEST, by this one.
    nintendo.keys = {BTN_SOUTH, BTN_EAST, BTN_NORTH, BTN_WEST, BTN_TL, BTN_TR, BTN_TL2, BTN_TR2, BTN_SELECT,
                     BTN_START, BTN_MODE, BTN_Z, BTN_THUMBL, BTN_THUMBR};
    nintendo.absolute = {{ABS_X, -32768, 32767, 0, 250, 500}, {ABS_Y, -32768, 32767, 0, 250, 500},
                         {ABS_RX, -32768, 32767, 0, 250, 500}, {ABS_RY, -32768, 32767, 0, 250, 500},
                         {ABS_HAT0X, -1, 1, 0}, {ABS_HAT0Y, -1, 1, 0}};
    // The first field is the setting that selects the pad, the same string the pad sessions give
    // to arrives().
    return std::vector<pad_identity_t> {{"xone", xbox}, {"switch", nintendo}};
  }();
  return all;
}

namespace {

// Triggers and sticks left out are released and centred. A step that should keep them where they
// are has to repeat their values.
gamepad_state_t pad_state(std::uint32_t buttons, std::uint8_t lt = 0, std::uint8_t rt = 0, std::int16_t lx = 0,
                          std::int16_t ly = 0, std::int16_t rx = 0, std::int16_t ry = 0) {
  return {buttons, lt, rt, lx, ly, rx, ry};
}

std::function<void(devices_t &)> arrives(const std::string &setting) {
  return [setting](devices_t &d) {
    // Set before the pad is allocated. The setting is global and is not put back, so it lasts
    // until the next arrival changes it.
    config::input.gamepad = setting;
    EXPECT_EQ(d.input.alloc_gamepad({0, 0}, {}, nullptr), 0);
  };
}

// Each entry is the pad's whole state, not a change to it; the expected lists hold only what
// differs from the entry before. A button is let go by leaving its bit out, and an equal state
// writes nothing.
std::function<void(devices_t &)> states(std::vector<gamepad_state_t> list) {
  return [list](devices_t &d) {
    for (const auto &state : list) {
      d.input.gamepad_update(0, state);
    }
  };
}

// Up on a stick is positive in the state but negative on the device: 2000 gives -2000, and -32768
// gives 32767, the largest value the axis has. The d-pad bits are 1 up, 2 down, 4 left and 8
// right, so 0x0005 sets both hats to -1, while up and down together cancel to 0. On the second pad
// a trigger counts as pressed from 128: 127 writes nothing.
std::vector<session_t> make_pad_sessions() {
  // Must equal the names in pad_identities(), because the events are looked up by device name.
  const std::string xbox = "Quellaris Host X-Box One (virtual) pad";
  const std::string nintendo = "Quellaris Host Nintendo (virtual) pad";
  // Ends each pad session, so that number 0 is free again for the pad of the next one.
  const auto leaves = [](devices_t &d) { d.input.free_gamepad(0); };
  return {
    {"xbox_one",
     {
       {"arrives with nothing held", arrives("xone"), {}},
       {"A and B, the left stick up and to the right", states({pad_state(0x3000, 0, 0, 1000, 2000)}),
        {{xbox, {key(BTN_A, 1), key(BTN_B, 1), abs(ABS_X, 1000), abs(ABS_Y, -2000), syn}}}},
       {"A and B let go; the triggers and the right stick at their ends; a repeat writes nothing",
        states({pad_state(0, 255, 128, 0, 0, -32768, -32768), pad_state(0, 255, 128, 0, 0, -32768, -32768)}),
        {{xbox, {key(BTN_A, 0), key(BTN_B, 0), abs(ABS_X, 0), abs(ABS_Y, 0), abs(ABS_RX, -32768), abs(ABS_RY, 32767),
                 abs(ABS_Z, 255), abs(ABS_RZ, 128), syn}}}},
       {"the d-pad: up and left, then down and right, then up and down at once",
        states({pad_state(0x0005, 255, 128, 0, 0, -32768, -32768), pad_state(0x000A, 255, 128, 0, 0, -32768, -32768),
                pad_state(0x0003, 255, 128, 0, 0, -32768, -32768)}),
        {{xbox, {abs(ABS_HAT0X, -1), abs(ABS_HAT0Y, -1), syn, abs(ABS_HAT0X, 1), abs(ABS_HAT0Y, 1), syn,
                 abs(ABS_HAT0X, 0), abs(ABS_HAT0Y, 0), syn}}}},
       {"X and Y by their labels, the shoulders, back, start, the guide and the sticks' buttons",
        states({pad_state(0xC7F0)}),
        {{xbox, {key(BTN_X, 1), key(BTN_Y, 1), key(BTN_TL, 1), key(BTN_TR, 1), key(BTN_SELECT, 1),
                 key(BTN_START, 1), key(BTN_MODE, 1), key(BTN_THUMBL, 1), key(BTN_THUMBR, 1), abs(ABS_RX, 0),
                 abs(ABS_RY, 0), abs(ABS_Z, 0), abs(ABS_RZ, 0), syn}}}},
       {"buttons it does not have change nothing", states({pad_state(0xC7F0 | 0x3F0000)}), {}},
       {"everything let go", states({pad_state(0)}),
        {{xbox, {key(BTN_X, 0), key(BTN_Y, 0), key(BTN_TL, 0), key(BTN_TR, 0), key(BTN_SELECT, 0),
                 key(BTN_START, 0), key(BTN_MODE, 0), key(BTN_THUMBL, 0), key(BTN_THUMBR, 0), syn}}}},
       {"leaves", leaves, {}},
     }},
    {"switch_pro",
     {
       {"arrives with nothing held", arrives("switch"), {}},
       {"the face buttons by their places", states({pad_state(0x1000), pad_state(0x2000), pad_state(0x4000),
                                                    pad_state(0x8000), pad_state(0)}),
        {{nintendo, {key(BTN_SOUTH, 1), syn, key(BTN_SOUTH, 0), key(BTN_EAST, 1), syn, key(BTN_EAST, 0),
                     key(BTN_WEST, 1), syn, key(BTN_WEST, 0), key(BTN_NORTH, 1), syn, key(BTN_NORTH, 0), syn}}}},
       {"ZL and ZR from half the triggers' travel", states({pad_state(0, 127, 127), pad_state(0, 128, 255),
                                                            pad_state(0, 0, 128), pad_state(0)}),
        {{nintendo, {key(BTN_TL2, 1), key(BTN_TR2, 1), syn, key(BTN_TL2, 0), syn, key(BTN_TR2, 0), syn}}}},
       {"capture, minus, plus and home; both sticks",
        states({pad_state(0x200430, 0, 0, -20000, 20000, 30000, -30000)}),
        {{nintendo, {key(BTN_SELECT, 1), key(BTN_START, 1), key(BTN_MODE, 1), key(BTN_Z, 1), abs(ABS_X, -20000),
                     abs(ABS_Y, -20000), abs(ABS_RX, 30000), abs(ABS_RY, 30000), syn}}}},
       {"the d-pad", states({pad_state(0x0009)}),
        {{nintendo, {key(BTN_SELECT, 0), key(BTN_START, 0), key(BTN_MODE, 0), key(BTN_Z, 0), abs(ABS_HAT0X, 1),
                     abs(ABS_HAT0Y, -1), abs(ABS_X, 0), abs(ABS_Y, 0), abs(ABS_RX, 0), abs(ABS_RY, 0), syn}}}},
       {"leaves", leaves, {}},
     }},
  };
}

} // namespace

const std::vector<session_t> &pad_sessions() {
  static const std::vector<session_t> all = make_pad_sessions();
  return all;
}

// A mismatch doesn't stop the run. As the steps share state, one wrong step can make later ones
// fail too, so the first failure reported is the one to look at.
void run_session(const session_t &session, devices_t &devices, const std::function<events_by_device_t()> &take) {
  take();  // whatever came before the session is not its own
  for (const auto &step : session.steps) {
    // Adds the session and step to the failures reported within this pass of the loop.
    SCOPED_TRACE(session.name + ": " + step.what);
    step.act(devices);
    auto got = take();
    for (const auto &[device, events] : step.expected) {
      // A device that wrote nothing gets an empty list from the lookup, so its missing events show
      // up as a plain difference.
      EXPECT_EQ(got[device], events) << "on " << device;
      // Whatever is left after this loop comes from devices the step did not mention.
      got.erase(device);
    }
    for (const auto &[device, events] : got) {
      // An entry with no events is accepted, so take() may list silent devices too.
      EXPECT_TRUE(events.empty()) << "unexpected events on " << device << ": " << ::testing::PrintToString(events);
    }
  }
}

} // namespace platf::uinput::testing
