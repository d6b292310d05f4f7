// What reaches the virtual pads from outside, over the recording layers:
// the client's pad records (states, touches, motion samples, battery
// reports), output reports a game or driver writes to the DualSense, and a
// game's force-feedback requests to the Xbox pad, read from the input one
// after another until it runs out.
#include "src/config/config.h"
#include "src/core/mail.h"
#include "src/platform/linux/input/platform_input.h"
#include "src/platform/linux/input/testing/recording_uhid.h"
#include "src/platform/linux/input/testing/recording_uinput.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Hands out the input from front to back. `pos_` never passes `size_`, so reading beyond the end
// is allowed and gives zeros or fewer bytes.
class reader_t {
public:
  reader_t(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  template <class T>
  T get() {
    T value {};
    // With one byte left, a four-byte read copies that byte and leaves the other three zero; the
    // copy also works at unaligned positions.
    const std::size_t n = std::min(sizeof(T), size_ - pos_);
    std::memcpy(&value, data_ + pos_, n);
    pos_ += n;
    return value;
  }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, size_ - pos_);
    std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

} // namespace

// Builds both pads anew for each input, then reads records: a byte for the slot, a byte for the
// kind, then that kind's fields. A record cut off by the end of the input still runs, with zeros
// for what is lacking.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace platf;
  auto uinput = std::make_shared<uinput::testing::recording_backend_t>();
  auto uhid = std::make_shared<uhid::testing::recording_backend_t>();
  uinput::options_t options;
  options.backend = uinput;
  options.uhid_backend = uhid;
  options.key_repeat_period = std::chrono::milliseconds(0);
  // Waits made through this hook return at once.
  options.sleep = [](auto) {};
  auto input = uinput::make_input(std::move(options));
  auto hub = mail::make_hub();
  auto feedback = hub->queue(mail::gamepad_feedback);
  config::input = {};
  // The pad kind comes from the global configuration, so it is set before each allocation: first
  // the DualSense at index 0, then the Xbox pad at index 1.
  config::input.gamepad = "ds5";
  input->alloc_gamepad({0, 0}, {}, feedback);
  config::input.gamepad = "xone";
  input->alloc_gamepad({1, 1}, {}, feedback);
  auto ds5 = uhid->devices().back();
  auto xbox = uinput->device("Quellaris Host X-Box One (virtual) pad");

  reader_t in(data, size);
  // Effect time starts at zero and moves only in the last case, so it follows from the input and
  // not from a real clock.
  uinput::rumble_mixer_t::time_point now {};
  while (!in.done()) {
    const int slot = in.get<std::uint8_t>() % 3;  // 2: an empty slot
    switch (in.get<std::uint8_t>() % 7) {
      case 0: {
        gamepad_state_t s;
        s.button_flags = in.get<std::uint32_t>();
        s.lt = in.get<std::uint8_t>();
        s.rt = in.get<std::uint8_t>();
        s.ls_x = in.get<std::int16_t>();
        s.ls_y = in.get<std::int16_t>();
        s.rs_x = in.get<std::int16_t>();
        s.rs_y = in.get<std::int16_t>();
        input->gamepad_update(slot, s);
        break;
      }
      case 1: {
        gamepad_touch_t t;
        t.id = {slot, 0};
        t.pointer_id = in.get<std::uint8_t>();
        // Floats are raw bit patterns, so NaN, infinities and positions far off the pad occur too.
        t.x = in.get<float>();
        t.y = in.get<float>();
        t.pressure = in.get<float>();
        input->gamepad_touch(t);
        break;
      }
      case 2: {
        gamepad_motion_t m;
        m.id = {slot, 0};
        m.motion_type = in.get<std::uint8_t>() % 4;
        m.x = in.get<float>();
        m.y = in.get<float>();
        m.z = in.get<float>();
        input->gamepad_motion(m);
        break;
      }
      case 3:
        input->gamepad_battery({{slot, 0}, in.get<std::uint8_t>(), in.get<std::uint8_t>()});
        break;
      case 4:
        // The length byte, 0 to 255, is read first, so reports fall on both sides of the 48 bytes
        // that `parse_output_report()` requires.
        ds5->output_report(in.bytes(in.get<std::uint8_t>()));
        break;
      case 5: {
        uinput::rumble_effect_t effect;
        effect.id = in.get<std::uint8_t>() % 10;
        effect.strong = in.get<std::uint16_t>();
        effect.weak = in.get<std::uint16_t>();
        effect.delay = std::chrono::milliseconds(in.get<std::uint16_t>());
        effect.length = std::chrono::milliseconds(in.get<std::uint16_t>());
        xbox->upload(effect, now);
        break;
      }
      default: {
        // Uploads use ids 0 to 9, so 10 and 11 here name effects that were never uploaded.
        const int id = in.get<std::uint8_t>() % 12;
        const int count = in.get<std::int32_t>();
        // Time moves on before the request, by up to 65535 ms, and `advance()` then gets the same
        // instant.
        now += std::chrono::milliseconds(in.get<std::uint16_t>());
        if (count == -1) {
          xbox->erase(id, now);
        } else {
          xbox->play(id, count, now);
        }
        xbox->advance(now);
        break;
      }
    }
    // Emptied after every record, so that feedback does not pile up over a long input.
    while (feedback->peek()) {
      feedback->pop();
    }
  }
  // The configuration outlives this call, and the next input in the same process must not inherit
  // the pad kind.
  config::input = {};
  return 0;
}
