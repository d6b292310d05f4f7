// The generic devices of a session on our uinput layer: up to eight raw
// joysticks and wheels that a client describes in create frames and drives
// with state frames, and the force feedback that programs ask of them, which
// travels to the client as frames and ends on its answer or at a deadline.
//
// slots_t is what the session's worker does, one call per step of its pass;
// make_devices wraps it in the queue and the worker thread behind the
// platform's generic-device interface. Nothing a client sends or does here
// reaches the log.
#pragma once

#include "src/core/utility.h"
#include "src/platform/generic_devices.h"
#include "src/platform/linux/input/uinput.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platf::generic {

using time_point = std::chrono::steady_clock::time_point;
// Where the devices take the time for silence and answer deadlines; the
// steady clock unless a test moves time itself.
using now_fn_t = std::function<time_point()>;

enum class frame_kind_e : std::uint8_t {
  create = 1,
  state = 2,
  remove = 3,
  result = 4,
  ff_upload = 5,
  ff_erase = 6,
  ff_play = 7,
  ff_gain = 8,
  ff_autocenter = 9,
  keepalive = 10,
  keepalive_ack = 11,
  removed = 12,
};

// The status of the answer to a create.
enum class create_status_e : std::uint8_t {
  created = 0,   // or an identical repeat
  rejected = 1,  // a rule broken, or a different create under the same token
  failed = 3,    // the system refused the device
  gone = 4,      // a repeat of a device that no longer exists
};

// Why a device went, in its removed notice.
enum class reason_e : std::uint8_t {
  error = 3,
  timeout = 4,
};

inline constexpr int slot_count = 8;
// Frames waiting for the worker; one more drops them all and every device.
inline constexpr std::size_t queue_limit = 128;
inline constexpr std::chrono::milliseconds wake_period {4};
// A device whose last keep-alive or last state is this old is removed.
inline constexpr std::chrono::nanoseconds silence_limit {1'500'000'000};
// How long the client has to answer a force-feedback frame.
inline constexpr std::chrono::milliseconds answer_deadline {750};
// How long a removed device stays in the system after it ended a program's
// request, so that the program takes that answer first.
inline constexpr std::chrono::milliseconds answered_grace {20};
// Force-feedback frames a device may have waiting for an answer.
inline constexpr std::size_t pending_limit = 32;
// Events a device's force feedback gives the worker per pass.
inline constexpr std::size_t feedback_events_per_pass = 32;

inline constexpr std::size_t max_axes = 16;
inline constexpr std::size_t max_buttons = 128;
inline constexpr std::size_t max_hats = 4;
inline constexpr std::size_t name_bytes = 39;

// What a create frame describes, once it keeps every rule.
struct description_t {
  std::uint8_t axes = 0;
  std::uint8_t buttons = 0;
  std::uint8_t hats = 0;
  std::uint8_t type = 0;  // 1 wheel, 2 joystick
  std::uint16_t product = 0;
  std::uint16_t version = 0;
  std::uint32_t effects = 0;    // bits 1..7: constant, ramp, periodic, spring, damper, inertia, friction
  std::uint32_t waveforms = 0;  // bits 1..4: sine, triangle, saw up, saw down
  std::uint16_t max_effects = 0;
  std::uint8_t ff_axes = 0;
  std::uint8_t ff_extras = 0;  // bit 0 autocentre, bit 1 gain
  std::string name;            // the client's bytes, up to 39, up to a zero
  bool remap = false;
  std::array<std::int16_t, max_axes> initial {};
};

// Frames arrive with these header fields in range, or not at all.
bool header_ok(const zvq_gd_frame &frame);
// The description of a create frame; empty when it breaks a rule.
std::optional<description_t> read_create(const zvq_gd_frame &frame);
// The evdev codes of axis i and button i of a device.
std::uint16_t axis_code(const description_t &device, std::size_t axis);
std::uint16_t button_code(std::size_t button);
// What the device shows the system.
uinput::device_desc_t device_description(const description_t &device);

// One device of a slot and what the worker knows of it.
struct device_t;

// The eight slots of a session. Frames towards the client go to the
// callback. Used by one thread at a time (the worker).
class slots_t {
public:
  slots_t(std::shared_ptr<uinput::backend_t> backend, frame_callback_t send, now_fn_t now = {});
  // Destroys the devices of slots 7 down to 0, without notices.
  ~slots_t();
  slots_t(const slots_t &) = delete;
  slots_t &operator=(const slots_t &) = delete;

  // The queue overflowed: every device goes, with a notice (reason 3).
  void remove_all();
  // Devices silent for too long go, with a notice (reason 4).
  void remove_silent();
  // One frame from the client.
  void handle(const zvq_gd_frame &frame);
  // Silence again, then each device's force feedback: programs' requests
  // forwarded, late answers ended.
  void service();
  // Every device goes, without notices.
  void clear();

  bool occupied(int slot) const;

private:
  void create(const zvq_gd_frame &frame);
  void keepalive(device_t &device, const zvq_gd_frame &frame);
  void state(int slot, const zvq_gd_frame &frame);
  void result(int slot, const zvq_gd_frame &frame);
  // False when the device must go (its notice is sent).
  bool pump(int slot, time_point now);
  bool silent(const device_t &device, time_point now) const;
  void remove(int slot, reason_e reason);
  // The slot's device goes, without a notice.
  void drop(int slot);
  // Removed devices whose stay is over leave the system.
  void bury();
  void send(const zvq_gd_frame &frame) const;

  struct dying_t {
    std::unique_ptr<uinput::device_t> device;
    std::chrono::steady_clock::time_point until;
  };

  std::shared_ptr<uinput::backend_t> backend_;
  frame_callback_t send_;
  now_fn_t now_;
  std::array<std::unique_ptr<device_t>, slot_count> devices_;
  std::array<std::uint32_t, slot_count> last_tokens_ {};  // 0: none yet
  std::vector<dying_t> dying_;
};

// A session's devices on `backend`.
std::unique_ptr<devices> make_devices(std::shared_ptr<uinput::backend_t> backend, frame_callback_t callback,
                                      now_fn_t now = {});

// Whether a generic device can be made on `backend`: makes a small one and
// drops it. Empty when it can, else why not.
std::string probe(uinput::backend_t &backend);

} // namespace platf::generic
