// Keys, typed text and the host shortcuts. Runs on the task-pool worker.
// Neither key codes nor text reach the log, except the code of a host
// shortcut that was taken.
#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/input/context.h"
#include "src/video/cursor.h"

#include <fmt/format.h>

namespace input {

namespace {

// Packet modifier bits, also the bits of a synthetic modifier set.
constexpr std::uint8_t shift_bit = 1;
constexpr std::uint8_t control_bit = 2;
constexpr std::uint8_t alt_bit = 4;

// shortcut_mask bits.
constexpr int mask_control = 1;
constexpr int mask_alt = 2;
constexpr int mask_shift = 4;
// All three bits together, 1 | 2 | 4 = 7. key_down compares for equality, so a host shortcut needs
// Control, Alt and Shift down at once.
constexpr int mask_all = mask_control | mask_alt | mask_shift;

constexpr std::uint16_t vk_shift = 0x10;
constexpr std::uint16_t vk_control = 0x11;
constexpr std::uint16_t vk_alt = 0x12;

// The shortcut_mask bit a (bound) key code stands for; 0 for other keys.
int mask_bit_of(std::uint16_t code) {
  // The generic, left and right codes of a modifier share one bit, so 0x10, 0xA0 and 0xA1 all
  // count as Shift.
  switch (code) {
    case 0x10:
    case 0xA0:
    case 0xA1: return mask_shift;
    case 0x11:
    case 0xA2:
    case 0xA3: return mask_control;
    case 0x12:
    case 0xA4:
    case 0xA5: return mask_alt;
    default: return 0;
  }
}

bool is_modifier_key(std::uint16_t code) {
  return mask_bit_of(code) != 0;
}

// Code 0x41 with flags 2 gives 0x4102, so the same code with other flags is held as a separate
// key. release_held_keys unpacks this layout, so the two must change together.
std::uint32_t key_id(std::uint16_t code, std::uint8_t flags) {
  return std::uint32_t(code) << 8 | flags;
}

// The modifiers the client reports down but this host has not seen pressed.
std::uint8_t synthetic_modifiers(const input_t &input, std::uint16_t code, std::uint8_t modifiers) {
  // A modifier gets no synthetic ones: the synthetic Shift would be released right after the
  // client's real Shift went down.
  if (is_modifier_key(code)) {
    return 0;
  }
  std::uint8_t synthetic = 0;
  // The two bit sets are numbered differently (Shift is 1 in the packet, 4 in shortcut_mask), so
  // each is tested by hand. Modifiers 3 with shortcut_mask 4 give 2: Shift is already down, only
  // Control is added.
  if ((modifiers & shift_bit) && !(input.shortcut_mask & mask_shift)) synthetic |= shift_bit;
  if ((modifiers & control_bit) && !(input.shortcut_mask & mask_control)) synthetic |= control_bit;
  if ((modifiers & alt_bit) && !(input.shortcut_mask & mask_alt)) synthetic |= alt_bit;
  return synthetic;
}

void tap(std::uint16_t key) {
  // Checked again here because the task may run well after it was queued.
  if (!config::input.keyboard) {
    return;
  }
  platf::keyboard_update(platform_input.get(), key, false, 0);
  platf::keyboard_update(platform_input.get(), key, true, 0);
}

void key_down(input_t &input, std::uint16_t code, std::uint8_t flags, std::uint8_t modifiers) {
  const auto synthetic = synthetic_modifiers(input, code, modifiers);
  auto &held = held_keys[key_id(code, flags)];
  if (held) {
    return;  // the client's own repeat: no second press, the repeat goes on
  }
  // A taken shortcut leaves held false, so the device sees no press and key_up ignores the release
  // that follows.
  if (input.shortcut_mask == mask_all && run_shortcut(code)) {
    return;
  }
  // There is one repeat task for all keys: the newest key down takes the repeat over from the one
  // before. A delay of zero or less turns repeating off.
  if (key_repeat_task) {
    task_pool.cancel(*key_repeat_task);
    key_repeat_task.reset();
  }
  if (config::input.key_repeat_delay.count() > 0) {
    key_repeat_task = task_pool.pushDelayed(repeat_key_press, config::input.key_repeat_delay, code, flags, synthetic).task_id;
  }
  held = true;
  send_key_with_modifiers(code, false, flags, synthetic);
  // The bound code decides, so a key bound to Control counts as Control for shortcuts.
  input.shortcut_mask |= mask_bit_of(apply_keybinding(code));
}

void key_up(input_t &input, std::uint16_t code, std::uint8_t flags) {
  auto &held = held_keys[key_id(code, flags)];
  if (!held) {
    return;
  }
  // Clearing this also ends the repeat: the pending task is not cancelled but finds the key up
  // when it next fires.
  held = false;
  send_key_with_modifiers(code, true, flags, 0);
  input.shortcut_mask &= ~mask_bit_of(apply_keybinding(code));
}

} // namespace

// A single lookup, not a chain: with A bound to B and B to C, A gives B.
std::uint16_t apply_keybinding(std::uint16_t code) {
  const auto it = config::input.keybindings.find(code);
  return it == config::input.keybindings.end() ? code : static_cast<std::uint16_t>(it->second);
}

void send_key_with_modifiers(std::uint16_t code, bool release, std::uint8_t flags, std::uint8_t synthetic) {
  auto *platform = platform_input.get();
  if (release) {
    platf::keyboard_update(platform, apply_keybinding(code), true, flags);
    return;
  }
  // Synthetic 3 with code 0x41 sends press 0x10, 0x11, 0x41, then release 0x10, 0x11. The
  // modifiers are up again after each press, so a release needs none, and they bypass the key
  // bindings.
  const std::pair<std::uint8_t, std::uint16_t> modifiers[] = {
    {shift_bit, vk_shift}, {control_bit, vk_control}, {alt_bit, vk_alt}};
  for (auto [bit, key] : modifiers) {
    if (synthetic & bit) platf::keyboard_update(platform, key, false, flags);
  }
  platf::keyboard_update(platform, apply_keybinding(code), false, flags);
  for (auto [bit, key] : modifiers) {
    if (synthetic & bit) platf::keyboard_update(platform, key, true, flags);
  }
}

bool run_shortcut(std::uint16_t code) {
  // Raises 0 to 12, so 0x72 asks for display 2. The key is taken even when there is no hub.
  if (code >= 0x70 && code <= 0x7C) {
    BOOST_LOG(logging::debug) << fmt::format("Apply Shortcut: 0x{:02X}", code);
    if (mail::hub) {
      mail::hub->event(mail::switch_display)->raise(code - 0x70);
    }
    return true;
  }
  if (code == 0x4E) {
    BOOST_LOG(logging::debug) << fmt::format("Apply Shortcut: 0x{:02X}", code);
    // This task is the flag's only writer; the capture thread only reads it.
    video::show_cursor.store(!video::show_cursor.load());
    return true;
  }
  return false;
}

void repeat_key_press(std::uint16_t code, std::uint8_t flags, std::uint8_t synthetic) {
  if (!held_keys[key_id(code, flags)]) {
    key_repeat_task.reset();
    return;
  }
  send_key_with_modifiers(code, false, flags, synthetic);
  // The period is in seconds: 0.04 becomes 40,000,000 ns.
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(config::input.key_repeat_period * 1e9));
  key_repeat_task = task_pool.pushDelayed(repeat_key_press, period, code, flags, synthetic).task_id;
}

