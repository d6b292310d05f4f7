/*
 * Keeps the virtual gamepads of a session's slots and carries their feedback back to the client.
 * alloc picks a kind of pad from the settings and the client's report, builds it over uinput or
 * uhid, and stores it in its slot. Later updates look the pad up by slot number, and touch, motion
 * and battery go on only if it is a DualSense. Feedback runs the other way, through callbacks that
 * share a small state with the slot and drop repeated rumble and light-bar messages.
 */
#include "src/platform/linux/input/platform_gamepads.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/platform/linux/input/gamepads.h"

#include <algorithm>
#include <cstdio>
#include <numbers>
#include <variant>

namespace platf {

// What a pad's feedback callbacks share: the session's queue, the pad's
// number as the client counts it, and the last rumble and light-bar
// messages sent, against repeats. Zero-filled, so a first rumble of (0, 0)
// is a repeat while the first light-bar colour is not. Touched only by the
// pad's own feedback thread.
struct pad_feedback_state_t {
  feedback_queue_t queue;
  std::uint8_t client_index = 0;
  gamepad_feedback_msg_t last_rumble {};
  gamepad_feedback_msg_t last_rgb_led {};

  // A session may come without a queue, in which case messages are dropped here and callers need
  // no check.
  void raise(const gamepad_feedback_msg_t &msg) const {
    if (queue) {
      queue->raise(msg);
    }
  }
};

// The pad's callbacks hold shares of the feedback state as well, so it lives until both the slot
// and the callbacks have let go of it.
struct joypad_state {
  std::variant<std::unique_ptr<uinput::uinput_pad_t>, std::unique_ptr<uinput::dualsense_t>> joypad;
  std::shared_ptr<pad_feedback_state_t> feedback;
};

} // namespace platf

