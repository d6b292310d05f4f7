/*
 * Connects to a Wayland compositor, binds the globals that capture needs and turns each output's
 * events into a name, an offset and a pixel size. Requests are only queued; the answers arrive
 * while the connection is dispatched, through static listener tables that forward to the object
 * registered as their data. Listing outputs therefore takes two roundtrips: the first announces
 * and binds the globals, the second brings the answers to the xdg-output requests made in between.
 * Whatever is bound on a connection has to be destroyed before that connection closes.
 */
#include "src/platform/linux/capture/wlr/wayland_wlr.h"

#include "src/core/logging.h"

#include <linux-dmabuf-unstable-v1-client-protocol.h>
#include <wayland-client.h>
#include <wlr-screencopy-unstable-v1-client-protocol.h>
#include <xdg-output-unstable-v1-client-protocol.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace wl {

namespace {

// wl_output is bound at version 2: geometry, mode, done and scale. Its name and
// description (version 4) come through xdg-output instead.
constexpr std::uint32_t output_version = 2;

// The data pointer is the `this` that monitor_t::listen registered, so the monitor must stay at
// its address for as long as its handles can deliver events.
monitor_t &monitor_of(void *data) {
  return *static_cast<monitor_t *>(data);
}

// Ignored events still get an empty handler, because libwayland aborts when an event arrives whose
// listener entry is null.
const wl_output_listener output_listener = {
  .geometry = [](void *, wl_output *, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                 const char *, const char *, std::int32_t) {},
  .mode = [](void *data, wl_output *, std::uint32_t flags, std::int32_t width, std::int32_t height,
             std::int32_t) { monitor_of(data).on_mode(flags, width, height); },
  .done = [](void *, wl_output *) {},
  .scale = [](void *, wl_output *, std::int32_t) {},
  .name = [](void *, wl_output *, const char *) {},
  .description = [](void *, wl_output *, const char *) {},
};

const zxdg_output_v1_listener xdg_output_listener = {
  .logical_position = [](void *data, zxdg_output_v1 *, std::int32_t x,
                         std::int32_t y) { monitor_of(data).on_logical_position(x, y); },
  .logical_size = [](void *data, zxdg_output_v1 *, std::int32_t width,
                     std::int32_t height) { monitor_of(data).on_logical_size(width, height); },
  .done = [](void *, zxdg_output_v1 *) {},
  .name = [](void *data, zxdg_output_v1 *, const char *name) { monitor_of(data).on_name(name); },
  .description = [](void *data, zxdg_output_v1 *,
                    const char *description) { monitor_of(data).on_description(description); },
};

const wl_registry_listener registry_listener = {
  .global =
    [](void *data, wl_registry *registry, std::uint32_t id, const char *interface, std::uint32_t version) {
      static_cast<interface_t *>(data)->on_global(registry, id, interface, version);
    },
  .global_remove = [](void *data, wl_registry *,
                      std::uint32_t id) { static_cast<interface_t *>(data)->on_global_remove(id); },
};

// Binds a global at the lower of the advertised version and the one our
// bindings know: events of a newer version would abort the process in the
// client library, which has no handler for them.
template <class T>
T *bind(wl_registry *registry, std::uint32_t id, const wl_interface &interface, std::uint32_t advertised,
        std::uint32_t ours) {
  // An output advertised at version 4 is bound at min(4, 2) = 2; one advertised at 1 is bound at
  // 1, as asking for more than is advertised is a protocol error.
  return static_cast<T *>(wl_registry_bind(registry, id, &interface, std::min(advertised, ours)));
}

// Binds a manager, replacing one bound before (a global announced twice).
template <class T, void (*destroy)(T *)>
void bind_manager(T *&slot, wl_registry *registry, std::uint32_t id, const wl_interface &interface,
                  std::uint32_t advertised) {
  if (slot) {
    destroy(slot);
  }
  // interface.version is the highest version the generated protocol code describes, so it serves
  // as the upper limit for managers.
  slot = bind<T>(registry, id, interface, advertised, static_cast<std::uint32_t>(interface.version));
}

} // namespace

// Deleter of display_t's connection. It frees the display itself, so objects bound on it must
// already be gone.
void disconnect(wl_display *display) {
  wl_display_disconnect(display);
}

// ---------------------------------------------------------------------------
// display_t