// Sends each release with the flags of its press. A repeat still pending then finds its key up and
// stops.
void release_held_keys() {
  for (auto &[id, held] : held_keys) {
    if (held) {
      platf::keyboard_update(platform_input.get(), apply_keybinding(static_cast<std::uint16_t>(id >> 8)), true,
                             static_cast<std::uint8_t>(id & 0xFF));
      held = false;
    }
  }
}

void passthrough(std::shared_ptr<input_t> &input, const packet::NV_KEY_PACKET &packet, bool release) {
  if (!config::input.keyboard) {
    return;
  }
  // Only the low byte is the key: 0x0141 becomes 0x41.
  const std::uint16_t code = packet.keyCode & 0xFF;
  if (release) {
    key_up(*input, code, packet.flags);
  } else {
    key_down(*input, code, packet.flags, packet.modifiers);
  }
}

void passthrough(std::shared_ptr<input_t> &, const packet::NV_UTF8_TEXT_PACKET &packet) {
  if (config::input.keyboard) {
    platf::unicode(platform_input.get(), packet.text, packet.length);
  }
}

void synthesize_keypress(std::uint16_t key) {
  if (config::input.keyboard) {
    task_pool.push(tap, key);
  }
}

void synthesize_keypress_delayed(std::uint16_t key, int delay_ms) {
  if (!config::input.keyboard) {
    return;
  }
  // Zero and negative delays go through the undelayed path.
  if (delay_ms < 1) {
    synthesize_keypress(key);
    return;
  }
  task_pool.pushDelayed(tap, std::chrono::milliseconds(delay_ms), key);
}

} // namespace input
