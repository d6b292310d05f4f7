// The host's virtual pads: an Xbox One pad and a Switch Pro pad on uinput,
// and a DualSense on uhid (which the kernel's own DualSense driver takes, so
// games see its touchpad, motion sensors, battery and light bar as on the
// real thing). They turn the client's pad states into evdev frames or HID
// input reports, and what games ask of them (rumble; on the DualSense also
// the light bar and trigger effects) into feedback callbacks, which run on
// the pad's own thread. Every other call comes from one thread at a time.
#pragma once

#include "src/platform/input.h"
#include "src/platform/linux/input/devices.h"
#include "src/platform/linux/input/uhid.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platf::uinput {

// Bits of the client's button set (gamepad_state_t::button_flags).
namespace pad_button {
inline constexpr std::uint32_t dpad_up = 0x0001;
inline constexpr std::uint32_t dpad_down = 0x0002;
inline constexpr std::uint32_t dpad_left = 0x0004;
inline constexpr std::uint32_t dpad_right = 0x0008;
inline constexpr std::uint32_t start = 0x0010;
inline constexpr std::uint32_t back = 0x0020;
inline constexpr std::uint32_t left_stick = 0x0040;
inline constexpr std::uint32_t right_stick = 0x0080;
inline constexpr std::uint32_t left_shoulder = 0x0100;
inline constexpr std::uint32_t right_shoulder = 0x0200;
inline constexpr std::uint32_t home = 0x0400;
inline constexpr std::uint32_t a = 0x1000;  // south
inline constexpr std::uint32_t b = 0x2000;  // east
inline constexpr std::uint32_t x = 0x4000;  // west
inline constexpr std::uint32_t y = 0x8000;  // north
inline constexpr std::uint32_t touchpad = 0x100000;
inline constexpr std::uint32_t misc = 0x200000;  // share, capture or microphone
} // namespace pad_button

// A trigger held at least this far (of 255) counts as pressed where a pad
// has a button for it.
inline constexpr std::uint8_t trigger_pressed_from = 0x80;

// The DualSense's trigger effects as a game sets them: which triggers the
// report changes (0x04 right, 0x08 left), each trigger's effect mode and its
// ten parameter bytes.
struct trigger_effect_t {
  std::uint8_t event_flags = 0;
  std::uint8_t type_left = 0;
  std::uint8_t type_right = 0;
  std::array<std::uint8_t, 10> left {};
  std::array<std::uint8_t, 10> right {};
  bool operator==(const trigger_effect_t &) const = default;
};

// What a pad hears from games. Motor strengths 0..0xFFFF, the strong (low
// frequency) one first.
struct pad_feedback_t {
  std::function<void(int low, int high)> rumble;
  std::function<void(int r, int g, int b)> lightbar;           // DualSense only
  std::function<void(const trigger_effect_t &)> trigger_effect;  // DualSense only
};

// ---- the pads on uinput --------------------------------------------------------------

enum class pad_kind_e {
  xbox_one,
  switch_pro,
};

inline constexpr const char *xbox_one_pad_name = "Quellaris Host X-Box One (virtual) pad";
inline constexpr const char *switch_pro_pad_name = "Quellaris Host Nintendo (virtual) pad";

// The identity and capabilities a pad of that kind shows the system.
device_desc_t pad_desc(pad_kind_e kind);

class uinput_pad_t {
public:
  static made_t<uinput_pad_t> create(backend_t &backend, pad_kind_e kind, std::function<void(int, int)> rumble);

  // Buttons, then the left stick, the right stick and the triggers, in one frame.
  void update(const gamepad_state_t &state);

  uinput_pad_t(pad_kind_e kind, event_stream_t stream) : kind_(kind), stream_(std::move(stream)) {}

private:
  pad_kind_e kind_;
  event_stream_t stream_;
};

// ---- the DualSense on uhid ----------------------------------------------------------------

inline constexpr const char *dualsense_name = "Quellaris Host PS5 (virtual) pad";

