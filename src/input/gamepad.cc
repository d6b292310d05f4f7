// Gamepad packets: states, arrivals, pad touchpad contacts, motion samples and
// battery reports, each backed by a virtual pad from the 16 process-wide
// slots; and the home button for pads that lack one (back held long enough).
// Runs on the task-pool worker; the `controller` setting switches it off.
#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/input/context.h"

#include <cmath>

using namespace std::literals;

namespace input {

namespace {

constexpr std::uint32_t back_button = 0x20;
constexpr std::uint32_t home_button = 0x400;
constexpr int pad_count = 16;

float clamp01(float v) {
  if (!(v >= 0.0f)) return 0.0f;
  return v > 1.0f ? 1.0f : v;
}

// A motion sample that is not a number becomes 0, so no device converts it.
float finite_or_zero(float v) {
  return std::isfinite(v) ? v : 0.0f;
}

// The pad of a packet when its number is 0..15 and, where asked, it has a
// virtual pad; the warning otherwise.
gamepad_t *pad_of(input_t &input, int n, bool need_slot) {
  if (n < 0 || n >= pad_count) {
    if (client_warning_allowed(input)) {
      BOOST_LOG(logging::warning) << "ControllerNumber out of range [" << n << "]";
    }
    return nullptr;
  }
  auto &pad = input.pads[n];
  if (need_slot && pad.virtual_slot < 0) {
    if (client_warning_allowed(input)) {
      BOOST_LOG(logging::warning) << "ControllerNumber [" << n << "] not allocated";
    }
    return nullptr;
  }
  return &pad;
}

platf::gamepad_id_t id_of(const gamepad_t &pad, int n) {
  return {pad.virtual_slot, static_cast<std::uint8_t>(n)};
}

// A virtual pad for the client's pad n; false when no slot is free or the
// platform cannot make one (it says why itself).
bool allocate(input_t &input, gamepad_t &pad, int n, const platf::gamepad_arrival_t &arrival) {
  const int slot = take_gamepad_slot();
  if (slot < 0) {
    return false;
  }
  if (platf::alloc_gamepad(platform_input.get(), {slot, static_cast<std::uint8_t>(n)}, arrival, input.feedback_mail) != 0) {
    gamepad_slots &= static_cast<std::uint16_t>(~(1u << slot));
    return false;
  }
  pad.virtual_slot = slot;
  return true;
}

// How long the emulated home button stays down: long enough for games to
// see the press. The worker goes on meanwhile.
constexpr auto home_press = 100ms;

void release_home(std::shared_ptr<input_t> input, int n) {
  auto &pad = input->pads[n];
  pad.home_release_task.reset();
  if (pad.virtual_slot < 0) {
    return;  // the pad went away meanwhile
  }
  pad.last_state.button_flags &= ~home_button;
  platf::gamepad_update(platform_input.get(), pad.virtual_slot, pad.last_state);
}

void emulate_home(std::shared_ptr<input_t> input, int n) {
  auto &pad = input->pads[n];
  pad.back_home_task.reset();
  if (pad.virtual_slot < 0) {
    return;  // the pad went away meanwhile
  }
  pad.back_suppressed = true;
  pad.last_state.button_flags &= ~back_button;
  platf::gamepad_update(platform_input.get(), pad.virtual_slot, pad.last_state);
  pad.last_state.button_flags |= home_button;
  platf::gamepad_update(platform_input.get(), pad.virtual_slot, pad.last_state);
  pad.home_release_task = task_pool.pushDelayed(release_home, home_press, input, n).task_id;
}

} // namespace

int take_gamepad_slot() {
  for (int slot = 0; slot < pad_count; ++slot) {
    if (!(gamepad_slots & (1u << slot))) {
      gamepad_slots |= static_cast<std::uint16_t>(1u << slot);
      return slot;
    }
  }
  return -1;
}

void cancel_home_tasks(gamepad_t &pad) {
  for (auto *task : {&pad.back_home_task, &pad.home_release_task}) {
    if (*task) {
      task_pool.cancel(**task);
      task->reset();
    }
  }
}

void release_gamepad(int slot) {
  platf::gamepad_update(platform_input.get(), slot, {});
  platf::free_gamepad(platform_input.get(), slot);
  gamepad_slots &= static_cast<std::uint16_t>(~(1u << slot));
}

void passthrough(std::shared_ptr<input_t> &input, const packet::NV_MULTI_CONTROLLER_PACKET &packet) {
  if (!config::input.controller) {
    return;
  }
  const int n = packet.controllerNumber;
  auto *pad = pad_of(*input, n, false);
  if (!pad) {
    return;
  }
  const bool connected = packet.activeGamepadMask & (1u << n);
  if (connected && pad->virtual_slot < 0 && !allocate(*input, *pad, n, {})) {
    return;
  }
  if (!connected) {
    if (pad_of(*input, n, true)) {
      cancel_home_tasks(*pad);
      release_gamepad(pad->virtual_slot);
      pad->virtual_slot = -1;
      pad->last_state = {};
      pad->back_suppressed = false;
    }
    return;
  }

  platf::gamepad_state_t state{packet.buttons(), packet.leftTrigger, packet.rightTrigger, packet.leftStickX,
                               packet.leftStickY, packet.rightStickX, packet.rightStickY};
  if (pad->back_suppressed) {
    if (!(state.button_flags & back_button)) {
      pad->back_suppressed = false;
    }
    state.button_flags &= ~back_button;
  }
  if (pad->home_release_task) {
    state.button_flags |= home_button;  // the emulated press lasts its time
  }
  const bool back_now = state.button_flags & back_button;
  if (back_now != bool(pad->last_state.button_flags & back_button)) {
    if (back_now && config::input.back_button_timeout.count() >= 0) {
      pad->back_home_task = task_pool.pushDelayed(emulate_home, config::input.back_button_timeout, input, n).task_id;
    } else if (!back_now && pad->back_home_task) {
      task_pool.cancel(*pad->back_home_task);
      pad->back_home_task.reset();
    }
  }
  platf::gamepad_update(platform_input.get(), pad->virtual_slot, state);
  pad->last_state = state;
}

void passthrough(std::shared_ptr<input_t> &input, const packet::NV_CONTROLLER_ARRIVAL_PACKET &packet) {
  if (!config::input.controller) {
    return;
  }
  const int n = packet.controllerNumber;
  auto *pad = pad_of(*input, n, false);
  if (!pad) {
    return;
  }
  if (pad->virtual_slot >= 0) {
    if (client_warning_allowed(*input)) {
      BOOST_LOG(logging::warning) << "ControllerNumber already allocated [" << n << "]";
    }
    return;
  }
  allocate(*input, *pad, n, {packet.type, packet.capabilities, packet.supportedButtonFlags});
}

void passthrough(std::shared_ptr<input_t> &input, const packet::NV_CONTROLLER_TOUCH_PACKET &packet) {
  if (!config::input.controller) {
    return;
  }
  const int n = packet.controllerNumber;
  if (auto *pad = pad_of(*input, n, true)) {
    platf::gamepad_touch(platform_input.get(), {id_of(*pad, n), packet.eventType, packet.pointerId, clamp01(packet.x),
                                                clamp01(packet.y), clamp01(packet.pressure)});
  }
}

void passthrough(std::shared_ptr<input_t> &input, const packet::NV_CONTROLLER_MOTION_PACKET &packet) {
  if (!config::input.controller) {
    return;
  }
  const int n = packet.controllerNumber;
  if (auto *pad = pad_of(*input, n, true)) {
    platf::gamepad_motion(platform_input.get(), {id_of(*pad, n), packet.motionType, finite_or_zero(packet.x),
                                                 finite_or_zero(packet.y), finite_or_zero(packet.z)});
  }
}

void passthrough(std::shared_ptr<input_t> &input, const packet::NV_CONTROLLER_BATTERY_PACKET &packet) {
  if (!config::input.controller) {
    return;
  }
  const int n = packet.controllerNumber;
  if (auto *pad = pad_of(*input, n, true)) {
    platf::gamepad_battery(platform_input.get(), {id_of(*pad, n), packet.batteryState, packet.batteryPercentage});
  }
}

} // namespace input
