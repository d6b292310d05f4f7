// Virtual input devices that only record what they are asked to do, one line
// per call, for tests of the input core:
//
//   move_mouse 1 -1                     abs_mouse 1920,0 3200x1080 2560,512
//   button_mouse 1 press                scroll 120 / hscroll -120
//   press 0x41 / release 0x10/0x02      (a key; "/flags" when they are not 0)
//   unicode 61c3a9                      (the bytes in hex)
//   alloc_gamepad slot=0 pad=0 type=0 caps=0x0 buttons=0x0
//   gamepad_update 0 buttons=0x20 lt=0 rt=0 ls=0,0 rs=0,0   free_gamepad 0
//   gamepad_touch slot=0 pad=0 event=1 pointer=2 0.5,1 pressure=0.25
//   gamepad_motion slot=0 pad=0 type=2 1,2,3   gamepad_battery slot=0 pad=0 state=3 percentage=50
//   touch event=1 pointer=7 rotation=90 0.5,0.25 pressure=1 area=10,10 at 1920,0 3200x1080
//   pen event=1 tool=1 buttons=0x1 tilt=45 rotation=90 0.5,0.25 pressure=1 area=1,1 at 0,0 1920x1080
//   generic_submit version=1 kind=10 index=0 status=0 token=0x1 word=0x5
//
// Floats are written with up to six significant digits. A session's touch
// screen and pen record into the same log as the devices that made them.
#pragma once

#include "src/platform/input.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vt::test {

class input_recording_t {
public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  // The lines so far, and forgets them.
  std::vector<std::string> take();
  // The gamepad feedback queues handed to alloc_gamepad, in order.
  std::vector<platf::feedback_queue_t> feedback_queues() const;
  void add_feedback_queue(platf::feedback_queue_t queue);
  // How often sessions' generic devices were stopped.
  int generic_stops() const;
  void add_generic_stop();
  // Forgets the lines and the queues.
  void clear();

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<platf::feedback_queue_t> feedback_;
  int generic_stops_ = 0;
};

struct recording_input_options_t {
  // What alloc_gamepad answers.
  int alloc_gamepad_result = 0;
  // What gamepad_types answers; by default every kind can be made.
  std::vector<platf::gamepad_type_t> gamepad_types{
    {"auto", true, {}}, {"xone", true, {}}, {"ds5", true, {}}, {"switch", true, {}}};
  // Whether sessions get generic devices, which record the frames handed
  // to them (the frame callback is never called).
  bool generic_devices = true;
};

class recording_input_t : public platf::input_raw_t {
public:
  explicit recording_input_t(std::shared_ptr<input_recording_t> log, recording_input_options_t options = {});

  void move_mouse(int dx, int dy) override;
  void abs_mouse(const platf::touch_port_t &touch_port, float x, float y) override;
  void button_mouse(int button, bool release) override;
  void scroll(int distance) override;
  void hscroll(int distance) override;
  void keyboard_update(std::uint16_t code, bool release, std::uint8_t flags) override;
  void unicode(const char *utf8, int size) override;
  const std::vector<platf::gamepad_type_t> &gamepad_types() override;
  int alloc_gamepad(const platf::gamepad_id_t &id, const platf::gamepad_arrival_t &arrival,
                    platf::feedback_queue_t feedback) override;
  void free_gamepad(int global_index) override;
  void gamepad_update(int global_index, const platf::gamepad_state_t &state) override;
  void gamepad_touch(const platf::gamepad_touch_t &touch) override;
  void gamepad_motion(const platf::gamepad_motion_t &motion) override;
  void gamepad_battery(const platf::gamepad_battery_t &battery) override;
  std::unique_ptr<platf::client_input_raw_t> allocate_client_input_context() override;
  bool can_make_generic_devices() override;
  std::unique_ptr<platf::generic::devices> make_generic_devices(platf::generic::frame_callback_t callback) override;

private:
  std::shared_ptr<input_recording_t> log_;
  recording_input_options_t options_;
};

} // namespace vt::test