int display_t::init(const char *display_name) {
  if (!display_name) {
    display_name = std::getenv("WAYLAND_DISPLAY");
    if (!display_name) {
      BOOST_LOG(logging::error) << "[wayland] Environment variable WAYLAND_DISPLAY has not been defined";
      return -1;
    }
  }
  // The new connection replaces the held one, which closes after the attempt.
  display_.reset(wl_display_connect(display_name));
  if (!display_) {
    BOOST_LOG(logging::error) << "[wayland] Couldn't connect to Wayland display: " << display_name;
    return -1;
  }
  BOOST_LOG(logging::info) << "[wayland] Found display [" << display_name << "]";
  return 0;
}

wl_registry *display_t::registry() {
  return wl_display_get_registry(display_.get());
}

// Sends a sync request and dispatches until its answer arrives. The compositor handles requests in
// order, so the events caused by earlier requests have been dispatched by then. The result is not
// returned; has_error() tells whether the connection broke.
void display_t::roundtrip() {
  wl_display_roundtrip(display_.get());
}

// Follows libwayland's read protocol: prepare, flush, poll, then read or cancel, and finally run
// the handlers. Reading only queues events; the listener tables are called from the dispatch at
// the end.
bool display_t::dispatch(int timeout_ms) {
  wl_display *d = display_.get();
  if (!d) {
    return false;
  }
  // A failed prepare means events are queued already: dispatch those.
  if (wl_display_prepare_read(d) == 0) {
    // Requests still in the client's buffer must go out before the wait, or the compositor would
    // have nothing to answer and poll could sit out the whole time-out.
    wl_display_flush(d);
    pollfd pfd{wl_display_get_fd(d), POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) == 1 && (pfd.revents & POLLIN)) {
      wl_display_read_events(d);
    } else {
      // A successful prepare must be ended by a read or a cancel; left open, it would block other
      // readers of this display. Time-out, an interrupted poll and a hang-up without data all end
      // here.
      wl_display_cancel_read(d);
      return false;
    }
  }
  // -1: the connection broke while reading; nothing was dispatched.
  return wl_display_dispatch_pending(d) >= 0;
}

// Having no connection counts as an error too, so a caller can ask after a failed init. libwayland
// keeps a fatal error for the rest of the connection's life.
bool display_t::has_error() const {
  return !display_ || wl_display_get_error(display_.get()) != 0;
}

// ---------------------------------------------------------------------------
// monitor_t

monitor_t::monitor_t(wl_output *output_handle) : output(output_handle) {}

monitor_t::~monitor_t() {
  release();
}

// Call it before the output's first events are dispatched: libwayland drops events of an object
// that has no listener, and the modes are sent on binding. The manager must not be null, which
// list_monitors ensures by checking XDG_OUTPUT first.
void monitor_t::listen(zxdg_output_manager_v1 *manager) {
  xdg_output_ = zxdg_output_manager_v1_get_xdg_output(manager, output);
  zxdg_output_v1_add_listener(xdg_output_, &xdg_output_listener, this);
  wl_output_add_listener(output, &output_listener, this);
}

// The exchange leaves null behind, so a second call does nothing; the destructor can thus follow
// an explicit release. The xdg-output goes before the output it was made from.
void monitor_t::release() {
  if (xdg_output_) {
    zxdg_output_v1_destroy(std::exchange(xdg_output_, nullptr));
  }
  if (output) {
    // Bound below version 3, which brought the release request.
    wl_output_destroy(std::exchange(output, nullptr));
  }
}

void monitor_t::on_mode(std::uint32_t flags, std::int32_t width, std::int32_t height) {
  // A compositor may list every mode of the output: the one flagged current is
  // the picture's size, and later modes must not replace it.
  const bool current = (flags & WL_OUTPUT_MODE_CURRENT) != 0;
  // With 1920x1080 unflagged, 3840x2160 current and 1280x720 unflagged, the first is stored
  // provisionally, the second replaces it and the third is ignored. A later event flagged current
  // still gets through, so a mode change updates the size.
  if (current_mode_seen_ && !current) {
    return;
  }
  current_mode_seen_ = current_mode_seen_ || current;
  viewport.width = width;
  viewport.height = height;
  BOOST_LOG(logging::info) << "[wayland] Resolution: " << width << 'x' << height;
}

void monitor_t::on_logical_position(std::int32_t x, std::int32_t y) {
  viewport.offset_x = x;
  viewport.offset_y = y;
  BOOST_LOG(logging::info) << "[wayland] Offset: " << x << 'x' << y;
}

// Only logged: the viewport keeps the mode's pixels. An output of 3840x2160 at scale 2 has a
// logical size of 1920x1080, which would be too small for the captured picture.
void monitor_t::on_logical_size(std::int32_t width, std::int32_t height) {
  BOOST_LOG(logging::info) << "[wayland] Logical size: " << width << 'x' << height;
}

