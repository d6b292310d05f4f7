/*
 * Finds the one lit X11 output whose mode may be changed, and switches it to a requested size and
 * rate. Both entry points take session_lock and open a short-lived connection, whose X errors land
 * in a thread-local trap instead of ending the process. A check reads the configuration through
 * the reader into a display state. An apply grabs the server, repeats that same query, and goes on
 * only if its revision hash still equals that of the state validated earlier. It then resizes the
 * screen around the CRTC change.
 */
#include "src/apps/display_matching_x11.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/core/thread_annotations.h"
#include "src/core/utility.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

// Last: Xlib's macros (None, Status, True, ...) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace display_matching::x11 {

namespace {

using resources_ptr = util::uniq_ptr<XRRScreenResources, XRRFreeScreenResources>;
using output_info_ptr = util::uniq_ptr<XRROutputInfo, XRRFreeOutputInfo>;
using crtc_info_ptr = util::uniq_ptr<XRRCrtcInfo, XRRFreeCrtcInfo>;

// Held for the whole of every check and every apply.
vt_sync::mutex_t session_lock;

// The handler installed before ours, for errors on other connections.
std::atomic<XErrorHandler> previous_handler{nullptr};

// The connection this thread's check or apply watches, and whether the server
// answered one of its requests with an error.
struct error_trap_t {
  Display *display = nullptr;
  // Sticky: once set it stays set until the connection closes or the thread opens another, so one
  // late test covers all earlier requests.
  bool seen = false;
};
thread_local error_trap_t error_trap;

int on_x_error(Display *display, XErrorEvent *event) {
  // An error on a foreign connection, or one raised while this thread has no trap set, fails this
  // test and goes to the noted handler.
  if (display != nullptr && display == error_trap.display) {
    error_trap.seen = true;
    return 0;
  }
  const auto previous = previous_handler.load();
  return previous != nullptr ? previous(display, event) : 0;
}

std::function<void()> &apply_hook() {
  static std::function<void()> hook;
  return hook;
}

// One connection of the back-end, opened only in a native X11 session. Its
// errors go to this thread's trap while it is open; closing ungrabs the
// server and gives the error handler back.
class connection_t {
public:
  // Without a native session or a reachable server display_ stays null; callers must test get()
  // before using anything else, and the destructor then does nothing.
  connection_t() {
    if (!native_x11_session()) {
      return;
    }
    // Other parts of the host use Xlib from their own threads.
    static std::once_flag threads_once;
    std::call_once(threads_once, [] { XInitThreads(); });
    display_ = XOpenDisplay(std::getenv("DISPLAY"));
    if (display_ == nullptr) {
      return;
    }
    const auto previous = XSetErrorHandler(on_x_error);
    // Noting on_x_error as its own predecessor would make it call itself without end on a foreign
    // error.
    previous_handler.store(previous == on_x_error ? nullptr : previous);
    error_trap = {display_, false};
  }

  ~connection_t() {
    if (display_ == nullptr) {
      return;
    }
    if (grabbed_) {
      XUngrabServer(display_);
    }
    // Waits for the server to answer everything sent, so that late errors arrive while our handler
    // and trap are still in place.
    XSync(display_, False);
    XCloseDisplay(display_);
    XSetErrorHandler(previous_handler.exchange(nullptr));
    error_trap = {};
  }

  connection_t(const connection_t &) = delete;
  connection_t &operator=(const connection_t &) = delete;

  Display *get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  // Knows only errors that have already been read from the connection; an XSync has to come first
  // for a full answer.
  bool error_seen() const { return error_trap.seen; }

  // No other client changes the configuration until the connection closes.
  void grab() {
    XGrabServer(display_);
    grabbed_ = true;
  }

private:
  Display *display_ = nullptr;
  bool grabbed_ = false;
};

// XRandR reads of one open connection.
class xlib_reader_t final : public randr_reader_t {
public:
  explicit xlib_reader_t(connection_t &connection) : connection_(connection) {}

  std::optional<rr_screen_t> screen() override {
    Display *display = connection_.get();
    // Keeps the snapshot in resources_, which output() and crtc() pass on to XRandR, so screen()
    // must succeed before either of them is called.
    resources_.reset(XRRGetScreenResourcesCurrent(display, connection_.root()));
    if (!resources_) {
      return std::nullopt;
    }
    rr_screen_t screen;
    screen.config_timestamp = resources_->configTimestamp;
    const int number = DefaultScreen(display);
    screen.width = static_cast<std::uint32_t>(DisplayWidth(display, number));
    screen.height = static_cast<std::uint32_t>(DisplayHeight(display, number));
    screen.outputs.assign(resources_->outputs, resources_->outputs + resources_->noutput);
    for (int i = 0; i < resources_->nmode; ++i) {
      const XRRModeInfo &info = resources_->modes[i];
      screen.modes.push_back({info.id, info.width, info.height, info.dotClock, info.hTotal, info.vTotal,
                              (info.modeFlags & RR_Interlace) != 0, (info.modeFlags & RR_DoubleScan) != 0});
    }
    return screen;
  }

