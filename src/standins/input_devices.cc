// Input the host cannot replay yet: no virtual devices (mouse, keyboard,
// pads, touch screen, pen), no generic devices, no cursor wake. The input core
// runs on top of these and drops what it would hand them.
#include "src/logging.h"
#include "src/platform/generic_devices.h"
#include "src/platform/input.h"

namespace {

constexpr const char *unavailable = "virtual input is not available in this build";

class no_client_input_t : public platf::client_input_raw_t {
public:
  void touch_update(const platf::touch_port_t &, const platf::touch_input_t &) override {}
  void pen_update(const platf::touch_port_t &, const platf::pen_input_t &) override {}
};

class no_input_t : public platf::input_raw_t {
public:
  no_input_t() { BOOST_LOG(logging::info) << "Virtual input is not available in this build"; }

  void move_mouse(int, int) override {}
  void abs_mouse(const platf::touch_port_t &, float, float) override {}
  void button_mouse(int, bool) override {}
  void scroll(int) override {}
  void hscroll(int) override {}
  void keyboard_update(std::uint16_t, bool, std::uint8_t) override {}
  void unicode(const char *, int) override {}
  const std::vector<platf::gamepad_type_t> &gamepad_types() override {
    static const std::vector<platf::gamepad_type_t> types{
      {"auto", true, {}}, {"xone", false, unavailable}, {"ds5", false, unavailable}, {"switch", false, unavailable}};
    return types;
  }
  int alloc_gamepad(const platf::gamepad_id_t &, const platf::gamepad_arrival_t &, platf::feedback_queue_t) override {
    return -1;
  }
  void free_gamepad(int) override {}
  void gamepad_update(int, const platf::gamepad_state_t &) override {}
  void gamepad_touch(const platf::gamepad_touch_t &) override {}
  void gamepad_motion(const platf::gamepad_motion_t &) override {}
  void gamepad_battery(const platf::gamepad_battery_t &) override {}
  std::unique_ptr<platf::client_input_raw_t> allocate_client_input_context() override {
    return std::make_unique<no_client_input_t>();
  }
};

} // namespace

namespace platf {

input_t make_input() {
  return std::make_unique<no_input_t>();
}

void wake_cursor() {}

namespace generic {

struct devices::impl_t {};

devices::devices(frame_callback_t) {}
devices::~devices() = default;
void devices::submit(const zvq_gd_frame &) {}
void devices::stop() {}

} // namespace generic

} // namespace platf
