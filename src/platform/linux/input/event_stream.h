// The frames towards one virtual device, holding back what the kernel would
// drop anyway: a key already in the state asked for (repeats, value 2,
// always pass), an absolute value equal to the current one (per slot for
// the multitouch axes), a zero relative move, and a frame with nothing in
// it. A slot change is held until a value in that slot changes, as the
// kernel does. So what is written here is what a reader of the device gets.
#pragma once

#include "src/platform/linux/input/uinput.h"

#include <array>
#include <bitset>
#include <memory>
#include <vector>

namespace platf::uinput {

class event_stream_t {
public:
  // `slots` is the device's number of multitouch slots (0: none).
  explicit event_stream_t(std::unique_ptr<device_t> device, int slots = 0);

  void key(std::uint16_t code, std::int32_t value);
  void rel(std::uint16_t code, std::int32_t value);
  void abs(std::uint16_t code, std::int32_t value);
  // Selects the slot that the next multitouch values belong to.
  void slot(int slot);
  // Ends the frame: writes it with its SYN_REPORT when it holds anything.
  void sync();

  bool key_down(std::uint16_t code) const { return keys_.test(code); }

private:
  static constexpr std::uint16_t key_count = 0x300;  // KEY_CNT
  static constexpr std::uint16_t abs_count = 0x40;   // ABS_CNT
  static constexpr std::uint16_t mt_first = 0x30;    // ABS_MT_TOUCH_MAJOR
  static constexpr std::uint16_t mt_last = 0x3d;     // ABS_MT_TOOL_Y
  using slot_values_t = std::array<std::int32_t, mt_last - mt_first + 1>;

  std::unique_ptr<device_t> device_;
  std::bitset<key_count> keys_;
  std::array<std::int32_t, abs_count> abs_ {};
  std::vector<slot_values_t> slots_;
  int written_slot_ = 0;  // the slot readers were last told of
  int staged_slot_ = 0;
  std::vector<event_t> frame_;
};

} // namespace platf::uinput
