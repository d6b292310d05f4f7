/*
 * Turns each input call into one line of text, so that a test can compare what reached the
 * platform with plain strings. recording_input_t, the client contexts and the generic devices it
 * makes all write to one shared input_recording_t, which therefore holds their calls in a single
 * order. Feedback queues and generic stops are kept beside the lines, since they are not text. One
 * mutex guards all three, and readers get copies, so a test can look while other threads still
 * record.
 */
#include "src/platform/testing/recording_input.h"

#include <cstring>

#include <fmt/format.h>

namespace vt::test {

void input_recording_t::add(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> input_recording_t::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Returns and empties the list under one lock, so a line added by another thread lands either in
// this result or in the next one and is never lost between a read and a clear.
std::vector<std::string> input_recording_t::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

std::vector<platf::feedback_queue_t> input_recording_t::feedback_queues() const {
  std::lock_guard lock(mutex_);
  return feedback_;
}

void input_recording_t::add_feedback_queue(platf::feedback_queue_t queue) {
  std::lock_guard lock(mutex_);
  feedback_.push_back(std::move(queue));
}

// The stop count is left alone and runs on across clears, so compare it with an earlier reading.
void input_recording_t::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  feedback_.clear();
}

int input_recording_t::generic_stops() const {
  std::lock_guard lock(mutex_);
  return generic_stops_;
}

void input_recording_t::add_generic_stop() {
  std::lock_guard lock(mutex_);
  ++generic_stops_;
}

namespace {

// An offset of 0,0 and a size of 1920 by 1080 give "0,0 1920x1080".
std::string rectangle(const platf::touch_port_t &port) {
  return fmt::format("{},{} {}x{}", port.offset_x, port.offset_y, port.width, port.height);
}

std::string pad(const platf::gamepad_id_t &id) {
  return fmt::format("slot={} pad={}", id.global_index, id.client_relative_index);
}

class recording_client_input_t : public platf::client_input_raw_t {
public:
  explicit recording_client_input_t(std::shared_ptr<input_recording_t> log) : log_(std::move(log)) {}

  void touch_update(const platf::touch_port_t &port, const platf::touch_input_t &t) override {
    // The g format drops trailing zeros, so 0.5 is written as "0.5" and 1.0 as "1"; expected
    // strings must follow that.
    log_->add(fmt::format("touch event={} pointer={} rotation={} {:g},{:g} pressure={:g} area={:g},{:g} at {}",
                          t.event_type, t.pointer_id, t.rotation, t.x, t.y, t.pressure_or_distance,
                          t.contact_area_major, t.contact_area_minor, rectangle(port)));
  }
  void pen_update(const platf::touch_port_t &port, const platf::pen_input_t &p) override {
    log_->add(fmt::format("pen event={} tool={} buttons={:#x} tilt={} rotation={} {:g},{:g} pressure={:g} "
                          "area={:g},{:g} at {}",
                          p.event_type, p.tool_type, p.pen_buttons, p.tilt, p.rotation, p.x, p.y,
                          p.pressure_or_distance, p.contact_area_major, p.contact_area_minor, rectangle(port)));
  }

private:
  std::shared_ptr<input_recording_t> log_;
};

class recording_generic_devices_t : public platf::generic::devices {
public:
  explicit recording_generic_devices_t(std::shared_ptr<input_recording_t> log) : log_(std::move(log)) {}

