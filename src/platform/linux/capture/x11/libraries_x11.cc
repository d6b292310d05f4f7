#include "src/platform/linux/capture/x11/libraries_x11.h"

#include "src/core/logging.h"
#include "src/core/thread_annotations.h"
#include "src/platform/linux/runtime/loader.h"
#include "src/platform/linux/runtime/sources.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace platf::x11 {

decltype(&::XGetImage) XGetImage;
decltype(&::XOpenDisplay) XOpenDisplay;
decltype(&::XGetWindowAttributes) XGetWindowAttributes;
decltype(&::XFree) XFree;
decltype(&::XCloseDisplay) XCloseDisplay;
decltype(&::XInitThreads) XInitThreads;
decltype(&::XSetErrorHandler) XSetErrorHandler;
decltype(&::XSetIOErrorHandler) XSetIOErrorHandler;
decltype(&::XUnlockDisplay) XUnlockDisplay;
decltype(&::XSetIOErrorExitHandler) XSetIOErrorExitHandler;
decltype(&::XRRGetScreenResources) XRRGetScreenResources;
decltype(&::XRRGetOutputInfo) XRRGetOutputInfo;
decltype(&::XRRGetCrtcInfo) XRRGetCrtcInfo;
decltype(&::XRRFreeScreenResources) XRRFreeScreenResources;
decltype(&::XRRFreeOutputInfo) XRRFreeOutputInfo;
decltype(&::XRRFreeCrtcInfo) XRRFreeCrtcInfo;
decltype(&::XFixesGetCursorImage) XFixesGetCursorImage;
decltype(&::xcb_get_extension_data) xcb_get_extension_data;
decltype(&::xcb_get_setup) xcb_get_setup;
decltype(&::xcb_disconnect) xcb_disconnect;
decltype(&::xcb_connection_has_error) xcb_connection_has_error;
decltype(&::xcb_connect) xcb_connect;
decltype(&::xcb_setup_roots_iterator) xcb_setup_roots_iterator;
decltype(&::xcb_generate_id) xcb_generate_id;
decltype(&::xcb_request_check) xcb_request_check;
decltype(&::xcb_flush) xcb_flush;
xcb_extension_t *xcb_shm_id;
decltype(&::xcb_shm_get_image_reply) xcb_shm_get_image_reply;
decltype(&::xcb_shm_get_image_unchecked) xcb_shm_get_image_unchecked;
decltype(&::xcb_shm_attach_checked) xcb_shm_attach_checked;
decltype(&::xcb_shm_detach) xcb_shm_detach;

namespace {

// One library: its file names in order of preference, its symbols, and those
// it may lack (left null).
struct library_t {
  std::vector<const char *> names;
  std::vector<function_slot_t> symbols;
  std::vector<function_slot_t> optional = {};
  void *handle = nullptr;
  bool loaded = false;

