#include "tests/support/uinput_xtest/x_replay.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace xtest {
namespace {

// The few Xlib and XTEST entry points used, found at run time so that
// neither library nor its headers are needed to build this.
struct x_api_t {
  using display = void;
  display *(*open_display)(const char *) = nullptr;
  int (*close_display)(display *) = nullptr;
  int (*flush)(display *) = nullptr;
  int (*default_screen)(display *) = nullptr;
  int (*display_width)(display *, int) = nullptr;
  int (*display_height)(display *, int) = nullptr;
  int (*fake_motion)(display *, int screen, int x, int y, unsigned long delay) = nullptr;
  int (*fake_relative_motion)(display *, int dx, int dy, unsigned long delay) = nullptr;
  int (*fake_button)(display *, unsigned int button, int press, unsigned long delay) = nullptr;
  int (*fake_key)(display *, unsigned int keycode, int press, unsigned long delay) = nullptr;
  std::string error;
};

template <class F>
void find(void *library, const char *name, F &slot, std::string &error) {
  slot = library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
  if (!slot && error.empty()) error = std::string("no ") + name;
}

x_api_t load() {
  x_api_t api;
  // Kept loaded for the process's life: devices may be destroyed from exit
  // handlers after any static destructor of ours.
  void *x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  void *xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!x11 || !xtst) {
    api.error = dlerror();
    return api;
  }
  find(x11, "XOpenDisplay", api.open_display, api.error);
  find(x11, "XCloseDisplay", api.close_display, api.error);
  find(x11, "XFlush", api.flush, api.error);
  find(x11, "XDefaultScreen", api.default_screen, api.error);
  find(x11, "XDisplayWidth", api.display_width, api.error);
  find(x11, "XDisplayHeight", api.display_height, api.error);
  find(xtst, "XTestFakeMotionEvent", api.fake_motion, api.error);
  find(xtst, "XTestFakeRelativeMotionEvent", api.fake_relative_motion, api.error);
  find(xtst, "XTestFakeButtonEvent", api.fake_button, api.error);
  find(xtst, "XTestFakeKeyEvent", api.fake_key, api.error);
  return api;
}

const x_api_t &api() {
  static const auto *loaded = new x_api_t(load());  // never destroyed, as above
  return *loaded;
}

// Xlib is not made thread-safe here (that would need XInitThreads before
// the host's first X call), and XTEST keeps a process-wide list of
// displays: every X call of ours goes under this one lock.
std::mutex &x_mutex() {
  static auto *mutex = new std::mutex;
  return *mutex;
}

} // namespace

struct x_connection_t {
  void *display = nullptr;
  int width = 0, height = 0;
  ~x_connection_t() {
    if (display) api().close_display(display);
  }
};

replayer_t::replayer_t(device_info_t info) : info_(std::move(info)) {
  std::lock_guard lock(x_mutex());
  const auto &x = api();
  void *display = x.error.empty() ? x.open_display(nullptr) : nullptr;
  if (!display) {
    std::fprintf(stderr, "uinput-xtest: device %s created without X: %s\n", info_.name.c_str(),
                 x.error.empty() ? "cannot open $DISPLAY" : x.error.c_str());
    return;
  }
  x_ = std::make_unique<x_connection_t>();
  x_->display = display;
  const int screen = x.default_screen(display);
  x_->width = x.display_width(display, screen);
  x_->height = x.display_height(display, screen);
  for (std::size_t axis = 0; axis < abs_.size(); ++axis) {
    abs_[axis] = info_.abs[axis].minimum;
  }
  std::fprintf(stderr, "uinput-xtest: device %s created\n", info_.name.c_str());
}

replayer_t::~replayer_t() {
  std::lock_guard lock(x_mutex());
  x_.reset();
}

void replayer_t::feed(const unsigned char *bytes, std::size_t size) {
  partial_.insert(partial_.end(), bytes, bytes + size);
  std::size_t used = 0;
  for (; partial_.size() - used >= sizeof(raw_event_t); used += sizeof(raw_event_t)) {
    raw_event_t event;
    std::memcpy(&event, partial_.data() + used, sizeof event);
    take(event);
  }
  partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(used));
}

void replayer_t::take(const raw_event_t &event) {
  switch (event.type) {
    case ev_syn:
      if (event.code == syn_report) play();
      return;
    case ev_rel:
      if (event.code == rel_x) dx_ += event.value;
      if (event.code == rel_y) dy_ += event.value;
      if (event.code == rel_wheel) take_wheel(4, 5, event.value);
      if (event.code == rel_hwheel) take_wheel(7, 6, event.value);
      return;  // the *_HI_RES codes duplicate the notches
    case ev_abs:
      if (event.code < abs_.size() && info_.abs[event.code].present) {
        abs_[event.code] = event.value;
        abs_moved_ = true;
      }
      return;
    case ev_key:
      take_key(event.code, event.value);
      return;
    default:
      return;
  }
}

void replayer_t::take_key(std::uint16_t code, std::int32_t value) {
  if (value == 2) {
    return;  // the X server repeats keys itself
  }
  const bool down = value != 0;
  static constexpr std::array<std::pair<std::uint16_t, unsigned int>, 5> buttons {
    {{btn_left, 1}, {btn_middle, 2}, {btn_right, 3}, {btn_side, 8}, {btn_extra, 9}}};
  for (const auto &[button, number] : buttons) {
    if (code == button) {
      presses_.push_back({false, number, down});
      return;
    }
  }
  // Keyboard codes sit below the button range; X keycodes are evdev's plus 8, up to 255.
  if (code < 0x100 && code + 8 <= 255) {
    presses_.push_back({true, code + 8u, down});
  }
}

// A notch is a click of the wheel's button, as the evdev driver makes it;
// positive values scroll up (vertical) or right (horizontal).
void replayer_t::take_wheel(unsigned int positive, unsigned int negative, std::int32_t notches) {
  const unsigned int button = notches > 0 ? positive : negative;
  const int clicks = std::min(std::abs(static_cast<long>(notches)), 64L);
  for (int i = 0; i < clicks; ++i) {
    presses_.push_back({false, button, true});
    presses_.push_back({false, button, false});
  }
}

int replayer_t::scaled(std::size_t axis, int screen_size) const {
  const auto &range = info_.abs[axis];
  if (range.maximum <= range.minimum || screen_size <= 0) return 0;
  const double share = static_cast<double>(abs_[axis] - range.minimum) / (range.maximum - range.minimum);
  return std::clamp(static_cast<int>(std::lround(share * screen_size)), 0, screen_size - 1);
}

void replayer_t::play() {
  if (x_) {
    std::lock_guard lock(x_mutex());
    const auto &x = api();
    if (dx_ != 0 || dy_ != 0) x.fake_relative_motion(x_->display, dx_, dy_, 0);
    if (abs_moved_) x.fake_motion(x_->display, -1, scaled(0, x_->width), scaled(1, x_->height), 0);
    for (const auto &press : presses_) {
      (press.key ? x.fake_key : x.fake_button)(x_->display, press.number, press.down ? 1 : 0, 0);
    }
    x.flush(x_->display);
  }
  dx_ = dy_ = 0;
  abs_moved_ = false;
  presses_.clear();
}

} // namespace xtest
