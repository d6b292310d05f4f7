/*
 * Turns a client's frames into virtual joysticks and wheels made through uinput, and carries the
 * force-feedback requests of local programs back to the client as frames. submit() checks a
 * frame's header and queues it under the mutex; one worker thread takes the queue in batches,
 * hands the frames to slots_t and then services the devices. A slot holds at most one device,
 * identified by its token, and tokens and sequence numbers are compared in wrapping order so that
 * late or repeated frames do not act twice. Uploads and erasures stay pending until a client's
 * answer, a time-out or the device's end releases the waiting program. While the worker runs it
 * alone touches the slots, which therefore carry no lock.
 */
#include "src/platform/linux/input/generic_devices.h"

#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/core/thread_annotations.h"

#include <linux/input.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platf::generic {

// ---- frame bytes -------------------------------------------------------------------------

namespace {

// Offsets count from the frame's first byte, as on the wire.
const std::uint8_t *bytes(const zvq_gd_frame &frame) {
  return reinterpret_cast<const std::uint8_t *>(&frame);
}
std::uint8_t *bytes(zvq_gd_frame &frame) {
  return reinterpret_cast<std::uint8_t *>(&frame);
}

// The copy through memcpy works at any offset, aligned or not, and keeps the machine's byte order.
// Nothing checks `at`, so callers must keep at + sizeof(T) within the frame.
template <class T>
T get(const zvq_gd_frame &frame, std::size_t at) {
  T value;
  std::memcpy(&value, bytes(frame) + at, sizeof value);
  return value;
}

// The argument's type decides how many bytes are written: an std::int16_t fills two, an int four.
// Cast the value first when the field's width differs from the variable's.
template <class T>
void put(zvq_gd_frame &frame, std::size_t at, T value) {
  std::memcpy(bytes(frame) + at, &value, sizeof value);
}

// The kind's 32-bit word: a sequence number, a request id or a layout version.
std::uint32_t word(const zvq_gd_frame &frame) {
  return get<std::uint32_t>(frame, 8);
}

frame_kind_e kind(const zvq_gd_frame &frame) {
  return static_cast<frame_kind_e>(frame.kind);
}

// b is later than a in serial-number order (wrapping 32-bit, read as signed).
bool newer(std::uint32_t b, std::uint32_t a) {
  // Unsigned subtraction wraps, so 1 counts as newer than 0xFFFFFFFF: the difference is 2. Equal
  // numbers give 0 and are not newer, which is how repeats get filtered out.
  return static_cast<std::int32_t>(b - a) > 0;
}

// A frame towards the client: version 1, the slot, the token, the word and
// byte 12; every other byte zero.
zvq_gd_frame make_frame(frame_kind_e kind, int slot, std::uint8_t status, std::uint32_t token, std::uint32_t word,
                        std::uint8_t byte12 = 0) {
  zvq_gd_frame frame {};
  frame.version = 1;
  frame.kind = static_cast<std::uint8_t>(kind);
  frame.index = static_cast<std::uint8_t>(slot);
  frame.status = status;
  frame.token = token;
  put(frame, 8, word);
  bytes(frame)[12] = byte12;
  return frame;
}

// Create-frame fields.
constexpr std::size_t at_axes = 12, at_buttons = 13, at_hats = 14, at_type = 15, at_product = 16, at_version = 18,
                      at_effects = 20, at_waveforms = 24, at_max_effects = 28, at_ff_axes = 30, at_ff_extras = 31,
                      at_name = 32, at_remap = 71, at_initial = 72;
// State-frame fields.
constexpr std::size_t at_values = 12, at_button_bits = 44, at_hat_bytes = 60;

// Bit 0 stays unused in both masks so that a bit's position equals the 1-based number sent in
// uploads.
constexpr std::uint32_t effect_bits = 0xFE;   // bits 1..7
constexpr std::uint32_t waveform_bits = 0x1E;  // bits 1..4
// FF_PERIODIC is the third entry of effect_codes, so its number is 3 and its mask bit is bit 3.
// Reordering that table would break this constant.
constexpr std::uint32_t periodic_bit = 1u << 3;

// Effect-mask bit i + 1 and the effect type number i + 1 of an upload.
constexpr std::array<std::uint16_t, 7> effect_codes {FF_CONSTANT, FF_RAMP,    FF_PERIODIC, FF_SPRING,
                                                     FF_DAMPER,   FF_INERTIA, FF_FRICTION};
// Waveform-mask bit i + 1 and the waveform number i + 1 of an upload.
constexpr std::array<std::uint16_t, 4> waveform_codes {FF_SINE, FF_TRIANGLE, FF_SAW_UP, FF_SAW_DOWN};

// The 1-based number of `code` in `codes`, 0 when it is none of them.
template <std::size_t N>
std::uint8_t number_of(const std::array<std::uint16_t, N> &codes, std::uint16_t code) {
  // For example, FF_SAW_UP sits at index 2 of waveform_codes and yields 3. Since 0 means not
  // found, callers can test the result before using it as a bit position.
  const auto it = std::find(codes.begin(), codes.end(), code);
  return it == codes.end() ? 0 : static_cast<std::uint8_t>(it - codes.begin() + 1);
}

constexpr std::uint16_t our_vendor = 0xBEEF;

} // namespace