  std::optional<rr_output_t> output(std::uint64_t id) override {
    output_info_ptr info(XRRGetOutputInfo(connection_.get(), resources_.get(), id));
    if (!info) {
      return std::nullopt;
    }
    rr_output_t output;
    // The length is a signed int; clamping keeps a negative one from turning into a huge size_t.
    output.name.assign(info->name, static_cast<std::size_t>(std::max(info->nameLen, 0)));
    output.connected = info->connection == RR_Connected;
    output.crtc = info->crtc;
    output.modes.assign(info->modes, info->modes + info->nmode);
    return output;
  }

  std::optional<rr_crtc_t> crtc(std::uint64_t id) override {
    crtc_info_ptr info(XRRGetCrtcInfo(connection_.get(), resources_.get(), id));
    if (!info) {
      return std::nullopt;
    }
    // The exact comparison also turns down a reflected picture, because reflection bits share this
    // field with the rotation.
    return rr_crtc_t{info->x, info->y, info->width, info->height, info->mode,
                     static_cast<std::size_t>(std::max(info->noutput, 0)), info->rotation == RR_Rotate_0};
  }

  bool sync_and_error_seen() override {
    XSync(connection_.get(), False);
    return connection_.error_seen();
  }

private:
  connection_t &connection_;
  resources_ptr resources_;
};

// Output names come from drivers; one that is not valid UTF-8 gets U+FFFD in
// place of its bad bytes, so that its device id survives the JSON round trip
// to the client and back.
std::string valid_utf8(const std::string &text) {
  // Serialising replaces the bad bytes and parsing takes the quotes and escapes off again, so
  // valid text comes back unchanged.
  const auto quoted = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

bool usable_size(std::uint32_t width, std::uint32_t height) {
  return width >= 320 && width <= 16384 && height >= 200 && height <= 16384;
}

void describe_selected(display_state_t &state, const rr_screen_t &screen, std::uint64_t output_id,
                       const rr_output_t &output, const rr_crtc_t &crtc) {
  state.name = valid_utf8(output.name);
  // Output DP-1 with id 66 becomes "x11:DP-1:66". The prefix also means the id is never empty once
  // an output is described, which query_outputs relies on.
  state.device_id = "x11:" + state.name + ":" + std::to_string(output_id);
  state.topology = std::to_string(screen.config_timestamp) + ":" + std::to_string(crtc.x) + ":" +
                   std::to_string(crtc.y) + ":" + std::to_string(screen.width) + ":" + std::to_string(screen.height);
  // The 60 remains only if no mode of the screen carries the CRTC's mode id.
  state.current = {crtc.width, crtc.height, 60};
  for (const auto &mode : screen.modes) {
    if (mode.id == crtc.mode) {
      state.current.refresh = mode_refresh_rate(mode);
      break;
    }
  }
  for (const auto &mode : screen.modes) {
    const bool listed = std::find(output.modes.begin(), output.modes.end(), mode.id) != output.modes.end();
    // Rates are whole numbers here, so 59.94 Hz and 60 Hz modes of one size both enter the list as
    // 60.
    const auto refresh = mode_refresh_rate(mode);
    if (listed && !mode.interlace && usable_size(mode.width, mode.height) && refresh >= 20 && refresh <= 360) {
      state.modes.push_back({mode.width, mode.height, refresh});
    }
  }
}

struct screen_size_t {
  int width = 0;
  int height = 0;
  int width_mm = 0;
  int height_mm = 0;
};

// The physical size follows the pixels in proportion to the noted screen.
void set_screen_size(connection_t &connection, const screen_size_t &noted, int width, int height) {
  // With 1920 pixels noted as 508 mm, 1280 pixels give 1280 * 508 / 1920 = 338 mm. The product is
  // formed in long long so it cannot overflow, and the floor of 1 avoids a zero size, which the
  // server rejects.
  const auto scaled = [](int pixels, int noted_mm, int noted_pixels) {
    const long long mm = noted_pixels > 0 ? static_cast<long long>(pixels) * noted_mm / noted_pixels : 0;
    return static_cast<int>(std::max(mm, 1LL));
  };
  XRRSetScreenSize(connection.get(), connection.root(), width, height, scaled(width, noted.width_mm, noted.width),
                   scaled(height, noted.height_mm, noted.height));
  XSync(connection.get(), False);
}

// The first mode of the screen with that size and rate that is listed for
// the output and not interlaced; 0 without one.
RRMode find_mode(const XRRScreenResources &resources, const XRROutputInfo &output, std::uint32_t width,
                 std::uint32_t height, std::int32_t refresh) {
  const RRMode *listed = output.modes;
  const RRMode *listed_end = listed + std::max(output.nmode, 0);
  for (int i = 0; i < resources.nmode; ++i) {
    const XRRModeInfo &info = resources.modes[i];
    const rr_mode_t mode{info.id, info.width, info.height, info.dotClock, info.hTotal, info.vTotal,
                         (info.modeFlags & RR_Interlace) != 0, (info.modeFlags & RR_DoubleScan) != 0};
    // Uses the same rounding as the list built by describe_selected, so a size and rate offered
    // there is matched here.
    if (mode.width == width && mode.height == height && !mode.interlace && mode_refresh_rate(mode) == refresh &&
        std::find(listed, listed_end, info.id) != listed_end) {
      return info.id;
    }
  }
  return 0;
}

// apply_mode's steps once the server is grabbed; false on any failure.
bool apply_grabbed(connection_t &connection, const display_state_t &validated, std::uint32_t width,
                   std::uint32_t height, std::int32_t refresh) {
  Display *display = connection.get();
  selected_ids_t ids;
  xlib_reader_t reader(connection);
  // Read again under the grab: if the hash matches, what was validated still holds and no other
  // client can change it before the steps below finish.
  const auto now = query_outputs(&reader, &ids);
  if (!now.available || revision_hash(now) != revision_hash(validated)) {
    return false;
  }
  resources_ptr resources(XRRGetScreenResourcesCurrent(display, connection.root()));
  if (!resources) {
    return false;
  }
  crtc_info_ptr crtc(XRRGetCrtcInfo(display, resources.get(), ids.crtc));
  // The new mode is set at 0,0 and the screen ends up exactly its size, so a CRTC placed elsewhere
  // is refused.
  if (!crtc || crtc->x != 0 || crtc->y != 0) {
    return false;
  }
  output_info_ptr output(XRRGetOutputInfo(display, resources.get(), ids.output));
  if (!output) {
    return false;
  }
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  // The limits are inclusive and are compared only after the call has succeeded. A negative
  // minimum is raised to 0 before the cast, or it would become a huge unsigned value.
  if (!XRRGetScreenSizeRange(display, connection.root(), &min_width, &min_height, &max_width, &max_height) ||
      width < static_cast<std::uint32_t>(std::max(min_width, 0)) || width > static_cast<std::uint32_t>(max_width) ||
      height < static_cast<std::uint32_t>(std::max(min_height, 0)) ||
      height > static_cast<std::uint32_t>(max_height)) {
    return false;
  }
  const RRMode mode = find_mode(*resources, *output, width, height, refresh);
  // Up to here nothing has been changed, so the returns above need no undoing.
  if (mode == 0) {
    return false;
  }

  const int number = DefaultScreen(display);
  // Taken before the first resize: it is both the base for the millimetre scaling and the size
  // restored on failure.
  const screen_size_t noted{DisplayWidth(display, number), DisplayHeight(display, number),
                            DisplayWidthMM(display, number), DisplayHeightMM(display, number)};
  const int new_width = static_cast<int>(width), new_height = static_cast<int>(height);
  // The CRTC must fit in the screen at every step: grow first, shrink last.
  if (new_width > noted.width || new_height > noted.height) {
    // Going from 1920x1080 to 1280x1440 grows the screen to 1920x1440 here, where the old and the
    // new mode both fit; the last step narrows it to 1280x1440.
    set_screen_size(connection, noted, std::max(noted.width, new_width), std::max(noted.height, new_height));
  }
  if (connection.error_seen()) {
    return false;
  }
  // Runs between growing the screen and changing the CRTC, with the server grabbed and
  // session_lock held.
  if (const auto &hook = apply_hook()) {
    hook();
  }

  // XRRSetCrtcConfig sends the config timestamp of these resources and the server refuses an
  // outdated one, so they are read anew after the resize and the hook.
  resources.reset(XRRGetScreenResourcesCurrent(display, connection.root()));
  if (!resources) {
    return false;
  }
  RROutput outputs[] = {ids.output};
  const Status status =
    XRRSetCrtcConfig(display, resources.get(), ids.crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, outputs, 1);
  XSync(display, False);
  if (status != RRSetConfigSuccess || connection.error_seen()) {
    // Takes back the growth; scaling by the noted pixels themselves yields the noted millimetres
    // again.
    set_screen_size(connection, noted, noted.width, noted.height);
    return false;
  }
  set_screen_size(connection, noted, new_width, new_height);
  return !connection.error_seen();
}

} // namespace

std::int32_t mode_refresh_rate(const rr_mode_t &mode) {
  // Blank totals would divide by zero. The 0 returned lies below the 20 Hz floor, so such a mode
  // is not offered.
  if (mode.h_total == 0 || mode.v_total == 0) {
    return 0;
  }
  // A 148500000 Hz clock with totals 2200 and 1125 gives 60. Dividing twice as double avoids an
  // integer product of the totals.
  double rate = static_cast<double>(mode.dot_clock) / mode.h_total / mode.v_total;
  if (mode.double_scan) {
    rate /= 2;
  }
  // A dot clock is at most 2^64 Hz, so the rate fits once it is below 2^31.
  return rate < 2147483647.0 ? static_cast<std::int32_t>(std::lround(rate)) : 0;
}

display_state_t query_outputs(randr_reader_t *reader, selected_ids_t *selected) {
  display_state_t state;
  if (reader == nullptr) {
    return state;
  }
  const auto &capture = config::video.capture;
  if (!capture.empty() && capture != "x11") {
    state.message = capture_message;
    return state;
  }
  const auto screen = reader->screen();
  if (!screen) {
    return state;
  }
  int active = 0;
  int number = 0;
  for (const auto output_id : screen->outputs) {
    const auto output = reader->output(output_id);
    if (!output) {
      continue;
    }
    // Counts every output that could be read, connected or not: with an unplugged output first,
    // the lit one after it has index 1.
    const int index = number++;
    if (!output->connected || output->crtc == 0) {
      continue;
    }
    // Counted before the mirror and rotation tests, so a second lit output blocks the change even
    // if it could not be chosen itself.
    ++active;
    const auto crtc = reader->crtc(output->crtc);
    // A mirror (one CRTC, two outputs) or a rotated picture cannot take a
    // client's mode as it is.
    if (!crtc || crtc->mode == 0 || crtc->output_count != 1 || !crtc->normal_rotation) {
      continue;
    }
    const auto &output_name = config::video.output_name;
    // An empty name takes the first suitable output. A configured index counts only when capture
    // is explicitly "x11"; with capture empty, a set name matches nothing.
    const bool chosen = output_name.empty() || (capture == "x11" && output_name == std::to_string(index));
    if (!chosen || !state.device_id.empty()) {
      continue;
    }
    describe_selected(state, *screen, output_id, *output, *crtc);
    if (selected != nullptr) {
      *selected = {output_id, output->crtc};
    }
  }
  // Comes after the last read so that an error on any of them is seen.
  const bool error = reader->sync_and_error_seen();
  // Precedes the emptiness test, so the list that is tested is the one returned.
  limit_60hz_modes(state);
  if (active == 1 && !state.device_id.empty() && !state.modes.empty() && !error) {
    state.available = true;
    state.message.clear();
  }
  else {
    // Fields filled by describe_selected stay in place, so callers must go by available and not by
    // a non-empty device id.
    state.available = false;
  }
  return state;
}

bool native_x11_session() {
  const char *display = std::getenv("DISPLAY");
  const char *session_type = std::getenv("XDG_SESSION_TYPE");
  // A display such as ":0" is local, while "localhost:10.0" is refused. An X server running under
  // Wayland also offers a local display, hence the two Wayland tests; an unset session type
  // passes.
  return display != nullptr && display[0] == ':' && std::getenv("WAYLAND_DISPLAY") == nullptr &&
         (session_type == nullptr || std::string_view(session_type) != "wayland");
}

display_state_t check_session() {
  // Declared before the connection so that it is released after it: the error handler is given
  // back while the lock is still held.
  vt_sync::lock_t lock(session_lock);
  connection_t connection;
  if (connection.get() == nullptr) {
    return query_outputs(nullptr);
  }
  xlib_reader_t reader(connection);
  return query_outputs(&reader);
}

bool apply_mode(const display_state_t &validated, std::uint32_t width, std::uint32_t height, std::int32_t refresh,
                std::string &error) {
  // Set up front to cover every failing return, and left in place on success, so only the return
  // value tells the outcome.
  error = apply_failed_message;
  vt_sync::lock_t lock(session_lock);
  connection_t connection;
  if (connection.get() == nullptr) {
    return false;
  }
  // Has to precede the query in apply_grabbed; the connection's destructor releases the grab on
  // every way out.
  connection.grab();
  return apply_grabbed(connection, validated, width, height, refresh);
}

void set_apply_hook_for_test(std::function<void()> hook) {
  // An empty function removes the hook. No lock is taken, so set it while no apply is running.
  apply_hook() = std::move(hook);
}

} // namespace display_matching::x11