namespace platf::uinput {
namespace {

enum class kind_e {
  xbox_one,
  dualsense,
  switch_pro,
};

// The types list names them so.
const char *type_name(kind_e kind) {
  switch (kind) {
    case kind_e::xbox_one: return "xone";
    case kind_e::dualsense: return "ds5";
    default: return "switch";
  }
}

const char *failure_prefix(kind_e kind) {
  switch (kind) {
    case kind_e::xbox_one: return "Unable to create virtual Xbox One controller: ";
    case kind_e::dualsense: return "Unable to create virtual DualShock 5 controller: ";
    default: return "Unable to create virtual Switch Pro controller: ";
  }
}

constexpr std::uint16_t cap_touchpad = 0x08;
// Two bits in one mask: a test with & succeeds if either is set, so a pad with just one of the two
// sensors counts as having motion.
constexpr std::uint16_t cap_motion = 0x10 | 0x20;
constexpr std::uint16_t cap_rgb_led = 0x80;

// The reason is the tail of a log line that starts with "Gamepad" and the slot number, hence its
// leading space.
struct choice_t {
  kind_e kind;
  const char *why;
};

// The configured kind, or the one the client's pad suggests.
choice_t choose(const gamepad_arrival_t &arrival) {
  const auto &setting = config::input.gamepad;
  if (setting == "ds5") return {kind_e::dualsense, " will be DualSense 5 controller (manual selection)"};
  if (setting == "switch") return {kind_e::switch_pro, " will be Nintendo Pro controller (manual selection)"};
  if (setting == "xone") return {kind_e::xbox_one, " will be Xbox One controller (manual selection)"};
  switch (arrival.type) {
    case 1: return {kind_e::xbox_one, " will be Xbox One controller (auto-selected by client-reported type)"};
    case 2: return {kind_e::dualsense, " will be DualShock 5 controller (auto-selected by client-reported type)"};
    case 3: return {kind_e::switch_pro, " will be Nintendo Pro controller (auto-selected by client-reported type)"};
    default: break;
  }
  if (config::input.motion_as_ds4 && (arrival.capabilities & cap_motion)) {
    return {kind_e::dualsense, " will be DualShock 5 controller (auto-selected by motion sensor presence)"};
  }
  if (config::input.touchpad_as_ds4 && (arrival.capabilities & cap_touchpad)) {
    return {kind_e::dualsense, " will be DualShock 5 controller (auto-selected by touchpad presence)"};
  }
  return {kind_e::xbox_one, " will be Xbox One controller (default)"};
}

// Only logs; the choice stands. A DualSense is checked for what the client's pad lacks, the other
// kinds for what the client's pad has and they cannot pass on.
void warn_capabilities(int index, kind_e kind, std::uint16_t caps) {
  const auto warn = [index](const char *text) { BOOST_LOG(logging::warning) << "Gamepad " << index << text; };
  if (kind == kind_e::dualsense) {
    if (!(caps & cap_motion)) {
      warn(" is emulating a DualShock 5 controller, but the client gamepad doesn't have motion sensors active");
    }
    if (!(caps & cap_touchpad)) {
      warn(" is emulating a DualShock 5 controller, but the client gamepad doesn't have a touchpad");
    }
    return;
  }
  if (caps & cap_motion) {
    warn(" has motion sensors, but they are not usable when emulating a joypad different from DS5");
  }
  if (caps & cap_touchpad) {
    warn(" has a touchpad, but it is not usable when emulating a joypad different from DS5");
  }
  if (caps & cap_rgb_led) {
    warn(" has an RGB LED, but it is not usable when emulating a joypad different from DS5");
  }
}

// The DualSense's fixed address for a slot: a locally administered one, so
// that the kernel's driver keeps the pads of different slots apart.
std::string mac_of_slot(int global_index) {
  // Only 0 to 255 fits the two hex digits of the last byte. Outside that range, or with random
  // addresses configured, the result is empty.
  if (config::input.ds5_inputtino_randomize_mac || global_index < 0 || global_index > 255) {
    return {};
  }
  // Seventeen characters and the terminator. Slot 10 gives 02:00:00:00:00:0a.
  char text[18];
  std::snprintf(text, sizeof text, "02:00:00:00:00:%02x", global_index);
  return text;
}

// Each callback captures the shared pointer by value, so the state stays valid for as long as the
// pad can still call back.
pad_feedback_t callbacks(const std::shared_ptr<pad_feedback_state_t> &state, bool dualsense) {
  const auto u16 = [](int v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 0xFFFF)); };
  const auto u8 = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 0xFF)); };
  pad_feedback_t feedback;
  feedback.rumble = [state, u16](int low, int high) {
    const auto &last = state->last_rumble;
    const auto msg = gamepad_feedback_msg_t::make_rumble(state->client_index, u16(low), u16(high));
    // Compared after clamping, so two different inputs above 0xFFFF count as the same rumble. The
    // type is checked first because the data is only meaningful as a rumble if a rumble was
    // stored.
    if (last.type == gamepad_feedback_e::rumble && last.data.rumble.low_freq == msg.data.rumble.low_freq &&
        last.data.rumble.high_freq == msg.data.rumble.high_freq) {
      return;  // a repeat
    }
    state->raise(msg);
    state->last_rumble = msg;
  };
  // Other pads get the rumble callback alone; the light-bar and trigger callbacks stay empty.
  if (!dualsense) {
    return feedback;
  }
  feedback.lightbar = [state, u8](int r, int g, int b) {
    const auto &last = state->last_rgb_led;
    const auto msg = gamepad_feedback_msg_t::make_rgb_led(state->client_index, u8(r), u8(g), u8(b));
    if (last.type == gamepad_feedback_e::rgb_led && last.data.rgb_led.r == msg.data.rgb_led.r &&
        last.data.rgb_led.g == msg.data.rgb_led.g && last.data.rgb_led.b == msg.data.rgb_led.b) {
      return;
    }
    state->raise(msg);
    state->last_rgb_led = msg;
  };
  // Every trigger effect goes out: a game may set the same one again after the client lost it.
  feedback.trigger_effect = [state](const trigger_effect_t &e) {
    state->raise(gamepad_feedback_msg_t::make_adaptive_triggers(state->client_index, e.event_flags, e.type_left,
                                                                e.type_right, e.left, e.right));
  };
  return feedback;
}

using pad_variant_t = decltype(joypad_state::joypad);