// The bound on index is what lets handle() and create() use it directly as an array subscript. A
// zero token is refused because create() reads 0 in last_tokens_ as no token yet.
bool header_ok(const zvq_gd_frame &frame) {
  return frame.version == 1 && frame.kind >= 1 && frame.kind <= 12 && frame.index < slot_count && frame.status <= 4 &&
         frame.token != 0;
}

// Copies the fields out first and judges them together at the end, so a description is returned
// only if it passes as a whole. The other functions here rely on these limits and do not check
// them again.
std::optional<description_t> read_create(const zvq_gd_frame &frame) {
  description_t d;
  d.axes = bytes(frame)[at_axes];
  d.buttons = bytes(frame)[at_buttons];
  d.hats = bytes(frame)[at_hats];
  d.type = bytes(frame)[at_type];
  d.product = get<std::uint16_t>(frame, at_product);
  d.version = get<std::uint16_t>(frame, at_version);
  d.effects = get<std::uint32_t>(frame, at_effects);
  d.waveforms = get<std::uint32_t>(frame, at_waveforms);
  d.max_effects = get<std::uint16_t>(frame, at_max_effects);
  d.ff_axes = bytes(frame)[at_ff_axes];
  d.ff_extras = bytes(frame)[at_ff_extras];
  const auto *name = reinterpret_cast<const char *>(bytes(frame) + at_name);
  // strnlen stops at the field's end, so a name that fills its field without a terminating zero is
  // not read past it.
  d.name.assign(name, strnlen(name, name_bytes));
  const std::uint8_t remap = bytes(frame)[at_remap];
  d.remap = remap == 1;
  for (std::size_t i = 0; i < max_axes; ++i) {
    d.initial[i] = get<std::int16_t>(frame, at_initial + 2 * i);
  }

  // Force feedback is all or nothing: with any effect bit set, max_effects must be 1 to 16 and
  // ff_axes 1 or 2; with none, those two and ff_extras must be zero. Likewise waveforms must be
  // given exactly when the periodic effect is offered.
  const bool ff = d.effects != 0;
  const bool ok = frame.status == 0 && word(frame) == 1 && d.axes <= max_axes && d.buttons <= max_buttons &&
                  d.hats <= max_hats && (d.axes | d.buttons | d.hats) != 0 && (d.type == 1 || d.type == 2) &&
                  (d.effects & ~effect_bits) == 0 && (d.waveforms & ~waveform_bits) == 0 &&
                  (d.waveforms != 0) == ((d.effects & periodic_bit) != 0) && d.max_effects <= 16 && d.ff_axes <= 2 &&
                  d.ff_extras <= 3 && remap <= 1 &&
                  (ff ? d.max_effects != 0 && d.ff_axes != 0
                      : d.ff_axes == 0 && d.ff_extras == 0 && d.max_effects == 0);
  return ok ? std::optional(std::move(d)) : std::nullopt;
}

// Gives the same code for the same axis at creation and in each state frame, as both call it with
// the same description. `axis` must be below max_axes, and the codes within one device must stay
// distinct, or two axes would drive one.
std::uint16_t axis_code(const description_t &device, std::size_t axis) {
  static constexpr std::array<std::uint16_t, max_axes> codes {
    ABS_X,        ABS_Y,     ABS_Z,   ABS_RX,       ABS_RY,     ABS_RZ,     ABS_THROTTLE,   ABS_RUDDER,
    ABS_WHEEL,    ABS_GAS,   ABS_BRAKE, ABS_DISTANCE, ABS_TILT_X, ABS_TILT_Y, ABS_TOOL_WIDTH, ABS_VOLUME};
  if (device.remap) {
    // A pedal set: brake and gas first, as wheels' pedals report them.
    if (device.type == 2 && device.axes >= 1 && device.axes <= 3 && device.buttons == 0 && device.hats == 0) {
      if (axis == 0) return ABS_BRAKE;
      if (axis == 1) return ABS_GAS;
    } else if (device.axes > 6) {
      // With more than six axes this swaps table entries instead of adding codes: 6 and 10 trade
      // throttle and brake, 7 and 9 trade rudder and gas. Axis 8 keeps ABS_WHEEL, so no code
      // appears twice.
      switch (axis) {
        case 6: return ABS_BRAKE;
        case 7: return ABS_GAS;
        case 9: return ABS_RUDDER;
        case 10: return ABS_THROTTLE;
        default: break;
      }
    }
  }
  return codes[axis];
}