// The text belongs to the event and is valid only during the handler, so it is copied into the
// string.
void monitor_t::on_name(const char *text) {
  name = text;
  BOOST_LOG(logging::info) << "[wayland] Name: " << name;
}

void monitor_t::on_description(const char *text) {
  description = text;
  BOOST_LOG(logging::info) << "[wayland] Found monitor: " << description;
}

// ---------------------------------------------------------------------------
// interface_t

interface_t::~interface_t() {
  // The monitors go first, since their xdg-outputs came from output_manager. The connection must
  // still be open here, so an interface_t has to be declared after its display_t.
  monitors.clear();
  if (screencopy_manager) {
    zwlr_screencopy_manager_v1_destroy(screencopy_manager);
  }
  if (dmabuf_interface) {
    zwp_linux_dmabuf_v1_destroy(dmabuf_interface);
  }
  if (output_manager) {
    zxdg_output_manager_v1_destroy(output_manager);
  }
  if (registry_) {
    wl_registry_destroy(registry_);
  }
}

// Takes ownership of the registry, which the destructor destroys. The listener must be in place
// before the next dispatch, or the announcements are lost.
void interface_t::listen(wl_registry *registry) {
  registry_ = registry;
  wl_registry_add_listener(registry, &registry_listener, this);
}

// Runs once per announced global, during a dispatch. Names are compared with those in the protocol
// tables; an unknown interface is logged at debug level and otherwise ignored. The binds made here
// are only queued, so events from the new objects come later.
void interface_t::on_global(wl_registry *registry, std::uint32_t id, const char *interface, std::uint32_t version) {
  BOOST_LOG(logging::debug) << "[wayland] Available interface: " << interface << '(' << id << ") version " << version;
  const auto found = [&](const wl_interface &known) {
    if (std::strcmp(interface, known.name) != 0) {
      return false;
    }
    BOOST_LOG(logging::info) << "[wayland] Found interface: " << interface << '(' << id << ") version " << version;
    return true;
  };
  if (found(wl_output_interface)) {
    monitors.push_back(
      std::make_unique<monitor_t>(bind<wl_output>(registry, id, wl_output_interface, version, output_version)));
  } else if (found(zxdg_output_manager_v1_interface)) {
    bind_manager<zxdg_output_manager_v1, zxdg_output_manager_v1_destroy>(output_manager, registry, id,
                                                                         zxdg_output_manager_v1_interface, version);
    bound_ |= XDG_OUTPUT;
  } else if (found(zwlr_screencopy_manager_v1_interface)) {
    bind_manager<zwlr_screencopy_manager_v1, zwlr_screencopy_manager_v1_destroy>(
      screencopy_manager, registry, id, zwlr_screencopy_manager_v1_interface, version);
    bound_ |= WLR_EXPORT_DMABUF;
  } else if (found(zwp_linux_dmabuf_v1_interface)) {
    bind_manager<zwp_linux_dmabuf_v1, zwp_linux_dmabuf_v1_destroy>(dmabuf_interface, registry, id,
                                                                   zwp_linux_dmabuf_v1_interface, version);
    bound_ |= LINUX_DMABUF;
  }
}

void interface_t::on_global_remove(std::uint32_t id) {
  // A removed output stays listed: capture of it fails on its own.
  BOOST_LOG(logging::info) << "[wayland] Delete: " << id;
}

// ---------------------------------------------------------------------------

int probe_display() {
  // The static's initialiser runs once, and threads arriving during it wait for its result. The
  // trial connection closes as the lambda returns.
  static const int reached = [] {
    display_t display;
    return display.init() == 0 ? 0 : 1;
  }();
  return reached;
}

std::vector<std::unique_ptr<monitor_t>> list_monitors(const char *display_name) {
  // Declared before the globals, so that it is destroyed after them on each return path.
  display_t display;
  if (display.init(display_name) != 0) {
    return {};
  }
  interface_t globals;
  globals.listen(display.registry());
  display.roundtrip();
  // Without the manager, output_manager is still null and the monitors could not ask for their
  // names.
  if (!globals[interface_t::XDG_OUTPUT]) {
    BOOST_LOG(logging::error) << "[wayland] Missing Wayland wire XDG_OUTPUT";
    return {};
  }
  for (auto &monitor : globals.monitors) {
    monitor->listen(globals.output_manager);
  }
  display.roundtrip();
  // Moving the vector moves only the pointers; the monitors keep the addresses their listeners
  // hold. They outlive this connection, so their handles are released below while it is still
  // open.
  auto monitors = std::move(globals.monitors);
  for (auto &monitor : monitors) {
    monitor->release();
  }
  return monitors;
}

} // namespace wl
