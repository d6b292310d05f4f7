// The module's start and end, session contexts, the packet queue with its
// merging, and the dispatch to the handlers.
#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/input/context.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

using namespace std::literals;

namespace input {

platf::input_t platform_input;
std::array<bool, 5> held_buttons{};
std::unordered_map<std::uint32_t, bool> held_keys;
std::optional<task_id_t> key_repeat_task;
std::uint16_t gamepad_slots = 0;

namespace {

// The pad kinds the platform input can make, as it last said: asking again
// would make probe pads and say once more which kinds it lacks. Made before
// the exit handler below is registered, so they outlive it.
std::mutex pad_types_mutex;
std::optional<std::vector<platf::gamepad_type_t>> pad_types;

// Registered after platform_input is made, so it runs before that object's
// own destructor, while what the devices use at their end still exists.
const bool release_registered = (std::atexit(release_platf_input), true);

std::function<void()> wake_cursor_for_test;

// What the platform input says of them when it has not said it yet or
// `ask_again` (it then logs the kinds it cannot make).
std::vector<platf::gamepad_type_t> known_pad_types(bool ask_again) {
  std::lock_guard lock(pad_types_mutex);
  if (ask_again || !pad_types) {
    pad_types = platf::gamepad_types(platform_input.get());
  }
  return *pad_types;
}

void forget_pad_types() {
  std::lock_guard lock(pad_types_mutex);
  pad_types.reset();
}

bool can_make(const char *name) {
  const auto types = known_pad_types(false);
  return std::any_of(types.begin(), types.end(), [&](const auto &type) { return type.enabled && type.name == name; });
}

} // namespace

void release_platf_input() {
  platf::free_input(platform_input);
  forget_pad_types();
}

deinit_t::~deinit_t() {
  platf::free_input(platform_input);
  forget_pad_types();
}

std::unique_ptr<platf::deinit_t> init() {
  return init(platf::make_input());
}

std::unique_ptr<platf::deinit_t> init(platf::input_t platform) {
  (void)release_registered;
  platf::free_input(platform_input);
  platform_input = std::move(platform);
  forget_pad_types();
  return std::make_unique<deinit_t>();
}

bool gamepads_unavailable() {
  const auto types = known_pad_types(true);
  return std::none_of(types.begin(), types.end(), [](const auto &type) { return type.enabled && type.name != "auto"; });
}

void set_wake_cursor_for_test(std::function<void()> wake) {
  wake_cursor_for_test = std::move(wake);
}

void wake_cursor() {
  if (wake_cursor_for_test) {
    wake_cursor_for_test();
  } else {
    platf::wake_cursor();
  }
}

bool client_warning_allowed(input_t &input) {
  const auto n = input.client_warnings.fetch_add(1, std::memory_order_relaxed);
  return n < 20 || n % 1000 == 0;
}

// ---- contexts ---------------------------------------------------------------------------

input_t::input_t(safe::mail_t mail)
    : pads(16),
      client_devices(platf::allocate_client_input_context(platform_input.get())),
      interaction_wake_deadline(task_pool.clock_now() + 10s),
      touch_port_mail(mail->event(mail::touch_port)),
      feedback_mail(mail->queue(mail::gamepad_feedback)) {}

input_t::~input_t() {
  for (const auto &pad : pads) {
    if (pad.virtual_slot >= 0) {
      task_pool.push([slot = pad.virtual_slot] { release_gamepad(slot); });
    }
  }
}

std::shared_ptr<input_t> alloc(safe::mail_t mail) {
  auto input = std::make_shared<input_t>(std::move(mail));
  if (config::input.controller) {
    input->generic_devices = platf::make_generic_devices(
      platform_input.get(), [feedback = input->feedback_mail](const zvq_gd_frame &frame) {
        feedback->raise(platf::gamepad_feedback_msg_t::make_generic_frame(frame));
      });
  }
  // Some desktops show the pointer only once the mouse has moved.
  task_pool.pushDelayed(
    [] {
      platf::move_mouse(platform_input.get(), 1, 1);
      platf::move_mouse(platform_input.get(), -1, -1);
    },
    100ms);
  schedule_kms_cursor_wake_when_capture_ready(input, 0);
  return input;
}

void reset(std::shared_ptr<input_t> &input) {
  if (input->generic_devices) {
    input->generic_devices->stop();
  }
  // What the client sent and the worker has not reached goes unreplayed: the
  // session is over, and at shutdown nothing waits for it.
  {
    std::lock_guard lock(input->packet_queue_lock);
    input->packet_queue.clear();
    input->queued_text_bytes = 0;
  }
  // The pending tasks are cancelled inside the task, on the worker that also
  // writes their ids, so the cancel cannot race with them.
  task_pool.push([input] {
    if (key_repeat_task) {
      task_pool.cancel(*key_repeat_task);
      key_repeat_task.reset();
    }
    // A pad's home press due later would reach a session that has ended.
    for (auto &pad : input->pads) {
      cancel_home_tasks(pad);
    }
    auto &left = input->left_release;
    if (left.pending) {
      left.pending = false;
      left.state = left_release_t::state_e::armed;
      // The client released the button already; only its delivery was held
      // back. Cancelled, it must still reach the host, or the button sticks.
      if (task_pool.cancel(left.task) && !held_buttons[1]) {
        platf::button_mouse(platform_input.get(), 1, true);
      }
    }
    release_held_buttons();
    release_held_keys();
  });
}

// ---- intake --------------------------------------------------------------------------------

namespace {

// A generic-device frame goes to the session's devices only when its header
// is sound; nothing else of the input core sees it.
void generic_device_gate(input_t &input, const std::vector<std::uint8_t> &data) {
  if (!config::input.controller || !input.generic_devices) {
    return;
  }
  const std::uint8_t *p = data.data();
  if (data.size() != packet::generic_frame_packet_size || packet::be32(p) != 116 || p[8] != 1 || p[9] < 1 ||
      p[9] > 12 || p[10] > 7 || p[11] > 4 || packet::le32(p + 12) == 0) {
    return;
  }
  zvq_gd_frame frame;
  std::memcpy(&frame, p + packet::header_size, sizeof frame);
  input.generic_devices->submit(frame);
}

void note_dropped(input_t &input, const std::vector<std::uint8_t> &data, const char *why) {
  if (client_warning_allowed(input)) {
    // The type and length only: the content may be typed text.
    BOOST_LOG(logging::debug) << "Dropping input packet (" << why << "): type 0x" << std::hex
                              << (data.size() >= packet::header_size ? packet::type_of(data) : 0) << std::dec << ", "
                              << data.size() << " bytes";
  }
}

// Input the host cannot take in time, said once per session and reason; with
// the queue's lock held.
enum drop_e : std::uint8_t {
  drop_long_text = 1,
  drop_queue_full = 2,
};

void drop(input_t &input, drop_e reason) {
  if (input.drops_logged & reason) {
    return;
  }
  input.drops_logged |= reason;
  if (reason == drop_long_text) {
    BOOST_LOG(logging::warning) << "Dropping the client's text packets of more than " << max_text_bytes
                                << " bytes";
  } else {
    BOOST_LOG(logging::warning)
      << "The client sends input faster than the host can replay it: dropping what does not fit in its queue";
  }
}

std::size_t text_bytes(const std::vector<std::uint8_t> &data) {
  return packet::type_of(data) == packet::utf8_text ? packet::size_field(data) - 4 : 0;
}

} // namespace

void passthrough(std::shared_ptr<input_t> &input, std::vector<std::uint8_t> &&input_data) {
  if (input_data.size() >= packet::header_size && packet::type_of(input_data) == packet::generic_frame) {
    generic_device_gate(*input, input_data);
    return;
  }
  if (!packet::well_formed(input_data)) {
    note_dropped(*input, input_data, "malformed");
    return;
  }
  const std::size_t text = text_bytes(input_data);
  {
    std::lock_guard lock(input->packet_queue_lock);
    if (text > max_text_bytes) {
      drop(*input, drop_long_text);
      return;
    }
    if (input->packet_queue.size() >= max_queued_packets ||
        input->queued_text_bytes + text > max_queued_text_bytes) {
      drop(*input, drop_queue_full);
      return;
    }
    input->queued_text_bytes += text;
    input->packet_queue.push_back(std::move(input_data));
  }
  task_pool.push(passthrough_dispatch, input);
}

// ---- merging -----------------------------------------------------------------------------------

namespace {

using bytes_t = std::vector<std::uint8_t>;

std::int16_t be_i16(const bytes_t &p, std::size_t offset) {
  return static_cast<std::int16_t>(packet::be16(p.data() + offset));
}

// Sums of signed 16-bit fields, or nothing when one does not fit.
std::optional<std::int16_t> sum16(int a, int b) {
  const int sum = a + b;
  if (sum < INT16_MIN || sum > INT16_MAX) {
    return std::nullopt;
  }
  return static_cast<std::int16_t>(sum);
}

bool position_update(std::uint8_t event_type) {
  return event_type == 0 || event_type == 3;
}

merge_result_e copy_over(bytes_t &first, const bytes_t &later) {
  first = later;
  return merge_done;
}

merge_result_e merge_relative(bytes_t &first, const bytes_t &later) {
  auto dx = sum16(be_i16(first, 8), be_i16(later, 8));
  auto dy = sum16(be_i16(first, 10), be_i16(later, 10));
  if (!dx || !dy) {
    return merge_stop;
  }
  packet::put_be16(first.data() + 8, *dx);
  packet::put_be16(first.data() + 10, *dy);
  return merge_done;
}

merge_result_e merge_scroll(bytes_t &first, const bytes_t &later, bool vertical) {
  auto sum = sum16(be_i16(first, 8), be_i16(later, 8));
  if (!sum) {
    return merge_stop;
  }
  packet::put_be16(first.data() + 8, *sum);
  if (vertical) {
    packet::put_be16(first.data() + 10, *sum);
  }
  return merge_done;
}

merge_result_e merge_gamepad(bytes_t &first, const bytes_t &later) {
  const auto a = packet::NV_MULTI_CONTROLLER_PACKET::read(first.data());
  const auto b = packet::NV_MULTI_CONTROLLER_PACKET::read(later.data());
  if (a.activeGamepadMask != b.activeGamepadMask) {
    return merge_stop;
  }
  if (a.controllerNumber != b.controllerNumber) {
    return merge_skip;
  }
  if (a.buttonFlags == b.buttonFlags && a.buttonFlagsHigh == b.buttonFlagsHigh) {
    return copy_over(first, later);
  }
  return merge_stop;
}

merge_result_e merge_touch(bytes_t &first, const bytes_t &later) {
  const auto a = packet::NV_TOUCH_PACKET::read(first.data());
  const auto b = packet::NV_TOUCH_PACKET::read(later.data());
  if (!position_update(a.eventType) || !position_update(b.eventType)) {
    return merge_stop;
  }
  if (a.pointerId != b.pointerId) {
    return merge_skip;
  }
  return a.eventType == b.eventType ? copy_over(first, later) : merge_stop;
}

merge_result_e merge_pen(bytes_t &first, const bytes_t &later) {
  const auto a = packet::NV_PEN_PACKET::read(first.data());
  const auto b = packet::NV_PEN_PACKET::read(later.data());
  if (position_update(a.eventType) && a.eventType == b.eventType && a.toolType == b.toolType &&
      a.penButtons == b.penButtons) {
    return copy_over(first, later);
  }
  return merge_stop;
}

merge_result_e merge_pad_touch(bytes_t &first, const bytes_t &later) {
  const auto a = packet::NV_CONTROLLER_TOUCH_PACKET::read(first.data());
  const auto b = packet::NV_CONTROLLER_TOUCH_PACKET::read(later.data());
  if (!position_update(a.eventType)) {
    return merge_stop;
  }
  if (a.controllerNumber != b.controllerNumber) {
    return merge_skip;
  }
  if (!position_update(b.eventType)) {
    return merge_stop;
  }
  if (a.pointerId != b.pointerId) {
    return merge_skip;
  }
  return a.eventType == b.eventType ? copy_over(first, later) : merge_stop;
}

merge_result_e merge_pad_motion(bytes_t &first, const bytes_t &later) {
  const auto a = packet::NV_CONTROLLER_MOTION_PACKET::read(first.data());
  const auto b = packet::NV_CONTROLLER_MOTION_PACKET::read(later.data());
  if (a.controllerNumber != b.controllerNumber || a.motionType != b.motionType) {
    return merge_skip;
  }
  return copy_over(first, later);
}

} // namespace

// Both packets passed well_formed when they were queued.
merge_result_e merge_packets(bytes_t &first, const bytes_t &later) {
  const auto type = packet::type_of(first);
  if (type != packet::type_of(later)) {
    return merge_stop;
  }
  switch (type) {
    case packet::rel_mouse: return merge_relative(first, later);
    case packet::vscroll: return merge_scroll(first, later, true);
    case packet::hscroll: return merge_scroll(first, later, false);
    case packet::abs_mouse: {
      const auto a = packet::NV_ABS_MOUSE_PACKET::read(first.data());
      const auto b = packet::NV_ABS_MOUSE_PACKET::read(later.data());
      return a.width == b.width && a.height == b.height ? copy_over(first, later) : merge_stop;
    }
    case packet::multi_controller: return merge_gamepad(first, later);
    case packet::touch: return merge_touch(first, later);
    case packet::pen: return merge_pen(first, later);
    case packet::controller_touch: return merge_pad_touch(first, later);
    case packet::controller_motion: return merge_pad_motion(first, later);
    default: return merge_stop;  // keys, buttons, text, arrival, battery keep their order
  }
}

// ---- dispatch ---------------------------------------------------------------------------------

namespace {

template <class Record, class... Extra>
void handle(std::shared_ptr<input_t> &input, const bytes_t &data, Extra... extra) {
  input::passthrough(input, Record::read(data.data()), extra...);
}

void dispatch(std::shared_ptr<input_t> &input, const bytes_t &data) {
  using namespace packet;
  switch (type_of(data)) {
    case key_down: return handle<NV_KEY_PACKET>(input, data, false);
    case key_up: return handle<NV_KEY_PACKET>(input, data, true);
    case utf8_text: return handle<NV_UTF8_TEXT_PACKET>(input, data);
    case abs_mouse: return handle<NV_ABS_MOUSE_PACKET>(input, data);
    case rel_mouse: return handle<NV_REL_MOUSE_PACKET>(input, data);
    case button_down: return handle<NV_MOUSE_BUTTON_PACKET>(input, data, false);
    case button_up: return handle<NV_MOUSE_BUTTON_PACKET>(input, data, true);
    case vscroll: return handle<NV_VSCROLL_PACKET>(input, data);
    case hscroll: return handle<NV_HSCROLL_PACKET>(input, data);
    case touch: return handle<NV_TOUCH_PACKET>(input, data);
    case pen: return handle<NV_PEN_PACKET>(input, data);
    case multi_controller: return handle<NV_MULTI_CONTROLLER_PACKET>(input, data);
    case controller_arrival: return handle<NV_CONTROLLER_ARRIVAL_PACKET>(input, data);
    case controller_touch: return handle<NV_CONTROLLER_TOUCH_PACKET>(input, data);
    case controller_motion: return handle<NV_CONTROLLER_MOTION_PACKET>(input, data);
    case controller_battery: return handle<NV_CONTROLLER_BATTERY_PACKET>(input, data);
    default: return;  // not a kind this host handles
  }
}

} // namespace

void passthrough_dispatch(std::shared_ptr<input_t> input) {
  bytes_t data;
  {
    std::lock_guard lock(input->packet_queue_lock);
    auto &queue = input->packet_queue;
    if (queue.empty()) {
      return;  // an earlier task merged this task's packet
    }
    data = std::move(queue.front());
    queue.pop_front();
    input->queued_text_bytes -= text_bytes(data);  // text is never merged
    for (auto it = queue.begin(); it != queue.end();) {
      const auto result = merge_packets(data, *it);
      if (result == merge_stop) {
        break;
      }
      it = result == merge_done ? queue.erase(it) : std::next(it);
    }
  }
  dump_packet(data);
  dispatch(input, data);
}

} // namespace input

std::uint32_t platf::input_feature_flags() {
  std::uint32_t flags = 0x1;
  // Only the DualSense has a touchpad; a host that cannot make one does not offer it.
  if ((config::input.gamepad == "ds5" || config::input.gamepad == "auto") && input::can_make("ds5")) {
    flags |= 0x2;
  }
  // Generic-device frames are taken only where the devices can be made.
  if (config::input.controller && platf::can_make_generic_devices(input::platform_input.get())) {
    flags |= 0x10000000;
  }
  return flags;
}