// Each range adds a base chosen so that its first index lands on the first code of a block: 48
// gives 0x1F0 + 0x30 = 0x220, 52 gives 0x28C + 0x34 = 0x2C0, and 112 gives 0x90 + 0x70 = 0x100.
// Changing a limit means changing the base that goes with it.
std::uint16_t button_code(std::size_t button) {
  const auto i = static_cast<std::uint16_t>(button);
  if (i < 32) return 0x120 + i;   // BTN_TRIGGER ...
  if (i < 48) return 0x130 + i;   // 0x150 ...: BTN_GEAR_DOWN ...
  if (i < 52) return 0x1F0 + i;   // BTN_DPAD_UP ... BTN_DPAD_RIGHT
  if (i < 112) return 0x28C + i;  // BTN_TRIGGER_HAPPY1 ...
  return 0x90 + i;                // BTN_0 ...
}

// Expects a description that passed read_create() or is built to the same limits. The keys and
// axes registered here must cover what state() writes, since the kernel drops events for codes a
// device has not declared.
uinput::device_desc_t device_description(const description_t &d) {
  uinput::device_desc_t desc;
  // Control characters would reach every program that prints device names.
  std::string name = d.name;
  std::replace_if(
    name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
  char text[80];
  // The precision caps the name at 39 bytes, so the longest result, 19 bytes of prefix plus the
  // name and the final zero, fits the buffer.
  std::snprintf(text, sizeof text, "Quellaris %s %.39s", d.type == 1 ? "Wheel" : "Joystick", name.c_str());
  desc.name = text;
  desc.bustype = BUS_VIRTUAL;
  desc.vendor = our_vendor;
  desc.product = d.product;
  desc.version = d.version;
  // Without enough buttons the system would not take it for a joystick.
  const std::size_t keys = std::max<std::size_t>(d.buttons, d.axes <= 3 && d.hats == 0 ? 2 : 1);
  for (std::size_t i = 0; i < keys; ++i) {
    desc.keys.push_back(button_code(i));
  }
  for (std::size_t i = 0; i < d.axes; ++i) {
    // The range is that of the signed 16-bit values in a state frame, so state() passes them on
    // unscaled. The initial value comes from the create frame, for the time before the first state
    // arrives.
    desc.absolute.push_back({axis_code(d, i), -32768, 32767, 0, 0, 0, d.initial[i]});
  }
  for (std::uint16_t j = 0; j < d.hats; ++j) {
    // Hat codes come in X and Y pairs, hence the step of two: hat 1 uses ABS_HAT0X + 2, which is
    // ABS_HAT1X.
    desc.absolute.push_back({static_cast<std::uint16_t>(ABS_HAT0X + 2 * j), -1, 1, 0, 0, 0, 0});
    desc.absolute.push_back({static_cast<std::uint16_t>(ABS_HAT0Y + 2 * j), -1, 1, 0, 0, 0, 0});
  }
  if (d.effects != 0) {
    if (d.ff_extras & 2) desc.force_feedback.push_back(FF_GAIN);
    if (d.ff_extras & 1) desc.force_feedback.push_back(FF_AUTOCENTER);
    for (std::size_t i = 0; i < effect_codes.size(); ++i) {
      if (d.effects & (1u << (i + 1))) desc.force_feedback.push_back(effect_codes[i]);
    }
    for (std::size_t i = 0; i < waveform_codes.size(); ++i) {
      if (d.waveforms & (1u << (i + 1))) desc.force_feedback.push_back(waveform_codes[i]);
    }
  }
  desc.ff_effects_max = d.effects != 0 ? d.max_effects : 0;
  return desc;
}

// ---- one device ------------------------------------------------------------------------

namespace {

// A force-feedback frame waiting for the client's answer. A request (an
// upload or an erasure) holds a program's call until it is ended.
struct pending_t {
  bool is_erase = false;
  // False for play, gain and autocenter events: no program waits on those, but the client must
  // still answer them in time. is_erase tells which of the two structures below is in use.
  bool is_request = false;
  uinput_ff_upload upload {};
  uinput_ff_erase erase {};
  time_point deadline;
};

} // namespace

// One accepted create frame and the virtual device made from it. It must end its open requests
// before the uinput object goes, so that the waiting programs get their result.
struct device_t {
  device_t(std::unique_ptr<uinput::device_t> uinput, const zvq_gd_frame &create, description_t description,
           time_point now)
      : uinput(std::move(uinput)),
        create_frame(create),
        token(create.token),
        desc(std::move(description)),
        last_keepalive_time(now),
        last_state_time(now) {}
  ~device_t() {
    // The pointer is empty once drop() has handed the uinput object to dying_; drop() has ended
    // the requests by then.
    if (uinput) {
      end_all(-ENODEV);
    }
  }
  device_t(const device_t &) = delete;
  device_t &operator=(const device_t &) = delete;

  // The single place where a waiting program is released. A second call for the same entry does
  // nothing, so end_all() may follow an earlier end() without answering twice.
  void end(pending_t &entry, std::int32_t retval) {
    if (!entry.is_request) {
      return;
    }
    if (entry.is_erase) {
      entry.erase.retval = retval;
      uinput->end_erase(entry.erase);
    } else {
      entry.upload.retval = retval;
      uinput->end_upload(entry.upload);
    }
    entry.is_request = false;  // ended once
    // -ENODEV is also what the kernel reports when it destroys the device, so such an answer loses
    // nothing by an immediate destruction and needs no grace period in drop().
    if (retval != -ENODEV) {
      answered = std::chrono::steady_clock::now();
    }
  }
  // Programs still waiting are told the device is gone.
  void end_all(std::int32_t retval) {
    for (auto &[id, entry] : pending) {
      end(entry, retval);
    }
  }

  // Its create frame is what its notices refer to.
  zvq_gd_frame notice(int slot, reason_e reason) const {
    return make_frame(frame_kind_e::removed, slot, static_cast<std::uint8_t>(reason), token, word(create_frame),
                      static_cast<std::uint8_t>(frame_kind_e::create));
  }

  std::unique_ptr<uinput::device_t> uinput;
  // Kept whole so that create() can tell an exact repeat from a different request that reuses the
  // token.
  zvq_gd_frame create_frame;
  std::uint32_t token;
  description_t desc;
  std::uint32_t request_counter = 0;
  // Empty until the first frame, so the client may start its numbering at any value. States and
  // keepalives are numbered apart.
  std::optional<std::uint32_t> last_state_sequence;
  std::optional<std::uint32_t> last_keepalive_sequence;
  time_point last_keepalive_time;
  time_point last_state_time;
  // Keyed by the request number sent in the frame's word, which the client repeats in its result.
  std::map<std::uint32_t, pending_t> pending;
  // When a program's request was last ended with an answer of the client's
  // or a time-out (on the steady clock: this is about the kernel's threads).
  std::optional<std::chrono::steady_clock::time_point> answered;
};

// ---- the slots -------------------------------------------------------------------------

namespace {

// Whether a program's upload is one the device offers; the kernel checks
// most of this before it asks, but not all of it.
bool acceptable(const ff_effect &effect, const description_t &d) {
  // The number doubles as a bit position: FF_PERIODIC gives 3, and bit 3 of d.effects says whether
  // it was offered. A trigger button is refused because put_effect() has no field to carry one.
  const auto type = number_of(effect_codes, effect.type);
  if (type == 0 || effect.id < 0 || effect.id >= d.max_effects || effect.trigger.button != 0 ||
      !(d.effects & (1u << type))) {
    return false;
  }
  if (effect.type == FF_PERIODIC) {
    const auto waveform = number_of(waveform_codes, effect.u.periodic.waveform);
    return waveform != 0 && (d.waveforms & (1u << waveform)) && effect.u.periodic.period != 0;
  }
  return true;
}

void put_envelope(zvq_gd_frame &frame, const ff_envelope &e) {
  put(frame, 26, e.attack_length);
  put(frame, 28, e.attack_level);
  put(frame, 30, e.fade_length);
  put(frame, 32, e.fade_level);
}

void put_condition(zvq_gd_frame &frame, std::size_t at, const ff_condition_effect &c) {
  put(frame, at, c.right_saturation);
  put(frame, at + 2, c.left_saturation);
  put(frame, at + 4, c.right_coeff);
  put(frame, at + 6, c.left_coeff);
  put(frame, at + 8, c.deadband);
  put(frame, at + 10, c.center);
}

// The upload frame's payload: the effect as the client's device needs it.
void put_effect(zvq_gd_frame &frame, const ff_effect &e, const description_t &d) {
  put(frame, 12, e.id);
  bytes(frame)[14] = number_of(effect_codes, e.type);
  bytes(frame)[15] = d.ff_axes;
  put(frame, 16, e.direction);
  put(frame, 18, e.replay.length);
  put(frame, 20, e.replay.delay);
  put(frame, 22, e.trigger.interval);
  switch (e.type) {
    case FF_CONSTANT:
      put_envelope(frame, e.u.constant.envelope);
      put(frame, 34, e.u.constant.level);
      break;
    case FF_RAMP:
      put_envelope(frame, e.u.ramp.envelope);
      put(frame, 34, e.u.ramp.start_level);
      put(frame, 36, e.u.ramp.end_level);
      break;
    case FF_PERIODIC:
      put_envelope(frame, e.u.periodic.envelope);
      bytes(frame)[38] = number_of(waveform_codes, e.u.periodic.waveform);
      put(frame, 40, e.u.periodic.period);
      put(frame, 42, e.u.periodic.magnitude);
      put(frame, 44, e.u.periodic.offset);
      put(frame, 46, e.u.periodic.phase);
      break;
    default:  // the conditions: spring, damper, inertia, friction
      // A condition takes 12 bytes, so the first fills 48 to 59 and the second starts at 60. The
      // second is sent only for a device with two force-feedback axes.
      put_condition(frame, 48, e.u.condition[0]);
      if (d.ff_axes == 2) {
        put_condition(frame, 60, e.u.condition[1]);
      }
      break;
  }
}

} // namespace

slots_t::slots_t(std::shared_ptr<uinput::backend_t> backend, frame_callback_t send, now_fn_t now)
    : backend_(std::move(backend)),
      send_(std::move(send)),
      now_(now ? std::move(now) : now_fn_t([] { return std::chrono::steady_clock::now(); })) {}

slots_t::~slots_t() {
  clear();
}

// Sends no notices and grants no grace period: open requests are ended with -ENODEV by the
// devices' destructors, and dying devices go at once.
void slots_t::clear() {
  for (int slot = slot_count - 1; slot >= 0; --slot) {
    devices_[slot].reset();
  }
  dying_.clear();
}

void slots_t::drop(int slot) {
  // Moving the device out first frees the slot at once, so create() can fill it while the old
  // uinput object may still linger. An empty slot is accepted.
  auto device = std::move(devices_[slot]);
  if (!device) {
    return;
  }
  device->end_all(-ENODEV);
  // The kernel answers whatever still waits on a device it destroys with
  // -ENODEV, even a request already ended whose program has not woken yet:
  // a device that has just ended one stays a moment longer, so the
  // program gets the answer it was given.
  if (device->answered && std::chrono::steady_clock::now() - *device->answered < answered_grace) {
    dying_.push_back({std::move(device->uinput), *device->answered + answered_grace});
  }
}

// Uses the steady clock directly, not now_, because the times in dying_ were taken from it.
void slots_t::bury() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(dying_, [&](const dying_t &d) { return d.until <= now; });
}

