// The Wayland client layer of the capture back-end: one connection to the
// compositor, the globals capture needs on it (the outputs, the xdg-output
// manager, the screencopy manager, linux-dmabuf) and each output's name,
// description and place on the desktop.
//
//   wl::display_t display;                        // WAYLAND_DISPLAY
//   if (display.init() == 0) {
//     wl::interface_t globals;
//     globals.listen(display.registry());
//     display.roundtrip();                          // globals bound
//     for (auto &m : globals.monitors) m->listen(globals.output_manager);
//     display.roundtrip();                          // names and viewports known
//   }
//
// Threads: a connection and everything bound on it belong to the thread that
// uses it (the capture thread, or the caller of the names lister). Nothing
// here locks; only probe_display's remembered answer is shared.
//
// Lifetime: objects bound on a connection are destroyed before it closes
// (members are declared so: monitors and globals after the connection).
#pragma once

#include "src/core/utility.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_output;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;
struct zwlr_screencopy_manager_v1;
struct zwp_linux_dmabuf_v1;

namespace wl {

void disconnect(wl_display *display);

// One connection to a compositor; closed when destroyed or replaced.
class display_t {
public:
  // Connects to the named display, or with null to the one WAYLAND_DISPLAY
  // names (an absolute socket path works too). 0 when connected; -1 (logged)
  // when WAYLAND_DISPLAY is unset (the current connection is kept then) or
  // the connection fails (the object then holds none).
  int init(const char *display_name = nullptr);

  // A new registry of the connection; the caller owns it.
  wl_registry *registry();
  // Waits until the compositor has answered every request sent so far.
  void roundtrip();
  // Reads and dispatches events, waiting at most timeout_ms for new ones.
  // True when events were dispatched; false on time-out, poll failure or a
  // broken connection (has_error() tells the last apart).
  bool dispatch(int timeout_ms);
  // Whether the connection failed (the compositor went away or sent a
  // protocol error): nothing will arrive on it any more.
  bool has_error() const;

  wl_display *get() const { return display_.get(); }

private:
  util::uniq_ptr<wl_display, disconnect> display_;
};

// Where an output lies on the desktop: its logical position and the pixel
// size of its current mode (on a scaled output the two differ in kind).
struct viewport_t {
  std::int32_t offset_x = 0;
  std::int32_t offset_y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// One output. Its listener data is the object itself, so it never moves.
class monitor_t {
public:
  explicit monitor_t(wl_output *output);
  ~monitor_t();
  monitor_t(const monitor_t &) = delete;
  monitor_t &operator=(const monitor_t &) = delete;

  // Asks the manager for the output's xdg-output and listens to both; the
  // answers come with the next roundtrip.
  void listen(zxdg_output_manager_v1 *manager);
  // Destroys the output's objects (before their connection closes); the
  // strings and the viewport stay.
  void release();

  // Event handlers, called from the listener tables.
  void on_mode(std::uint32_t flags, std::int32_t width, std::int32_t height);
  void on_logical_position(std::int32_t x, std::int32_t y);
  void on_logical_size(std::int32_t width, std::int32_t height);
  void on_name(const char *name);
  void on_description(const char *description);

  wl_output *output = nullptr;  // null once released
  std::string name;             // xdg-output name, empty until sent
  std::string description;      // empty until sent
  viewport_t viewport;

private:
  zxdg_output_v1 *xdg_output_ = nullptr;
  // Once a mode flagged current has set the size, other modes do not.
  bool current_mode_seen_ = false;
};

// The globals bound on one connection. Its listener data is the object
// itself, so it must not move once listen was called.
class interface_t {
public:
  enum interface_e : unsigned {
    XDG_OUTPUT = 1u << 0,         // the xdg-output manager
    WLR_EXPORT_DMABUF = 1u << 1,  // the screencopy manager
    LINUX_DMABUF = 1u << 2,       // linux-dmabuf
  };

  interface_t() = default;
  ~interface_t();
  interface_t(const interface_t &) = delete;
  interface_t &operator=(const interface_t &) = delete;

  // Takes the registry and listens to its globals; they are bound during the
  // next roundtrip.
  void listen(wl_registry *registry);

  bool operator[](interface_e flag) const { return (bound_ & flag) != 0; }

  // Registry handlers.
  void on_global(wl_registry *registry, std::uint32_t id, const char *interface, std::uint32_t version);
  void on_global_remove(std::uint32_t id);

  // In the order the compositor announced the outputs; each keeps its address.
  std::vector<std::unique_ptr<monitor_t>> monitors;
  zwlr_screencopy_manager_v1 *screencopy_manager = nullptr;
  zwp_linux_dmabuf_v1 *dmabuf_interface = nullptr;
  zxdg_output_manager_v1 *output_manager = nullptr;

private:
  wl_registry *registry_ = nullptr;
  unsigned bound_ = 0;
};

// 0 when the default display (WAYLAND_DISPLAY) could be reached, 1 if not;
// decided by the first call and kept for the life of the process.
int probe_display();

// The outputs of the display (null: the default one) with names,
// descriptions and viewports; empty when it cannot be reached or offers no
// xdg-output. Their handles are released: only the strings and viewports count.
std::vector<std::unique_ptr<monitor_t>> list_monitors(const char *display_name = nullptr);

} // namespace wl
