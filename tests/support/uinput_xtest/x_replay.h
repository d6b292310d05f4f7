// The X side of the preloaded uinput stand-in: what the X server's evdev
// driver would make of a device's frames, done through XTEST.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace xtest {

// The kernel's evdev ABI on x86-64: the values the host writes.
inline constexpr std::uint16_t ev_syn = 0, ev_key = 1, ev_rel = 2, ev_abs = 3;
inline constexpr std::uint16_t syn_report = 0;
inline constexpr std::uint16_t rel_x = 0, rel_y = 1, rel_hwheel = 6, rel_wheel = 8;
inline constexpr std::uint16_t abs_x = 0, abs_y = 1;
inline constexpr std::uint16_t btn_left = 0x110, btn_right = 0x111, btn_middle = 0x112, btn_side = 0x113,
                               btn_extra = 0x114;

struct raw_event_t {
  std::int64_t seconds;
  std::int64_t microseconds;
  std::uint16_t type;
  std::uint16_t code;
  std::int32_t value;
};
static_assert(sizeof(raw_event_t) == 24);

struct abs_range_t {
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  bool present = false;
};

struct device_info_t {
  std::string name;
  std::array<abs_range_t, 2> abs;  // ABS_X, ABS_Y
};

struct x_connection_t;

// One device's X connection and the frame being gathered. Used by one thread.
class replayer_t {
public:
  explicit replayer_t(device_info_t info);
  ~replayer_t();
  replayer_t(const replayer_t &) = delete;
  replayer_t &operator=(const replayer_t &) = delete;

  // Bytes as they came off the socket; a frame is played at its SYN_REPORT.
  void feed(const unsigned char *bytes, std::size_t size);

private:
  struct press_t {
    bool key;  // a key (X keycode) rather than a button
    unsigned int number;
    bool down;
  };

  void take(const raw_event_t &event);
  void take_key(std::uint16_t code, std::int32_t value);
  void take_wheel(unsigned int up, unsigned int down, std::int32_t notches);
  void play();
  int scaled(std::size_t axis, int screen_size) const;

  device_info_t info_;
  std::unique_ptr<x_connection_t> x_;
  std::vector<unsigned char> partial_;
  int dx_ = 0, dy_ = 0;
  std::array<std::int32_t, 2> abs_ {};
  bool abs_moved_ = false;
  std::vector<press_t> presses_;
};

} // namespace xtest