bool slots_t::occupied(int slot) const {
  return devices_[slot] != nullptr;
}

void slots_t::send(const zvq_gd_frame &frame) const {
  if (send_) {
    send_(frame);
  }
}

void slots_t::remove(int slot, reason_e reason) {
  // The notice reads the device's token and create frame, so it must be sent before drop(). The
  // slot must be occupied.
  send(devices_[slot]->notice(slot, reason));
  drop(slot);
}

// Either stream falling quiet is enough: keepalives alone do not hold a device whose states have
// stopped, nor the other way round. Both times start at creation.
bool slots_t::silent(const device_t &device, time_point now) const {
  return now - device.last_keepalive_time >= silence_limit || now - device.last_state_time >= silence_limit;
}

void slots_t::remove_all() {
  for (int slot = 0; slot < slot_count; ++slot) {
    if (devices_[slot]) {
      remove(slot, reason_e::error);
    }
  }
}

void slots_t::remove_silent() {
  const auto now = now_();
  for (int slot = 0; slot < slot_count; ++slot) {
    if (devices_[slot] && silent(*devices_[slot], now)) {
      remove(slot, reason_e::timeout);
    }
  }
}

void slots_t::handle(const zvq_gd_frame &frame) {
  if (!header_ok(frame)) {
    return;
  }
  const int slot = frame.index;
  if (kind(frame) == frame_kind_e::create) {
    return create(frame);
  }
  // A frame for an absent device or another token is ignored, except that a keepalive gets status
  // 4, which tells the client that its device is not there.
  auto *device = devices_[slot].get();
  if (!device || device->token != frame.token) {
    if (kind(frame) == frame_kind_e::keepalive) {
      send(make_frame(frame_kind_e::keepalive_ack, slot, 4, frame.token, word(frame),
                      static_cast<std::uint8_t>(frame_kind_e::keepalive)));
    }
    return;
  }
  // Results are passed on before the status check because a failed result carries a non-zero
  // status; the other kinds handled below must have 0.
  if (kind(frame) == frame_kind_e::result) {
    return result(slot, frame);
  }
  if (frame.status != 0) {
    return;
  }
  switch (kind(frame)) {
    case frame_kind_e::remove:
      drop(slot);
      break;
    case frame_kind_e::keepalive:
      keepalive(*device, frame);
      break;
    case frame_kind_e::state:
      state(slot, frame);
      break;
    default:  // kinds only the host sends
      break;
  }
}

