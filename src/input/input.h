// The input core: client input packets in, calls on the platform's virtual
// devices out.
//
// The host's start-up calls init once; the streaming core makes one context
// per session with alloc, hands it every input packet with passthrough (on the
// control-stream thread) and calls reset when the session ends. Packets are
// queued on the context and handled one at a time on the process task pool,
// where runs of similar packets are merged first; every handler, timer and
// release runs there.
#pragma once

#include "src/core/safe.h"
#include "src/platform/deinit.h"
#include "src/platform/input.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace input {

struct input_t;

// Destroying it frees the platform input.
class deinit_t : public platf::deinit_t {
public:
  ~deinit_t() override;
};

// Makes the platform's virtual devices (platf::make_input) and keeps them for
// every session.
[[nodiscard]] std::unique_ptr<platf::deinit_t> init();
// The same with a platform input made by the caller (a test's recording one).
[[nodiscard]] std::unique_ptr<platf::deinit_t> init(platf::input_t platform_input);

// True when no kind of virtual pad other than "auto" can be made.
bool gamepads_unavailable();

// A new session's context on the session's own mail hub (its "touch_port"
// event and "gamepad_feedback" queue).
std::shared_ptr<input_t> alloc(safe::mail_t mail);

// Takes one packet from the control stream. Generic-device frames go to the
// session's generic devices at once; a packet that is too short for its kind,
// or whose size field claims more bytes than arrived, is dropped; the rest is
// queued for the task pool. Never blocks on the platform.
void passthrough(std::shared_ptr<input_t> &input, std::vector<std::uint8_t> &&input_data);

// The session ends: stops its generic devices and releases every held mouse
// button and key (on the task pool).
void reset(std::shared_ptr<input_t> &input);

// Taps and moves for the platform's cursor wake; from any thread. They do
// nothing while the `keyboard` (taps) or `mouse` (moves) setting is off.
void synthesize_keypress(std::uint16_t key);
void synthesize_keypress_delayed(std::uint16_t key, int delay_ms);
void synthesize_mouse_move(int dx, int dy);
void synthesize_mouse_move_delayed(int dx, int dy, int delay_ms);

// What the cursor wake calls instead of platf::wake_cursor (empty: that one
// again). Before any session exists.
void set_wake_cursor_for_test(std::function<void()> wake);

} // namespace input
