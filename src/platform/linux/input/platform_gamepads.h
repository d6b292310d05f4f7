// The 16 virtual pad slots of the platform input: which kinds of pad this
// host can make, the choice of kind for a client's pad, the pads themselves,
// and their feedback towards the client's session.
#pragma once

#include "src/platform/input.h"
#include "src/platform/linux/input/uhid.h"
#include "src/platform/linux/input/uinput.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platf {
// A virtual pad and what its feedback last sent (platform_gamepads.cc).
struct joypad_state;
} // namespace platf

namespace platf::uinput {

class gamepad_slots_t {
public:
  static constexpr int slot_count = 16;
  // Says that a pad could not be made: the prefix names its kind.
  using failure_log_t = std::function<void(const std::string &prefix, const std::string &error)>;

  gamepad_slots_t(std::shared_ptr<backend_t> uinput, std::shared_ptr<uhid::backend_t> uhid, failure_log_t failed);
  ~gamepad_slots_t();
  gamepad_slots_t(const gamepad_slots_t &) = delete;
  gamepad_slots_t &operator=(const gamepad_slots_t &) = delete;

  // The first call makes and drops one pad of each kind to learn which can
  // be made; every call says which cannot. From any thread.
  const std::vector<gamepad_type_t> &types();

  int alloc(const gamepad_id_t &id, const gamepad_arrival_t &arrival, feedback_queue_t feedback);
  void free(int global_index);
  void update(int global_index, const gamepad_state_t &state);
  void touch(const gamepad_touch_t &touch);
  void motion(const gamepad_motion_t &motion);
  void battery(const gamepad_battery_t &battery);

private:
  joypad_state *slot(int global_index) const;

  std::shared_ptr<backend_t> uinput_;
  std::shared_ptr<uhid::backend_t> uhid_;
  failure_log_t failed_;
  std::mutex types_mutex_;
  std::optional<std::vector<gamepad_type_t>> types_;
  std::array<std::shared_ptr<joypad_state>, slot_count> slots_;
};

} // namespace platf::uinput