// Safe to repeat: the client may resend a create until it hears the answer, and a repeat gets an
// answer without making a second device. An invalid frame is rejected before the token is looked
// at, so it neither uses up the token nor disturbs the current device.
void slots_t::create(const zvq_gd_frame &frame) {
  const int slot = frame.index;
  const auto answer = [&](create_status_e status) {
    send(make_frame(frame_kind_e::result, slot, static_cast<std::uint8_t>(status), frame.token, word(frame),
                    static_cast<std::uint8_t>(frame_kind_e::create)));
  };
  auto description = read_create(frame);
  if (!description) {
    return answer(create_status_e::rejected);
  }
  const std::uint32_t last = last_tokens_[slot];
  if (last == frame.token) {
    const auto *device = devices_[slot].get();
    if (!device) {
      return answer(create_status_e::gone);
    }
    const bool same = std::memcmp(&device->create_frame, &frame, sizeof frame) == 0;
    return answer(same ? create_status_e::created : create_status_e::rejected);
  }
  if (last != 0 && !newer(frame.token, last)) {
    return;  // stale: a newer incarnation exists or existed
  }
  drop(slot);
  // Recorded before the backend is asked, so a repeat after a failed creation is answered with
  // gone and not tried again. A new attempt needs a newer token.
  last_tokens_[slot] = frame.token;
  auto made = backend_->create(device_description(*description), {});
  if (!made) {
    return answer(create_status_e::failed);
  }
  devices_[slot] = std::make_unique<device_t>(std::move(*made), frame, std::move(*description), now_());
  answer(create_status_e::created);
}

