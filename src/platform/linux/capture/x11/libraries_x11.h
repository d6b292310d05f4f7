// The X libraries of the X11 back-end, opened at run time: the host must start
// on machines without an X server or without these libraries. Each entry point
// is a process-wide function pointer named after its symbol, so code in
// platf::x11 calls them as it would call the linked functions. Private to the
// back-end: it carries the libraries' own types.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace platf::x11 {

// X11
extern decltype(&::XGetImage) XGetImage;
extern decltype(&::XOpenDisplay) XOpenDisplay;
extern decltype(&::XGetWindowAttributes) XGetWindowAttributes;
extern decltype(&::XFree) XFree;
extern decltype(&::XCloseDisplay) XCloseDisplay;
extern decltype(&::XInitThreads) XInitThreads;
extern decltype(&::XSetErrorHandler) XSetErrorHandler;
extern decltype(&::XSetIOErrorHandler) XSetIOErrorHandler;
extern decltype(&::XUnlockDisplay) XUnlockDisplay;
// libX11 1.7 and later; null before (losing the server then ends the process).
extern decltype(&::XSetIOErrorExitHandler) XSetIOErrorExitHandler;
// XRandR
extern decltype(&::XRRGetScreenResources) XRRGetScreenResources;
extern decltype(&::XRRGetOutputInfo) XRRGetOutputInfo;
extern decltype(&::XRRGetCrtcInfo) XRRGetCrtcInfo;
extern decltype(&::XRRFreeScreenResources) XRRFreeScreenResources;
extern decltype(&::XRRFreeOutputInfo) XRRFreeOutputInfo;
extern decltype(&::XRRFreeCrtcInfo) XRRFreeCrtcInfo;
// XFixes
extern decltype(&::XFixesGetCursorImage) XFixesGetCursorImage;
// xcb
extern decltype(&::xcb_get_extension_data) xcb_get_extension_data;
extern decltype(&::xcb_get_setup) xcb_get_setup;
extern decltype(&::xcb_disconnect) xcb_disconnect;
extern decltype(&::xcb_connection_has_error) xcb_connection_has_error;
extern decltype(&::xcb_connect) xcb_connect;
extern decltype(&::xcb_setup_roots_iterator) xcb_setup_roots_iterator;
extern decltype(&::xcb_generate_id) xcb_generate_id;
extern decltype(&::xcb_request_check) xcb_request_check;
extern decltype(&::xcb_flush) xcb_flush;
// xcb-shm; xcb_shm_id is the library's extension record (data, not a function).
extern xcb_extension_t *xcb_shm_id;
extern decltype(&::xcb_shm_get_image_reply) xcb_shm_get_image_reply;
extern decltype(&::xcb_shm_get_image_unchecked) xcb_shm_get_image_unchecked;
extern decltype(&::xcb_shm_attach_checked) xcb_shm_attach_checked;
extern decltype(&::xcb_shm_detach) xcb_shm_detach;

// One loader per library: 0 once every symbol of the library resolved, -1
// otherwise (a library that opened stays open and is resolved again on the next
// call). Not to be run from two threads at once.
int load_x11();
int load_xrandr();
int load_xfixes();
int load_xcb();
int load_xcb_shm();

// Whether X11 capture may be used, decided once per process by the first
// caller: unavailable (non-zero) when no window system was found at that time
// or X11, XRandR or XFixes cannot be loaded.
int init();
// Whether the xcb shared-memory libraries load, decided once per process.
int xcb_init();

// XOpenDisplay on the default display, after making Xlib thread-safe and
// replacing its default error handler (which ends the process) by one that
// logs, so a failed request shows as a null result instead. Null without a server.
//
// Losing the server (a log-out, a restart, a crash) does not end the process
// either: Xlib's handler for it would call exit() from whichever thread holds
// the connection. Each connection opened here is marked lost instead, says so
// once, and from then on its requests fail at once; its user asks
// connection_lost() when a request failed, and closes it as usual.
Display *open_display();
bool connection_lost(Display *display);
// XCloseDisplay, safe on a lost connection too, from any thread.
void close_connection(Display *display);
// Gives a connection opened elsewhere the handling of a loss described above.
void watch_connection(Display *display);

} // namespace platf::x11