  int load() {
    if (loaded) {
      return 0;
    }
    if (!handle) {
      handle = load_library(names);
      if (!handle) {
        return -1;
      }
    }
    if (load_functions(handle, symbols, true) != 0) {
      return -1;
    }
    load_functions(handle, optional, false);
    loaded = true;
    return 0;
  }
};

library_t x11_lib{{"libX11.so.6", "libX11.so"},
                  {function_slot(XGetImage, "XGetImage"), function_slot(XOpenDisplay, "XOpenDisplay"),
                   function_slot(XGetWindowAttributes, "XGetWindowAttributes"), function_slot(XFree, "XFree"),
                   function_slot(XCloseDisplay, "XCloseDisplay"), function_slot(XInitThreads, "XInitThreads"),
                   function_slot(XSetErrorHandler, "XSetErrorHandler"),
                   function_slot(XSetIOErrorHandler, "XSetIOErrorHandler"),
                   function_slot(XUnlockDisplay, "XUnlockDisplay")},
                  {function_slot(XSetIOErrorExitHandler, "XSetIOErrorExitHandler")}};

library_t xrandr_lib{{"libXrandr.so.2", "libXrandr.so"},
                     {function_slot(XRRGetScreenResources, "XRRGetScreenResources"),
                      function_slot(XRRGetOutputInfo, "XRRGetOutputInfo"),
                      function_slot(XRRGetCrtcInfo, "XRRGetCrtcInfo"),
                      function_slot(XRRFreeScreenResources, "XRRFreeScreenResources"),
                      function_slot(XRRFreeOutputInfo, "XRRFreeOutputInfo"),
                      function_slot(XRRFreeCrtcInfo, "XRRFreeCrtcInfo")}};

library_t xfixes_lib{{"libXfixes.so.3", "libXfixes.so"},
                     {function_slot(XFixesGetCursorImage, "XFixesGetCursorImage")}};

library_t xcb_lib{{"libxcb.so.1", "libxcb.so"},
                  {function_slot(xcb_get_extension_data, "xcb_get_extension_data"),
                   function_slot(xcb_get_setup, "xcb_get_setup"), function_slot(xcb_disconnect, "xcb_disconnect"),
                   function_slot(xcb_connection_has_error, "xcb_connection_has_error"),
                   function_slot(xcb_connect, "xcb_connect"),
                   function_slot(xcb_setup_roots_iterator, "xcb_setup_roots_iterator"),
                   function_slot(xcb_generate_id, "xcb_generate_id"),
                   function_slot(xcb_request_check, "xcb_request_check"),
                   function_slot(xcb_flush, "xcb_flush")}};

library_t xcb_shm_lib{{"libxcb-shm.so.0", "libxcb-shm.so"},
                      {{reinterpret_cast<void **>(&xcb_shm_id), "xcb_shm_id"},
                       function_slot(xcb_shm_get_image_reply, "xcb_shm_get_image_reply"),
                       function_slot(xcb_shm_get_image_unchecked, "xcb_shm_get_image_unchecked"),
                       function_slot(xcb_shm_attach_checked, "xcb_shm_attach_checked"),
                       function_slot(xcb_shm_detach, "xcb_shm_detach")}};

int log_x_error(Display *, XErrorEvent *event) {
  BOOST_LOG(logging::error) << "X11 error " << static_cast<int>(event->error_code) << " on request "
                            << static_cast<int>(event->request_code) << '.' << static_cast<int>(event->minor_code);
  return 0;
}

// Xlib calls it once a connection breaks, then the connection's exit
// handler, which says so (watch_connection).
int on_io_error(Display *) {
  return 0;
}

// Every connection of the host is opened through here.
Display *open_watched() {
  Display *display = XOpenDisplay(nullptr);
  if (display) {
    watch_connection(display);
  }
  return display;
}

// An X server started without -noreset (Xvfb's default) resets when its last
// client leaves and drops the clients that connect while it resets. The host
// often closes its last connection and opens the next one at once (the
// outputs lister, then the display; a display made anew after a change), so
// it keeps one idle connection of its own to the server of DISPLAY: the server
// never sees the host's last client leave while the host uses it.
struct server_keeper_t {
  vt_sync::mutex_t mutex;
  Display *display VT_GUARDED_BY(mutex) = nullptr;
  std::string name VT_GUARDED_BY(mutex);  // DISPLAY when it was opened
  // Connections the server dropped. XCloseDisplay on one would reach Xlib's
  // I/O error handler, which ends the process: only their sockets are closed,
  // and Xlib never sees them again.
  std::vector<Display *> dropped VT_GUARDED_BY(mutex);
};

// Never destroyed: its connections stay open until the process ends.
server_keeper_t &keeper() {
  static auto *k = new server_keeper_t;
  return *k;
}

// Whether the server closed the idle connection (it went away or was reset).
// Events sent to every client (a keymap change) may wait unread before the
// end, so the hang-up is asked for, not the data.
bool dropped_by_server(Display *display) {
  pollfd p{ConnectionNumber(display), POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void keep_server_up() {
  auto &k = keeper();
  vt_sync::lock_t lock(k.mutex);
  const char *env = std::getenv("DISPLAY");
  const std::string name = env ? env : "";
  const bool dropped = k.display && dropped_by_server(k.display);
  if (k.display && k.name == name && !dropped) {
    return;
  }
  if (dropped) {
    close(ConnectionNumber(k.display));
    k.dropped.push_back(k.display);
  } else if (k.display) {
    XCloseDisplay(k.display);  // DISPLAY names another server now
  }
  k.name = name;
  k.display = open_watched();
  if (k.display) {
    BOOST_LOG(logging::debug) << "Holding an idle connection to X display [" << name
                              << "] so that the server does not reset between captures";
  }
}

} // namespace

int load_x11() {
  return x11_lib.load();
}
int load_xrandr() {
  return xrandr_lib.load();
}
int load_xfixes() {
  return xfixes_lib.load();
}
int load_xcb() {
  return xcb_lib.load();
}
int load_xcb_shm() {
  return xcb_shm_lib.load();
}

int init() {
  static const int ready = [] {
    if (window_system.load() == window_system_e::none) {
      return -1;
    }
    return load_x11() || load_xrandr() || load_xfixes() ? -1 : 0;
  }();
  return ready;
}

int xcb_init() {
  static const int ready = load_xcb_shm() || load_xcb() ? -1 : 0;
  return ready;
}

Display *open_display() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(log_x_error);
    XSetIOErrorHandler(on_io_error);
    if (!XSetIOErrorExitHandler) {
      BOOST_LOG(logging::warning) << "This libX11 is older than 1.7: losing the X server ends the host";
    }
  });
  keep_server_up();
  return open_watched();
}


} // namespace platf::x11