void slots_t::keepalive(device_t &device, const zvq_gd_frame &frame) {
  const std::uint32_t sequence = word(frame);
  // A stale or repeated keepalive gets no acknowledgement and does not extend the device's life.
  if (device.last_keepalive_sequence && !newer(sequence, *device.last_keepalive_sequence)) {
    return;
  }
  device.last_keepalive_sequence = sequence;
  device.last_keepalive_time = now_();
  send(make_frame(frame_kind_e::keepalive_ack, frame.index, 0, frame.token, sequence,
                  static_cast<std::uint8_t>(frame_kind_e::keepalive)));
}

// A state frame is a full snapshot, so a lost one is made good by the next. The caller must have
// checked that the slot is occupied and the token matches.
void slots_t::state(int slot, const zvq_gd_frame &frame) {
  auto &device = *devices_[slot];
  const auto &d = device.desc;
  const std::uint32_t sequence = word(frame);
  if (device.last_state_sequence && !newer(sequence, *device.last_state_sequence)) {
    return;
  }
  const auto *hats = bytes(frame) + at_hat_bytes;
  for (std::size_t j = 0; j < d.hats; ++j) {
    // Bits 0 to 3 are up, right, down and left, so 0x5 is up with down and 0xA right with left.
    // The check comes before the sequence is stored, so a refused frame does not use up its
    // number.
    if (hats[j] > 15 || (hats[j] & 0x5) == 0x5 || (hats[j] & 0xA) == 0xA) {
      return;  // up with down, or right with left
    }
  }
  device.last_state_sequence = sequence;

  std::vector<uinput::event_t> events;
  events.reserve(d.axes + d.buttons + 2u * d.hats + 1u);
  for (std::size_t i = 0; i < d.axes; ++i) {
    events.push_back({EV_ABS, axis_code(d, i), get<std::int16_t>(frame, at_values + 2 * i)});
  }
  const auto *buttons = bytes(frame) + at_button_bits;
  for (std::size_t i = 0; i < d.buttons; ++i) {
    // Buttons are packed from the lowest bit up: button 10 is bit 2 of byte 1.
    events.push_back({EV_KEY, button_code(i), (buttons[i / 8] >> (i % 8)) & 1});
  }
  for (std::size_t j = 0; j < d.hats; ++j) {
    // Up and left are negative: a byte of 3, up with right, gives X = 1 and Y = -1.
    const int up = hats[j] & 1, right = (hats[j] >> 1) & 1, down = (hats[j] >> 2) & 1, left = (hats[j] >> 3) & 1;
    events.push_back({EV_ABS, static_cast<std::uint16_t>(ABS_HAT0X + 2 * j), right - left});
    events.push_back({EV_ABS, static_cast<std::uint16_t>(ABS_HAT0Y + 2 * j), down - up});
  }
  // The report event closes the group, so programs see the axes, buttons and hats change together.
  events.push_back({EV_SYN, SYN_REPORT, 0});
  if (device.uinput->write(events)) {
    device.last_state_time = now_();
    return;
  }
  // This notice names the state frame that could not be written.
  send(make_frame(frame_kind_e::removed, slot, static_cast<std::uint8_t>(reason_e::error), frame.token, sequence,
                  static_cast<std::uint8_t>(frame_kind_e::state)));
  drop(slot);
}

