// What a client's generic-device frames do to a session's devices, over the
// recording uinput layer, without the worker's thread: the input is a run of
// steps, each a byte choosing what happens next: a frame from the client
// (112 bytes follow), the clock moving on and the worker's pass, or a
// program's force-feedback request on the device of a slot (the event or the
// effect follows). Every frame towards the client must be well formed.
#include "src/platform/linux/input/generic_devices.h"
#include "src/platform/linux/input/testing/recording_uinput.h"

#include <linux/input.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

using platf::generic::time_point;

class reader_t {
public:
  reader_t(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  template <class T>
  T get() {
    T value {};
    const std::size_t n = std::min(sizeof(T), size_ - pos_);
    std::memcpy(&value, data_ + pos_, n);
    pos_ += n;
    return value;
  }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void check(const zvq_gd_frame &frame) {
  if (frame.version != 1 || frame.index >= platf::generic::slot_count || frame.kind < 4 || frame.kind > 12 ||
      frame.kind == 10 || frame.token == 0) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto backend = std::make_shared<platf::uinput::testing::recording_backend_t>();
  time_point now {};
  platf::generic::slots_t slots(backend, check, [&] { return now; });
  // The device of each slot, as the recording layer made it.
  const auto device_of = [&](std::uint8_t slot) -> std::shared_ptr<platf::uinput::testing::recorded_device_t> {
    const auto name_prefix = "Quellaris ";
    for (const auto &device : backend->devices()) {
      if (device->alive() && device->desc().name.starts_with(name_prefix) && slot-- == 0) {
        return device;
      }
    }
    return nullptr;
  };
  reader_t in(data, size);
  while (!in.done()) {
    const auto step = in.get<std::uint8_t>();
    switch (step % 4) {
      case 0:
        slots.handle(in.get<zvq_gd_frame>());
        break;
      case 1:
        now += std::chrono::milliseconds(in.get<std::uint16_t>());
        if (step & 0x80) slots.remove_all();
        slots.remove_silent();
        slots.service();
        break;
      case 2:
        if (auto device = device_of(step >> 2 & 7)) {
          const auto type = in.get<std::uint8_t>() & 1 ? EV_UINPUT : EV_FF;
          device->request({static_cast<std::uint16_t>(type), in.get<std::uint16_t>(), in.get<std::int32_t>()});
        }
        break;
      default:
        if (auto device = device_of(step >> 2 & 7)) {
          if (step & 0x80) {
            device->request_erase(in.get<std::int16_t>());
          } else {
            device->request_upload(in.get<ff_effect>());
          }
        }
        break;
    }
  }
  return 0;
}