// Brings the two creation paths to one result type. The DualSense takes the address and the whole
// set of callbacks, while a uinput pad takes only the rumble and ignores the address.
util::expected_t<pad_variant_t> make_pad(kind_e kind, backend_t &uinput, uhid::backend_t &uhid,
                                         const std::string &mac, pad_feedback_t feedback) {
  using result_t = util::expected_t<pad_variant_t>;
  if (kind == kind_e::dualsense) {
    auto pad = dualsense_t::create(uhid, mac, std::move(feedback));
    return pad ? result_t(pad_variant_t(std::move(*pad))) : result_t::failure(pad.error());
  }
  auto pad = uinput_pad_t::create(uinput, kind == kind_e::xbox_one ? pad_kind_e::xbox_one : pad_kind_e::switch_pro,
                                  std::move(feedback.rumble));
  return pad ? result_t(pad_variant_t(std::move(*pad))) : result_t::failure(pad.error());
}

} // namespace

gamepad_slots_t::gamepad_slots_t(std::shared_ptr<backend_t> uinput, std::shared_ptr<uhid::backend_t> uhid,
                                 failure_log_t failed)
    : uinput_(std::move(uinput)), uhid_(std::move(uhid)), failed_(std::move(failed)) {}

gamepad_slots_t::~gamepad_slots_t() = default;

// The lock is held through the probing, so callers that arrive meanwhile wait and then share its
// result. The list is filled once and not changed afterwards, so the returned reference stays good
// after the lock is released.
const std::vector<gamepad_type_t> &gamepad_slots_t::types() {
  std::lock_guard lock(types_mutex_);
  if (!types_) {
    std::vector<gamepad_type_t> types {{"auto", true, {}}, {"xone", false, {}}, {"ds5", false, {}}, {"switch", false, {}}};
    // A probe pad of each kind: made, and dropped again at once.
    for (const auto kind : {kind_e::dualsense, kind_e::switch_pro, kind_e::xbox_one}) {
      const auto made = make_pad(kind, *uinput_, *uhid_, {}, {});
      // The iterator is dereferenced unchecked, so the list above must have an entry for the name
      // of each probed kind. "auto" is not probed and stays enabled.
      auto &type = *std::find_if(types.begin(), types.end(), [&](const auto &t) { return t.name == type_name(kind); });
      type.enabled = made.has_value();
      type.reason = made ? std::string {} : made.error();
    }
    types_ = std::move(types);
  }
  for (const auto &type : *types_) {
    if (!type.enabled) {
      BOOST_LOG(logging::warning) << "Gamepad " << type.name << " is disabled due to " << type.reason;
    }
  }
  return *types_;
}

// Returns 0 on success and -1 if the slot number is out of range or the pad cannot be made. In
// both failures the slot keeps what it held.
int gamepad_slots_t::alloc(const gamepad_id_t &id, const gamepad_arrival_t &arrival, feedback_queue_t feedback) {
  if (id.global_index < 0 || id.global_index >= slot_count) {
    return -1;
  }
  auto choice = choose(arrival);
  {
    // "auto" does not pick a kind this host is known not to make.
    std::lock_guard lock(types_mutex_);
    // Until types() has run there is no knowledge to go by, and each kind counts as usable.
    const auto usable = [&](kind_e kind) {
      return !types_ || std::any_of(types_->begin(), types_->end(),
                                    [&](const auto &t) { return t.name == type_name(kind) && t.enabled; });
    };
    const bool manual = config::input.gamepad == "ds5" || config::input.gamepad == "switch" ||
                        config::input.gamepad == "xone";
    // A manual choice is kept even if the probe failed, so the user gets the creation error
    // instead of a different pad.
    if (!manual && !usable(choice.kind)) {
      // Xbox One is tried before Switch Pro. If neither is usable the first choice stays, and
      // making it below reports the failure.
      for (const auto kind : {kind_e::xbox_one, kind_e::switch_pro}) {
        if (usable(kind)) {
          choice = {kind, kind == kind_e::xbox_one ? " will be Xbox One controller (the chosen kind cannot be made)"
                                                   : " will be Nintendo Pro controller (the chosen kind cannot be made)"};
          break;
        }
      }
    }
  }
  BOOST_LOG(logging::info) << "Gamepad " << id.global_index << choice.why;
  warn_capabilities(id.global_index, choice.kind, arrival.capabilities);

  auto state = std::make_shared<joypad_state>();
  // Filled in before the pad is made, because the pad's callbacks may use the queue and client
  // number as soon as it exists.
  auto shared = std::make_shared<pad_feedback_state_t>();
  shared->queue = feedback;
  shared->client_index = id.client_relative_index;
  const bool dualsense = choice.kind == kind_e::dualsense;
  auto pad = make_pad(choice.kind, *uinput_, *uhid_, dualsense ? mac_of_slot(id.global_index) : std::string {},
                      callbacks(shared, dualsense));
  if (!pad) {
    failed_(failure_prefix(choice.kind), pad.error());
    return -1;
  }
  state->joypad = std::move(*pad);
  state->feedback = std::move(shared);
  if (dualsense) {
    // The client turns on the pad's sensors at this rate.
    state->feedback->raise(gamepad_feedback_msg_t::make_motion_event_state(id.client_relative_index, 100, 1));
    state->feedback->raise(gamepad_feedback_msg_t::make_motion_event_state(id.client_relative_index, 100, 2));
  }
  // Stored last, once the pad is complete; any earlier pad in this slot is released by the
  // assignment.
  slots_[static_cast<std::size_t>(id.global_index)] = std::move(state);
  return 0;
}

