// Client text and pointer records, as they come off the wire, through the
// virtual devices (over the recording layer): operations are read from the
// input one after another until it runs out.
#include "src/platform/linux/input/platform_input.h"
#include "src/platform/linux/input/testing/recording_uinput.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Reads values off the input in memory order. Near the end, get() fills what it can and leaves the
// rest 0: with 2 bytes left, a 4-byte value gets those two and two zero bytes, and done() turns
// true. At the end it returns 0 and moves nothing.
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
  std::size_t left() const { return size_ - pos_; }
  const char *here() const { return reinterpret_cast<const char *>(data_ + pos_); }
  void skip(std::size_t n) { pos_ += std::min(n, left()); }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace platf;
  uinput::options_t options;
  options.backend = std::make_shared<uinput::testing::recording_backend_t>();
  options.key_repeat_period = std::chrono::milliseconds(0);
  // Delays taken through this hook return at once, so they cost the run no time.
  options.sleep = [](auto) {};
  auto input = uinput::make_input(std::move(options));
  auto client = input->allocate_client_input_context();
  reader_t in(data, size);
  // The devices are made anew for each input but kept across its operations, so a later operation
  // meets the state that earlier ones left, such as fingers still down.
  while (!in.done()) {
    // Every byte value selects an operation: 13 gives 1, a touch, and 5, 11 or 17 reach the
    // default branch.
    switch (in.get<std::uint8_t>() % 6) {
      case 0: {
        const auto n = std::min<std::size_t>(in.get<std::uint8_t>(), in.left());
        input->unicode(in.here(), static_cast<int>(n));
        in.skip(n);
        break;
      }
      case 1: {
        touch_input_t t;
        // Fields are passed on exactly as read, so unknown event types, NaN and infinite
        // coordinates all reach the device code.
        t.event_type = in.get<std::uint8_t>();
        t.rotation = in.get<std::uint16_t>();
        t.pointer_id = in.get<std::uint32_t>();
        t.x = in.get<float>();
        t.y = in.get<float>();
        t.pressure_or_distance = in.get<float>();
        client->touch_update({}, t);
        break;
      }
      case 2: {
        pen_input_t p;
        p.event_type = in.get<std::uint8_t>();
        p.tool_type = in.get<std::uint8_t>();
        p.pen_buttons = in.get<std::uint8_t>();
        p.tilt = in.get<std::uint8_t>();
        p.rotation = in.get<std::uint16_t>();
        p.x = in.get<float>();
        p.y = in.get<float>();
        p.pressure_or_distance = in.get<float>();
        client->pen_update({}, p);
        break;
      }
      case 3: {
        touch_port_t port;
        port.width = in.get<std::int32_t>();
        port.height = in.get<std::int32_t>();
        // Read in a statement of its own because the order in which arguments are evaluated is
        // unspecified; this way x always comes before y in the input.
        const auto x = in.get<float>();
        input->abs_mouse(port, x, in.get<float>());
        break;
      }
      case 4:
        input->button_mouse(in.get<std::int32_t>(), in.get<std::uint8_t>() & 1);
        input->scroll(in.get<std::int32_t>());
        input->hscroll(in.get<std::int32_t>());
        break;
      default:
        input->keyboard_update(in.get<std::uint16_t>(), in.get<std::uint8_t>() & 1, 0);
        input->move_mouse(in.get<std::int32_t>(), in.get<std::int32_t>());
        break;
    }
  }
  return 0;
}