namespace dualsense {

inline constexpr std::uint16_t vendor = 0x054C;
inline constexpr std::uint16_t product = 0x0CE6;
inline constexpr std::uint16_t version = 0x8111;
inline constexpr std::size_t input_report_size = 64;   // report 0x01
inline constexpr std::size_t output_report_size = 63;  // report 0x02
inline constexpr int touchpad_width = 1920;
inline constexpr int touchpad_height = 1080;

using mac_t = std::array<std::uint8_t, 6>;  // in the order it is written

// The report descriptor: the input report 0x01 (sticks, triggers, d-pad
// and buttons, then sensors, touch points and battery), the output report
// 0x02 and the feature reports 0x05 (calibration), 0x09 (pairing: the MAC
// address) and 0x20 (firmware).
const uhid::bytes_t &report_descriptor();

struct touch_point_t {
  bool active = false;
  std::uint8_t contact = 0;  // 7 bits, new for each touch
  int x = 0;                 // 0..1919
  int y = 0;                 // 0..1079
};

// Everything one input report carries.
struct input_state_t {
  gamepad_state_t pad;
  std::array<touch_point_t, 2> points;
  // Raw sensor values: 1/16 degree per second, 1/8192 g, as the
  // calibration report says.
  std::array<std::int16_t, 3> gyro {};
  std::array<std::int16_t, 3> accel {};
  std::uint8_t status = 0x20;  // battery: charging state << 4 | tenths of charge; full at first
  std::uint8_t sequence = 0;
  std::uint32_t timestamp = 0;  // sensor time, in units of 1/3 microsecond
};
std::array<std::uint8_t, input_report_size> input_report(const input_state_t &state);

// The feature report of that number; nothing for one the pad does not have.
std::optional<uhid::bytes_t> feature_report(std::uint8_t number, const mac_t &mac);

// What an output report asks for: only the parts it says it sets.
struct output_t {
  std::optional<std::pair<int, int>> rumble;  // low, high
  std::optional<std::array<std::uint8_t, 3>> lightbar;
  std::optional<trigger_effect_t> trigger_effect;
};
output_t parse_output_report(std::span<const std::uint8_t> report);

// "02:00:00:00:00:0a" for a slot's fixed address; an empty text makes up a
// random locally administered one.
mac_t mac_from_text(const std::string &text);
std::string mac_text(const mac_t &mac);

} // namespace dualsense

class dualsense_t final : private uhid::handler_t {
public:
  // `mac_text` is the pad's address as text, also its physical path and
  // unique id; empty: a random address.
  static util::expected_t<std::unique_ptr<dualsense_t>> create(uhid::backend_t &backend, const std::string &mac_text,
                                                               pad_feedback_t feedback);
  ~dualsense_t() override;

  void update(const gamepad_state_t &state);
  // A finger on the touchpad, in its pixels (clamped to the pad), or lifted.
  void place_finger(std::uint32_t pointer_id, int x, int y);
  void lift_finger(std::uint32_t pointer_id);
  // m/s^2 and radians per second.
  void acceleration(float x, float y, float z);
  void rotation(float x, float y, float z);
  // 0 discharging, 1 charging, 2 full; percent 0..100.
  void battery(int charging, int percent);

  const dualsense::mac_t &mac() const { return mac_; }

  dualsense_t(dualsense::mac_t mac, pad_feedback_t feedback) : mac_(mac), feedback_(std::move(feedback)) {}

private:
  std::optional<uhid::bytes_t> feature_report(std::uint8_t number) override;
  void output_report(std::span<const std::uint8_t> report) override;
  void send();

  const dualsense::mac_t mac_;
  const pad_feedback_t feedback_;
  dualsense::input_state_t state_;
  std::array<std::optional<std::uint32_t>, 2> fingers_;  // pointer ids on the two points
  std::uint8_t next_contact_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::unique_ptr<uhid::device_t> device_;  // last: it goes first, and with it its thread
};

} // namespace platf::uinput