// Gives null both for a number out of range and for an empty slot, so the methods below need just
// one check before they ignore a call.
joypad_state *gamepad_slots_t::slot(int global_index) const {
  if (global_index < 0 || global_index >= slot_count) {
    return nullptr;
  }
  return slots_[static_cast<std::size_t>(global_index)].get();
}

void gamepad_slots_t::free(int global_index) {
  if (slot(global_index)) {
    slots_[static_cast<std::size_t>(global_index)].reset();
  }
}

void gamepad_slots_t::update(int global_index, const gamepad_state_t &state) {
  if (auto *pad = slot(global_index)) {
    // The variant's two pad types need share no base class, only an update that takes this state.
    std::visit([&](auto &joypad) { joypad->update(state); }, pad->joypad);
  }
}

namespace {

// Accepts null, so a slot lookup can be passed straight in. An empty slot and a pad of another
// kind both come back as null.
dualsense_t *dualsense_of(joypad_state *pad) {
  if (!pad) {
    return nullptr;
  }
  auto *ds = std::get_if<std::unique_ptr<dualsense_t>>(&pad->joypad);
  return ds ? ds->get() : nullptr;
}

} // namespace

void gamepad_slots_t::touch(const gamepad_touch_t &touch) {
  auto *pad = dualsense_of(slot(touch.id.global_index));
  if (!pad) {
    return;
  }
  // On the pad, whatever the record says (the input core bounds them already).
  const auto unit = [](float v) { return v >= 0.0f ? std::min(v, 1.0f) : 0.0f; };
  // Pressure alone decides between down and up: 0.6 places or moves the finger, while 0.5 or less
  // lifts it, whatever the position says.
  if (touch.pressure > 0.5f) {
    const float x = unit(touch.x) * static_cast<float>(dualsense::touchpad_width);
    const float y = unit(touch.y) * static_cast<float>(dualsense::touchpad_height);
    pad->place_finger(touch.pointer_id, static_cast<int>(x), static_cast<int>(y));
  } else {
    pad->lift_finger(touch.pointer_id);
  }
}

void gamepad_slots_t::motion(const gamepad_motion_t &motion) {
  auto *pad = dualsense_of(slot(motion.id.global_index));
  if (!pad) {
    return;
  }
  // Acceleration passes through unchanged, while rotation is converted from degrees to radians:
  // 180 becomes about 3.14. Other motion types are ignored.
  if (motion.motion_type == 1) {
    pad->acceleration(motion.x, motion.y, motion.z);
  } else if (motion.motion_type == 2) {
    constexpr double to_radians = std::numbers::pi / 180.0;
    pad->rotation(static_cast<float>(motion.x * to_radians), static_cast<float>(motion.y * to_radians),
                  static_cast<float>(motion.z * to_radians));
  }
}

void gamepad_slots_t::battery(const gamepad_battery_t &battery) {
  auto *pad = dualsense_of(slot(battery.id.global_index));
  // A percentage of 0xFF is not a level, so the pad keeps the one it has.
  if (!pad || battery.percentage == 0xFF) {
    return;
  }
  switch (battery.state) {
    case 2: return pad->battery(0, battery.percentage);  // discharging
    case 3: return pad->battery(1, battery.percentage);  // charging
    case 5: return pad->battery(2, battery.percentage);  // full
    // Other states are ignored together with their percentage, leaving the last battery report in
    // place.
    default: return;
  }
}

} // namespace platf::uinput
