// What becomes of an X connection whose server went away: Xlib's handler
// for it would call exit(); the host's marks the connection lost instead,
// and every later request on it fails at once.
#include "src/platform/linux/capture/x11/libraries_x11.h"

#include "src/core/logging.h"
#include "src/core/thread_annotations.h"

#include <algorithm>
#include <vector>

// Last: the lock macros that extension libraries use on a connection.
#include <X11/Xlibint.h>

namespace platf::x11 {

namespace {

// Connections whose server went away, until they are closed.
struct lost_t {
  vt_sync::mutex_t mutex;
  std::vector<Display *> displays VT_GUARDED_BY(mutex);
};

lost_t &lost() {
  static auto *l = new lost_t;
  return *l;
}

// Called by Xlib in place of exit(), inside the request that met the broken
// connection. Xlib took the connection's user lock (which would keep every
// other thread, the one that closes it among them, waiting for ever) and let
// go of the request's own lock before calling; the request then returns as a
// failure and lets go of its lock once more. Both are given back as the
// request expects them.
void on_connection_lost(Display *display, void *) {
  {
    auto &l = lost();
    vt_sync::lock_t lock(l.mutex);
    l.displays.push_back(display);
  }
  BOOST_LOG(logging::error) << "Lost the connection to X server [" << DisplayString(display) << "]";
  XUnlockDisplay(display);
  LockDisplay(display);
}

} // namespace

void watch_connection(Display *display) {
  if (XSetIOErrorExitHandler) {
    XSetIOErrorExitHandler(display, on_connection_lost, nullptr);
  }
}

bool connection_lost(Display *display) {
  auto &l = lost();
  vt_sync::lock_t lock(l.mutex);
  return std::find(l.displays.begin(), l.displays.end(), display) != l.displays.end();
}

void close_connection(Display *display) {
  XCloseDisplay(display);  // on a lost connection it sends nothing more
  auto &l = lost();
  vt_sync::lock_t lock(l.mutex);
  std::erase(l.displays, display);  // the address may serve a new connection
}

} // namespace platf::x11