  void submit(const zvq_gd_frame &f) override {
    std::uint32_t word;
    // Copies the first four bytes of the body in host byte order; memcpy makes this valid whatever
    // the alignment of body.
    std::memcpy(&word, f.body, sizeof word);
    log_->add(fmt::format("generic_submit version={} kind={} index={} status={} token={:#x} word={:#x}", f.version,
                          f.kind, f.index, f.status, f.token, word));
  }
  // Goes to the counter and not to the lines, so stopping a device does not change the list a test
  // compares.
  void stop() override { log_->add_generic_stop(); }

private:
  std::shared_ptr<input_recording_t> log_;
};

} // namespace

recording_input_t::recording_input_t(std::shared_ptr<input_recording_t> log, recording_input_options_t options)
    : log_(std::move(log)), options_(std::move(options)) {}

void recording_input_t::move_mouse(int dx, int dy) {
  log_->add(fmt::format("move_mouse {} {}", dx, dy));
}

void recording_input_t::abs_mouse(const platf::touch_port_t &touch_port, float x, float y) {
  log_->add(fmt::format("abs_mouse {} {:g},{:g}", rectangle(touch_port), x, y));
}

void recording_input_t::button_mouse(int button, bool release) {
  log_->add(fmt::format("button_mouse {} {}", button, release ? "release" : "press"));
}

void recording_input_t::scroll(int distance) {
  log_->add(fmt::format("scroll {}", distance));
}

void recording_input_t::hscroll(int distance) {
  log_->add(fmt::format("hscroll {}", distance));
}

void recording_input_t::keyboard_update(std::uint16_t code, bool release, std::uint8_t flags) {
  // The width of 4 includes the 0x, so code 5 becomes "0x05". Flags are added only when set:
  // pressing 0x41 gives "press 0x41", and with flags 2 "press 0x41/0x02".
  auto line = fmt::format("{} {:#04x}", release ? "release" : "press", code);
  if (flags != 0) {
    line += fmt::format("/{:#04x}", flags);
  }
  log_->add(std::move(line));
}

// Writes the bytes as hex so that the line stays plain ASCII: the two bytes of "é" give "unicode
// c3a9". Exactly size bytes are read, so no terminator is needed. The cast keeps bytes above 0x7f
// from turning negative where char is signed.
void recording_input_t::unicode(const char *utf8, int size) {
  std::string hex;
  for (int i = 0; i < size; ++i) {
    hex += fmt::format("{:02x}", static_cast<unsigned char>(utf8[i]));
  }
  log_->add("unicode " + hex);
}

const std::vector<platf::gamepad_type_t> &recording_input_t::gamepad_types() {
  return options_.gamepad_types;
}

int recording_input_t::alloc_gamepad(const platf::gamepad_id_t &id, const platf::gamepad_arrival_t &arrival,
                                     platf::feedback_queue_t feedback) {
  log_->add(fmt::format("alloc_gamepad {} type={} caps={:#x} buttons={:#x}", pad(id), arrival.type,
                        arrival.capabilities, arrival.supported_buttons));
  // Kept whatever result the options return, so a refused pad has a queue as well. The line and
  // the queue are added under separate locks, so another thread may see the line first.
  log_->add_feedback_queue(std::move(feedback));
  return options_.alloc_gamepad_result;
}

void recording_input_t::free_gamepad(int global_index) {
  log_->add(fmt::format("free_gamepad {}", global_index));
}

void recording_input_t::gamepad_update(int global_index, const platf::gamepad_state_t &s) {
  log_->add(fmt::format("gamepad_update {} buttons={:#x} lt={} rt={} ls={},{} rs={},{}", global_index,
                        s.button_flags, s.lt, s.rt, s.ls_x, s.ls_y, s.rs_x, s.rs_y));
}

void recording_input_t::gamepad_touch(const platf::gamepad_touch_t &t) {
  log_->add(fmt::format("gamepad_touch {} event={} pointer={} {:g},{:g} pressure={:g}", pad(t.id), t.event_type,
                        t.pointer_id, t.x, t.y, t.pressure));
}

void recording_input_t::gamepad_motion(const platf::gamepad_motion_t &m) {
  log_->add(fmt::format("gamepad_motion {} type={} {:g},{:g},{:g}", pad(m.id), m.motion_type, m.x, m.y, m.z));
}

bool recording_input_t::can_make_generic_devices() {
  return options_.generic_devices;
}

// Tests the same option as can_make_generic_devices, so the two answers agree. The frame callback
// is dropped, so these devices never send a frame back.
std::unique_ptr<platf::generic::devices> recording_input_t::make_generic_devices(platf::generic::frame_callback_t) {
  if (!options_.generic_devices) {
    return nullptr;
  }
  return std::make_unique<recording_generic_devices_t>(log_);
}

void recording_input_t::gamepad_battery(const platf::gamepad_battery_t &b) {
  log_->add(fmt::format("gamepad_battery {} state={} percentage={}", pad(b.id), b.state, b.percentage));
}

std::unique_ptr<platf::client_input_raw_t> recording_input_t::allocate_client_input_context() {
  // Each call gives a new context that shares ownership of the log, so it can still record after
  // this object is gone.
  return std::make_unique<recording_client_input_t>(log_);
}

} // namespace vt::test
