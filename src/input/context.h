// Inside the input core: the session context, the process-wide state the
// handlers share, and the handlers themselves. Everything here but the packet
// queue and the two wake flags is used only by task-pool tasks, one at a
// time, and needs no lock.
#pragma once

#include "src/core/mail.h"
#include "src/core/task_pool.h"
#include "src/input/input.h"
#include "src/input/packets.h"
#include "src/platform/generic_devices.h"
#include "src/platform/input.h"
#include "src/platform/touch_port.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace input {

using task_id_t = task_pool_util::TaskPool::task_id_t;

// ---- process-wide state -----------------------------------------------------------

// The platform's virtual mouse, keyboard and pads; set by init.
extern platf::input_t platform_input;
// Mouse buttons 1 to 4 currently held (index 0 is never set).
extern std::array<bool, 5> held_buttons;
// Key id (virtual-key code << 8 | the packet's key flags) to held.
extern std::unordered_map<std::uint32_t, bool> held_keys;
// The pending key-repeat task.
extern std::optional<task_id_t> key_repeat_task;
// Bit n: virtual pad slot n is in use (by any session).
extern std::uint16_t gamepad_slots;

// Frees the platform input at process exit if nothing did before.
void release_platf_input();

// ---- the session context --------------------------------------------------------------

struct gamepad_t {
  platf::gamepad_state_t last_state{};
  std::optional<task_id_t> back_home_task;  // back held: presses home when it runs
  int virtual_slot = -1;  // -1: no virtual pad
  bool back_suppressed = false;
  std::optional<task_id_t> home_release_task;  // home pressed for the client: lets it go
};

// The delayed release of the left button, which turns a quick second click
// into a held button. `off` while the client sends relative motion.
struct left_release_t {
  enum class state_e {
    armed,    // the next left release is delayed
    delayed,  // a release was delayed: `task` runs, or ran and found the button held again
    off,
  };
  state_e state = state_e::armed;
  task_id_t task = nullptr;
  bool pending = false;  // `task` is still queued, so cancelling it is safe
};

enum merge_result_e {
  merge_done,  // the later packet was folded into the first and is removed
  merge_skip,  // the later packet stays queued and the walk goes on
  merge_stop,  // the walk ends here
};

// Contacts placed on a session's touch screen that "cancel all" lifts; more
// are passed on but not remembered.
inline constexpr std::size_t max_tracked_touches = 64;
// Packets waiting for the task pool; a flood beyond it is dropped.
inline constexpr std::size_t max_queued_packets = 4096;
// Text one packet may carry, and text waiting in one session's queue: typing
// costs the worker about 5 ms a character, and all input of every session
// waits for it meanwhile.
inline constexpr std::size_t max_text_bytes = 1024;
inline constexpr std::size_t max_queued_text_bytes = 4096;

struct input_t {
  input_t(safe::mail_t mail);
  // Releases the session's virtual pads on the task pool.
  ~input_t();
  input_t(const input_t &) = delete;
  input_t &operator=(const input_t &) = delete;

  int shortcut_mask = 0;  // 1 control, 2 alt, 4 shift held by the client
  std::vector<gamepad_t> pads;  // 16, by the client's pad number
  // Empty with `controller` off, or where the platform cannot make them.
  std::unique_ptr<platf::generic::devices> generic_devices;
  std::unique_ptr<platf::client_input_raw_t> client_devices;

  std::atomic<bool> wake_on_capture_pending{true};
  std::atomic<bool> wake_on_interaction_pending{true};
  std::chrono::steady_clock::time_point interaction_wake_deadline;

  safe::mail_raw_t::event_t<touch_port_t> touch_port_mail;
  platf::feedback_queue_t feedback_mail;

  std::list<std::vector<std::uint8_t>> packet_queue;  // oldest first
  std::mutex packet_queue_lock;
  std::size_t queued_text_bytes = 0;  // of the packets in packet_queue; under its lock
  std::uint8_t drops_logged = 0;      // the drop reasons said already; under the queue's lock

  left_release_t left_release;
  touch_port_t touch_port{};
  int vscroll_rest = 0;
  int hscroll_rest = 0;

