// The DualSense on uhid, speaking the pad's USB protocol: the kernel's
// DualSense driver binds to it, reads its pairing, firmware and calibration
// feature reports, and then turns its input reports into the gamepad, the
// touchpad and the motion sensors, and its rumble and light-bar requests
// into output reports, which come back here. Games may also write output
// reports to the pad's hidraw node (trigger effects among them).
#include "src/platform/linux/input/gamepads.h"

#include <linux/input.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

namespace platf::uinput {

namespace dualsense {
namespace {

constexpr std::uint8_t input_id = 0x01;
constexpr std::uint8_t output_id = 0x02;
constexpr std::uint8_t calibration_id = 0x05;
constexpr std::uint8_t pairing_id = 0x09;
constexpr std::uint8_t firmware_id = 0x20;
constexpr std::size_t calibration_size = 41;
constexpr std::size_t pairing_size = 20;
constexpr std::size_t firmware_size = 64;

// Offsets in the input report (its number at 0).
constexpr std::size_t in_sticks = 1;  // x, y, rx, ry, then the triggers z, rz
constexpr std::size_t in_sequence = 7;
constexpr std::size_t in_buttons = 8;
constexpr std::size_t in_gyro = 16;
constexpr std::size_t in_accel = 22;
constexpr std::size_t in_timestamp = 28;
constexpr std::size_t in_points = 33;
constexpr std::size_t in_status = 53;

// Offsets in the output report (its number at 0) and the bits that say
// which of its parts are set.
constexpr std::size_t out_flags0 = 1;
constexpr std::size_t out_flags1 = 2;
constexpr std::size_t out_motor_right = 3;  // the weak, high-frequency motor
constexpr std::size_t out_motor_left = 4;   // the strong, low-frequency one
constexpr std::size_t out_right_trigger = 11;
constexpr std::size_t out_left_trigger = 22;
constexpr std::size_t out_flags2 = 39;
constexpr std::size_t out_lightbar = 45;
constexpr std::size_t out_minimum = 48;
constexpr std::uint8_t flag0_rumble = 0x01;
constexpr std::uint8_t flag0_right_trigger = 0x04;
constexpr std::uint8_t flag0_left_trigger = 0x08;
constexpr std::uint8_t flag1_lightbar = 0x04;
constexpr std::uint8_t flag2_rumble = 0x04;  // the same rumble, as newer firmware takes it

void put_le16(std::uint8_t *p, std::int32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_le32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// A stick axis of -32768..32767 on 0..255, 128 at rest.
std::uint8_t stick(std::int32_t v) {
  return static_cast<std::uint8_t>((std::clamp(v, -32768, 32767) + 32768) >> 8);
}

// The hat switch: 0 up, then clockwise in eighths, 8 at rest.
std::uint8_t hat(std::uint32_t b) {
  using namespace pad_button;
  const int x = ((b & dpad_right) ? 1 : 0) - ((b & dpad_left) ? 1 : 0);
  const int y = ((b & dpad_down) ? 1 : 0) - ((b & dpad_up) ? 1 : 0);
  static constexpr std::uint8_t table[3][3] = {{7, 0, 1}, {6, 8, 2}, {5, 4, 3}};  // [y + 1][x + 1]
  return table[y + 1][x + 1];
}

} // namespace

const uhid::bytes_t &report_descriptor() {
  static const uhid::bytes_t descriptor {
    0x05, 0x01,        // usage page: generic desktop
    0x09, 0x05,        // usage: game pad
    0xA1, 0x01,        // collection: application
    0x85, input_id,    //   report 0x01, in
    0x09, 0x30,        //   usage: X        (left stick)
    0x09, 0x31,        //   usage: Y
    0x09, 0x32,        //   usage: Z        (right stick)
    0x09, 0x35,        //   usage: Rz
    0x09, 0x33,        //   usage: Rx       (left trigger)
    0x09, 0x34,        //   usage: Ry       (right trigger)
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   8 bits
    0x95, 0x06,        //   6 of them
    0x81, 0x02,        //   input: data, variable, absolute
    0x06, 0x00, 0xFF,  //   usage page: vendor
    0x09, 0x20,        //   usage: the report's sequence number
    0x95, 0x01,        //   1 byte
    0x81, 0x02,        //   input
    0x05, 0x01,        //   usage page: generic desktop
    0x09, 0x39,        //   usage: hat switch
    0x25, 0x07,        //   logical maximum 7 (8: at rest)
    0x35, 0x00,        //   physical minimum 0
    0x46, 0x3B, 0x01,  //   physical maximum 315
    0x65, 0x14,        //   unit: degrees
    0x75, 0x04,        //   4 bits
    0x95, 0x01,        //   1 of them
    0x81, 0x42,        //   input: data, variable, absolute, null state
    0x65, 0x00,        //   unit: none
    0x05, 0x09,        //   usage page: buttons
    0x19, 0x01,        //   usage minimum 1
    0x29, 0x0F,        //   usage maximum 15
    0x25, 0x01,        //   logical maximum 1
    0x75, 0x01,        //   1 bit
    0x95, 0x0F,        //   15 of them
    0x81, 0x02,        //   input
    0x95, 0x0D,        //   13 bits
    0x81, 0x03,        //   input: constant (padding)
    0x06, 0x00, 0xFF,  //   usage page: vendor
    0x09, 0x21,        //   usage: sensors, touch points and battery
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   8 bits
    0x95, 0x34,        //   52 of them
    0x81, 0x02,        //   input
    0x85, output_id,   //   report 0x02, out
    0x09, 0x22,        //   usage: rumble, trigger effects, lights
    0x95, 0x3E,        //   62 bytes
    0x91, 0x02,        //   output: data, variable, absolute
    0x85, calibration_id,  // report 0x05, feature
    0x09, 0x23,        //   usage: sensor calibration
    0x95, 0x28,        //   40 bytes
    0xB1, 0x02,        //   feature
    0x85, pairing_id,  //   report 0x09, feature
    0x09, 0x24,        //   usage: pairing (the MAC address)
    0x95, 0x13,        //   19 bytes
    0xB1, 0x02,        //   feature
    0x85, firmware_id, //   report 0x20, feature
    0x09, 0x25,        //   usage: firmware
    0x95, 0x3F,        //   63 bytes
    0xB1, 0x02,        //   feature
    0xC0,              // end collection
  };
  return descriptor;
}

std::array<std::uint8_t, input_report_size> input_report(const input_state_t &s) {
  using namespace pad_button;
  std::array<std::uint8_t, input_report_size> r {};
  const auto &pad = s.pad;
  const auto b = pad.button_flags;
  r[0] = input_id;
  // Its Y axes grow downwards, the client's upwards.
  const auto up = [](std::int16_t v) { return -static_cast<std::int32_t>(v); };
  const std::uint8_t axes[] {stick(pad.ls_x), stick(up(pad.ls_y)), stick(pad.rs_x), stick(up(pad.rs_y)), pad.lt, pad.rt};
  std::copy(std::begin(axes), std::end(axes), r.begin() + in_sticks);
  r[in_sequence] = s.sequence;
  const auto bit = [b](std::uint32_t flag, std::uint8_t value) { return (b & flag) ? value : std::uint8_t {0}; };
  r[in_buttons] = static_cast<std::uint8_t>(hat(b) | bit(x, 0x10) | bit(a, 0x20) | bit(pad_button::b, 0x40) |
                                            bit(y, 0x80));
  r[in_buttons + 1] = static_cast<std::uint8_t>(
    bit(left_shoulder, 0x01) | bit(right_shoulder, 0x02) | (pad.lt >= trigger_pressed_from ? 0x04 : 0) |
    (pad.rt >= trigger_pressed_from ? 0x08 : 0) | bit(back, 0x10) | bit(start, 0x20) | bit(left_stick, 0x40) |
    bit(right_stick, 0x80));
  r[in_buttons + 2] = static_cast<std::uint8_t>(bit(home, 0x01) | bit(touchpad, 0x02) | bit(misc, 0x04));
  for (std::size_t i = 0; i < 3; ++i) {
    put_le16(&r[in_gyro + 2 * i], s.gyro[i]);
    put_le16(&r[in_accel + 2 * i], s.accel[i]);
  }
  put_le32(&r[in_timestamp], s.timestamp);
  for (std::size_t i = 0; i < s.points.size(); ++i) {
    const auto &p = s.points[i];
    auto *q = &r[in_points + 4 * i];
    const int px = std::clamp(p.x, 0, touchpad_width - 1);
    const int py = std::clamp(p.y, 0, touchpad_height - 1);
    q[0] = static_cast<std::uint8_t>((p.contact & 0x7F) | (p.active ? 0 : 0x80));
    q[1] = static_cast<std::uint8_t>(px);
    q[2] = static_cast<std::uint8_t>((px >> 8 & 0x0F) | (py & 0x0F) << 4);
    q[3] = static_cast<std::uint8_t>(py >> 4);
  }
  r[in_status] = s.status;
  return r;
}

std::optional<uhid::bytes_t> feature_report(std::uint8_t number, const mac_t &mac) {
  switch (number) {
    case calibration_id: {
      // Gyroscopes: no bias, 1/16 degree per second (a full scale of 2048
      // degrees per second); accelerometers: no bias, 1/8192 g (4 g).
      uhid::bytes_t r(calibration_size);
      r[0] = calibration_id;
      const std::int32_t gyro_plus = 16384, gyro_minus = -16384, speed = 1024;
      const std::int32_t accel_plus = 8192, accel_minus = -8192;
      const std::int32_t fields[] {0, 0, 0,  // pitch, yaw and roll bias
                                   gyro_plus, gyro_minus, gyro_plus, gyro_minus, gyro_plus, gyro_minus,
                                   speed, speed,
                                   accel_plus, accel_minus, accel_plus, accel_minus, accel_plus, accel_minus};
      for (std::size_t i = 0; i < std::size(fields); ++i) {
        put_le16(&r[1 + 2 * i], fields[i]);
      }
      return r;
    }
    case pairing_id: {
      uhid::bytes_t r(pairing_size);
      r[0] = pairing_id;
      std::reverse_copy(mac.begin(), mac.end(), r.begin() + 1);  // the last byte first
      return r;
    }
    case firmware_id: {
      uhid::bytes_t r(firmware_size);
      r[0] = firmware_id;
      put_le32(&r[24], 0x00000617);  // hardware
      put_le32(&r[28], 0x01000224);  // firmware
      put_le16(&r[44], 0x0224);      // feature version 2.36: the newer rumble form
      return r;
    }
    default:
      return std::nullopt;
  }
}

output_t parse_output_report(std::span<const std::uint8_t> r) {
  output_t out;
  if (r.size() < out_minimum || r[0] != output_id) {
    return out;
  }
  const auto flags0 = r[out_flags0];
  if ((flags0 & flag0_rumble) || (r[out_flags2] & flag2_rumble)) {
    // 0..255 onto 0..0xFFFF, full onto full.
    out.rumble = {r[out_motor_left] * 257, r[out_motor_right] * 257};
  }
  if (r[out_flags1] & flag1_lightbar) {
    out.lightbar = {r[out_lightbar], r[out_lightbar + 1], r[out_lightbar + 2]};
  }
  if (flags0 & (flag0_right_trigger | flag0_left_trigger)) {
    trigger_effect_t effect;
    effect.event_flags = flags0 & (flag0_right_trigger | flag0_left_trigger);
    effect.type_right = r[out_right_trigger];
    effect.type_left = r[out_left_trigger];
    std::copy_n(&r[out_right_trigger + 1], effect.right.size(), effect.right.begin());
    std::copy_n(&r[out_left_trigger + 1], effect.left.size(), effect.left.begin());
    out.trigger_effect = effect;
  }
  return out;
}

mac_t mac_from_text(const std::string &text) {
  mac_t mac {};
  unsigned v[6];
  char end;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &end) == 6) {
    std::copy(std::begin(v), std::end(v), mac.begin());
    return mac;
  }
  std::random_device random;
  for (auto &byte : mac) {
    byte = static_cast<std::uint8_t>(random());
  }
  mac[0] = static_cast<std::uint8_t>((mac[0] & 0xFC) | 0x02);  // locally administered, one device
  return mac;
}

std::string mac_text(const mac_t &mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

} // namespace dualsense

util::expected_t<std::unique_ptr<dualsense_t>> dualsense_t::create(uhid::backend_t &backend,
                                                                   const std::string &mac_text,
                                                                   pad_feedback_t feedback) {
  using result_t = util::expected_t<std::unique_ptr<dualsense_t>>;
  auto pad = std::make_unique<dualsense_t>(dualsense::mac_from_text(mac_text), std::move(feedback));
  uhid::device_desc_t desc;
  desc.name = dualsense_name;
  desc.phys = desc.uniq = dualsense::mac_text(pad->mac_);
  desc.bus = BUS_USB;
  desc.vendor = dualsense::vendor;
  desc.product = dualsense::product;
  desc.version = dualsense::version;
  desc.report_descriptor = dualsense::report_descriptor();
  auto device = backend.create(desc, *pad);
  if (!device) {
    return result_t::failure(device.error());
  }
  pad->device_ = std::move(*device);
  return result_t(std::move(pad));
}

dualsense_t::~dualsense_t() = default;

void dualsense_t::update(const gamepad_state_t &state) {
  state_.pad = state;
  send();
}

void dualsense_t::place_finger(std::uint32_t pointer_id, int x, int y) {
  auto slot = std::find(fingers_.begin(), fingers_.end(), pointer_id);
  if (slot == fingers_.end()) {
    slot = std::find(fingers_.begin(), fingers_.end(), std::nullopt);
    if (slot == fingers_.end()) {
      return;  // the pad takes two fingers
    }
    *slot = pointer_id;
    auto &point = state_.points[static_cast<std::size_t>(slot - fingers_.begin())];
    point.active = true;
    point.contact = next_contact_;
    next_contact_ = (next_contact_ + 1) & 0x7F;
  }
  auto &point = state_.points[static_cast<std::size_t>(slot - fingers_.begin())];
  point.x = x;
  point.y = y;
  send();
}

void dualsense_t::lift_finger(std::uint32_t pointer_id) {
  const auto slot = std::find(fingers_.begin(), fingers_.end(), pointer_id);
  if (slot == fingers_.end()) {
    return;
  }
  slot->reset();
  state_.points[static_cast<std::size_t>(slot - fingers_.begin())].active = false;
  send();
}

namespace {

std::int16_t raw(double value) {
  if (!std::isfinite(value)) {
    return 0;
  }
  return static_cast<std::int16_t>(std::lround(std::clamp(value, -32768.0, 32767.0)));
}

} // namespace

void dualsense_t::acceleration(float x, float y, float z) {
  constexpr double per_ms2 = 8192.0 / 9.80665;
  state_.accel = {raw(x * per_ms2), raw(y * per_ms2), raw(z * per_ms2)};
  send();
}

void dualsense_t::rotation(float x, float y, float z) {
  constexpr double per_radian = 16.0 * 180.0 / std::numbers::pi;
  state_.gyro = {raw(x * per_radian), raw(y * per_radian), raw(z * per_radian)};
  send();
}

void dualsense_t::battery(int charging, int percent) {
  const int tenths = std::clamp(percent, 0, 100) / 10;
  state_.status = static_cast<std::uint8_t>((charging & 0x0F) << 4 | tenths);
  send();
}

std::optional<uhid::bytes_t> dualsense_t::feature_report(std::uint8_t number) {
  return dualsense::feature_report(number, mac_);
}

void dualsense_t::output_report(std::span<const std::uint8_t> report) {
  const auto out = dualsense::parse_output_report(report);
  if (out.rumble && feedback_.rumble) {
    feedback_.rumble(out.rumble->first, out.rumble->second);
  }
  if (out.lightbar && feedback_.lightbar) {
    feedback_.lightbar((*out.lightbar)[0], (*out.lightbar)[1], (*out.lightbar)[2]);
  }
  if (out.trigger_effect && feedback_.trigger_effect) {
    feedback_.trigger_effect(*out.trigger_effect);
  }
}

void dualsense_t::send() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
  state_.timestamp = static_cast<std::uint32_t>(elapsed.count() * 3);
  const auto report = dualsense::input_report(state_);
  device_->input_report(report);
  ++state_.sequence;
}

} // namespace platf::uinput