void slots_t::result(int slot, const zvq_gd_frame &frame) {
  auto &device = *devices_[slot];
  // An unknown number belongs to a request already answered, or never made, and is ignored.
  const auto it = device.pending.find(word(frame));
  if (it == device.pending.end()) {
    return;
  }
  auto &entry = it->second;
  if (now_() >= entry.deadline) {
    // The late request is ended with its own error first; remove() then ends the others with
    // -ENODEV. An answer that arrives at the deadline or after counts as none.
    device.end(entry, -ETIMEDOUT);
    device.pending.erase(it);
    return remove(slot, reason_e::timeout);
  }
  // Must be read before end(), which clears the flag, and before the erase, which destroys the
  // entry. A failed upload or erasure is reported to its program as -EIO and the device stays; a
  // failed play, gain or autocenter has no program to tell, so the device is removed.
  const bool request = entry.is_request;
  device.end(entry, frame.status == 0 ? 0 : -EIO);
  device.pending.erase(it);
  if (!request && frame.status != 0) {
    remove(slot, reason_e::error);
  }
}

// Runs once per worker pass, after the frames, so answers in the batch are applied before
// deadlines are checked.
void slots_t::service() {
  bury();
  const auto now = now_();
  for (int slot = 0; slot < slot_count; ++slot) {
    if (!devices_[slot]) {
      continue;
    }
    if (silent(*devices_[slot], now)) {
      remove(slot, reason_e::timeout);
      continue;
    }
    // pump() has already sent the notice when it returns false, so the device is dropped without a
    // second one.
    if (!pump(slot, now)) {
      drop(slot);
      continue;
    }
    auto &pending = devices_[slot]->pending;
    // Finding one overdue entry is enough, because removing the device ends all the others.
    const auto late =
      std::find_if(pending.begin(), pending.end(), [&](const auto &p) { return now >= p.second.deadline; });
    if (late != pending.end()) {
      devices_[slot]->end(late->second, -ETIMEDOUT);
      pending.erase(late);
      remove(slot, reason_e::timeout);
    }
  }
}

// Reads at most feedback_events_per_pass events, so one busy device cannot hold up the rest; what
// remains waits for the next pass. Returns false when the device must go.
bool slots_t::pump(int slot, time_point now) {
  auto &device = *devices_[slot];
  std::array<uinput::event_t, feedback_events_per_pass> events;
  const std::size_t n = device.uinput->read_feedback(events);
  for (std::size_t i = 0; i < n; ++i) {
    const auto &event = events[i];
    if (event.type != EV_FF && event.type != EV_UINPUT) {
      continue;
    }
    // Counts up even for events that are then skipped or refused, so the numbers the client sees
    // may have gaps.
    const std::uint32_t request = ++device.request_counter;
    const auto frame_of = [&](frame_kind_e kind) { return make_frame(kind, slot, 0, device.token, request); };
    const bool full = device.pending.size() >= pending_limit;
    if (event.type == EV_FF) {
      zvq_gd_frame frame;
      if (event.code == FF_GAIN || event.code == FF_AUTOCENTER) {
        frame = frame_of(event.code == FF_GAIN ? frame_kind_e::ff_gain : frame_kind_e::ff_autocenter);
        // Clamped before narrowing, as a plain cast would turn 65536 into 0.
        put(frame, 12, static_cast<std::uint16_t>(std::clamp(event.value, 0, 0xFFFF)));
      } else if (event.code < 16 && event.value >= 0) {
        // Codes below 16 are effect ids, as a create allows at most 16 effects. The value is the
        // number of repetitions, with 0 to stop.
        frame = frame_of(frame_kind_e::ff_play);
        bytes(frame)[12] = static_cast<std::uint8_t>(event.code);
        put(frame, 16, event.value);
      } else {
        continue;
      }
      if (full) {
        // An event cannot be refused to the program: the device goes instead.
        send(device.notice(slot, reason_e::error));
        return false;
      }
      device.pending.try_emplace(request, pending_t {false, false, {}, {}, now + answer_deadline});
      send(frame);
    } else if (event.code == UI_FF_UPLOAD) {
      pending_t entry {false, true, {}, {}, now + answer_deadline};
      // If the upload cannot be begun there is nothing to end. Once it has begun, each path must
      // end it or store it as pending, or the program would stay blocked.
      if (!device.uinput->begin_upload(static_cast<std::uint32_t>(event.value), entry.upload)) {
        continue;
      }
      if (!acceptable(entry.upload.effect, device.desc) || full) {
        entry.upload.retval = -EINVAL;
        device.uinput->end_upload(entry.upload);
        continue;
      }
      auto frame = frame_of(frame_kind_e::ff_upload);
      put_effect(frame, entry.upload.effect, device.desc);
      device.pending.try_emplace(request, entry);
      send(frame);
    } else if (event.code == UI_FF_ERASE) {
      pending_t entry {true, true, {}, {}, now + answer_deadline};
      if (!device.uinput->begin_erase(static_cast<std::uint32_t>(event.value), entry.erase)) {
        continue;
      }
      // The erasure has begun by now, so it is ended with an error instead of being left open.
      if (full) {
        entry.erase.retval = -ENOSPC;
        device.uinput->end_erase(entry.erase);
        continue;
      }
      auto frame = frame_of(frame_kind_e::ff_erase);
      put(frame, 12, static_cast<std::int16_t>(entry.erase.effect_id));
      device.pending.try_emplace(request, entry);
      send(frame);
    }
  }
  return true;
}