  // Touch contacts currently placed (pointer ids).
  std::set<std::uint32_t> touch_contacts;
  // Warnings caused by what the client sends, so a flood cannot fill the log.
  std::atomic<std::uint32_t> client_warnings{0};
};

// Whether the next warning caused by the client gets written: the first 20
// of a session, then one in 1000.
bool client_warning_allowed(input_t &input);

// ---- queue and dispatch -------------------------------------------------------------

void passthrough_dispatch(std::shared_ptr<input_t> input);
merge_result_e merge_packets(std::vector<std::uint8_t> &first, const std::vector<std::uint8_t> &later);
void dump_packet(const std::vector<std::uint8_t> &packet);

// ---- keyboard and text --------------------------------------------------------------

void passthrough(std::shared_ptr<input_t> &input, const packet::NV_KEY_PACKET &packet, bool release);
void passthrough(std::shared_ptr<input_t> &input, const packet::NV_UTF8_TEXT_PACKET &packet);
std::uint16_t apply_keybinding(std::uint16_t code);
void send_key_with_modifiers(std::uint16_t code, bool release, std::uint8_t flags, std::uint8_t synthetic);
bool run_shortcut(std::uint16_t code);
void repeat_key_press(std::uint16_t code, std::uint8_t flags, std::uint8_t synthetic);
// Releases every held key through the key bindings (session reset).
void release_held_keys();

// ---- mouse, scroll, touch and pen ----------------------------------------------------

void passthrough(std::shared_ptr<input_t> &input, const packet::NV_ABS_MOUSE_PACKET &packet);
void passthrough(std::shared_ptr<input_t> &input, const packet::NV_REL_MOUSE_PACKET &packet);
void passthrough(std::shared_ptr<input_t> &input, const packet::NV_MOUSE_BUTTON_PACKET &packet, bool release);
void passthrough(std::shared_ptr<input_t> &input, const packet::NV_VSCROLL_PACKET &packet);
void passthrough(std::shared_ptr<input_t> &input, const packet::NV_HSCROLL_PACKET &packet);
void passthrough(std::shared_ptr<input_t> &input, const packet::NV_TOUCH_PACKET &packet);
void passthrough(std::shared_ptr<input_t> &input, const packet::NV_PEN_PACKET &packet);
// Takes a newly posted touch port; true when the port can map positions.
bool refresh_touch_port(input_t &input);
// A client position in a client frame of that size, in host pixels inside the
// captured display; nothing before the video pipeline posted a valid port.
std::optional<std::pair<float, float>> map_to_touch_port(input_t &input, float x, float y, float client_width,
                                                         float client_height);
std::pair<float, float> scale_contact_area(float major, float minor, std::uint16_t rotation, float scale_x,
                                           float scale_y);
// Releases every held mouse button (session reset).
void release_held_buttons();

// ---- gamepads ----------------------------------------------------------------------------

void passthrough(std::shared_ptr<input_t> &input, const packet::NV_MULTI_CONTROLLER_PACKET &packet);
void passthrough(std::shared_ptr<input_t> &input, const packet::NV_CONTROLLER_ARRIVAL_PACKET &packet);
void passthrough(std::shared_ptr<input_t> &input, const packet::NV_CONTROLLER_TOUCH_PACKET &packet);
void passthrough(std::shared_ptr<input_t> &input, const packet::NV_CONTROLLER_MOTION_PACKET &packet);
void passthrough(std::shared_ptr<input_t> &input, const packet::NV_CONTROLLER_BATTERY_PACKET &packet);
int take_gamepad_slot();
void release_gamepad(int slot);
// Cancels the pad's pending home-button tasks (its pad goes, or its session).
void cancel_home_tasks(gamepad_t &pad);

// ---- cursor wake ---------------------------------------------------------------------------

void maybe_kms_cursor_wake_when_capture_ready(std::shared_ptr<input_t> &input);
void maybe_kms_cursor_wake_on_first_interaction(std::shared_ptr<input_t> &input);
void schedule_kms_cursor_wake_when_capture_ready(std::weak_ptr<input_t> input, int attempt);
void wake_cursor();

} // namespace input