// ---- the queue and the worker ------------------------------------------------------------

namespace {

class worker_devices_t final : public devices {
public:
  worker_devices_t(std::shared_ptr<uinput::backend_t> backend, frame_callback_t callback, now_fn_t now)
      : slots_(std::move(backend), std::move(callback), std::move(now)) {}
  ~worker_devices_t() override { stop(); }

  // May be called from any thread and does no device work itself. The first valid frame starts the
  // worker; if that fails the frame is lost and the next call tries again.
  void submit(const zvq_gd_frame &frame) override {
    if (!header_ok(frame)) {
      return;
    }
    {
      vt_sync::lock_t lock(mutex_);
      if (stopping_) {
        return;
      }
      if (!worker_.joinable() && !start_worker()) {
        return;
      }
      if (queue_.size() >= queue_limit) {
        // Losing single frames could leave devices out of step with the client, so the whole queue
        // is dropped and the flag makes the worker remove all devices. The new frame is kept and
        // handled after that removal.
        overflowed_ = true;
        queue_.clear();
      }
      queue_.push_back(frame);
    }
    wake_.notify_one();
  }

  void stop() override {
    // A second caller waits here until the first has finished. The frame callback runs on the
    // worker, so it must not call stop(), which would have the thread join itself.
    std::call_once(stopped_, [this] {
      std::thread worker;
      {
        vt_sync::lock_t lock(mutex_);
        stopping_ = true;
        queue_.clear();
        // The thread is moved out under the lock but joined outside it, because run() needs the
        // mutex to see stopping_.
        worker = std::move(worker_);
      }
      wake_.notify_one();
      if (worker.joinable()) {
        worker.join();
      }
    });
  }

private:
  bool start_worker() VT_REQUIRES(mutex_) {
    try {
      worker_ = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error &e) {
      // Logged once only, since each later submit() may fail the same way.
      if (!start_failed_) {
        start_failed_ = true;
        BOOST_LOG(logging::warning) << "Cannot start the worker of a session's generic input devices: " << e.what();
      }
      return false;
    }
  }

  void run() {
    host_threads::name_this_thread("vt-generic");
    std::vector<zvq_gd_frame> batch;
    for (;;) {
      bool overflowed = false;
      {
        vt_sync::lock_t lock(mutex_);
        // Wakes for frames, for stop, and every 4 ms to look after the devices.
        const auto deadline = std::chrono::steady_clock::now() + wake_period;
        while (!stopping_ && queue_.empty()) {
          if (wake_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
            break;
          }
        }
        if (stopping_) {
          break;
        }
        // The batch is empty here, so the swap leaves an empty queue and reuses both buffers.
        // Frames are handled after the lock is released, which keeps submit() from waiting on
        // device work.
        batch.swap(queue_);
        overflowed = std::exchange(overflowed_, false);
      }
      if (overflowed) {
        slots_.remove_all();
      }
      // Comes before the batch so that a keepalive or state that arrives too late cannot revive a
      // device whose time has run out.
      slots_.remove_silent();
      for (const auto &frame : batch) {
        slots_.handle(frame);
      }
      slots_.service();
      batch.clear();
    }
    // Destroys the devices on the thread that used them, before stop() returns from the join.
    slots_.clear();
  }

  vt_sync::mutex_t mutex_;
  std::condition_variable wake_;
  std::vector<zvq_gd_frame> queue_ VT_GUARDED_BY(mutex_);
  bool stopping_ VT_GUARDED_BY(mutex_) = false;
  bool overflowed_ VT_GUARDED_BY(mutex_) = false;
  bool start_failed_ VT_GUARDED_BY(mutex_) = false;
  std::thread worker_ VT_GUARDED_BY(mutex_);
  std::once_flag stopped_;
  slots_t slots_;  // the worker's alone while it runs
};

} // namespace

// No thread exists until the first valid frame is submitted. Without a `now` function the slots
// use the steady clock.
std::unique_ptr<devices> make_devices(std::shared_ptr<uinput::backend_t> backend, frame_callback_t callback,
                                      now_fn_t now) {
  return std::make_unique<worker_devices_t>(std::move(backend), std::move(callback), std::move(now));
}

// Tries out the backend with the smallest useful joystick, one axis plus the two keys
// device_description() adds, and returns the backend's error if that fails. The trial device is
// destroyed on return.
std::string probe(uinput::backend_t &backend) {
  description_t d;
  d.axes = 1;
  d.type = 2;
  d.name = "probe";
  auto made = backend.create(device_description(d), {});
  return made ? std::string {} : made.error();
}

} // namespace platf::generic
