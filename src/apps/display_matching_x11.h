// The X11 back-end of display matching: reads the X server's outputs, CRTCs
// and modes through XRandR, decides whether automatic mode control is possible
// at all (a native X11 session with exactly one active output that is neither
// mirrored nor rotated), describes the display it would change and sets a new
// mode on it.
//
// query_outputs reads XRandR through randr_reader_t, whose records carry no X
// type: the back-end reads a live connection through it, and tests read
// layouts no test server shows (several monitors, mirrors, rotation) from a
// table.
//
// Threads: any. One process-wide lock serialises every check and apply; each
// opens its own X connection and closes it before it returns, and X errors on
// that connection are caught per thread, never by the default handler (which
// would end the process). Errors on other connections of the process go to
// the handler that was installed before.
#pragma once

#include "src/apps/display_matching.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace display_matching::x11 {

inline constexpr const char *capture_message =
  "This capture backend cannot verify its selected output against X11 mode control. Configure the display "
  "manually, or select the X11 capture backend and an explicit output in Host settings.";
inline constexpr const char *apply_failed_message =
  "X11 could not apply the selected mode. Open the desktop Display Settings and select the resolution and refresh "
  "rate manually.";

// One entry of the screen's mode list.
struct rr_mode_t {
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t dot_clock = 0;  // Hz
  std::uint32_t h_total = 0;
  std::uint32_t v_total = 0;
  bool interlace = false;
  bool double_scan = false;
};

// The screen resources of the default screen's root window.
struct rr_screen_t {
  std::uint64_t config_timestamp = 0;
  std::uint32_t width = 0;  // the screen's size in pixels
  std::uint32_t height = 0;
  std::vector<std::uint64_t> outputs;
  std::vector<rr_mode_t> modes;
};

struct rr_output_t {
  std::string name;
  bool connected = false;
  std::uint64_t crtc = 0;  // 0: none
  std::vector<std::uint64_t> modes;
};

struct rr_crtc_t {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t mode = 0;  // 0: none
  std::size_t output_count = 0;
  bool normal_rotation = true;  // 0 degrees, not reflected
};

// Reads of one connection. screen() comes first; output() and crtc() read
// through the resources it fetched. Empty: the request failed.
class randr_reader_t {
public:
  virtual ~randr_reader_t() = default;
  virtual std::optional<rr_screen_t> screen() = 0;
  virtual std::optional<rr_output_t> output(std::uint64_t id) = 0;
  virtual std::optional<rr_crtc_t> crtc(std::uint64_t id) = 0;
  // A round trip to the server, then whether an X error was seen on this
  // connection since it was opened.
  virtual bool sync_and_error_seen() = 0;
};

// The XRandR ids of the output that was selected and of its CRTC.
struct selected_ids_t {
  std::uint64_t output = 0;
  std::uint64_t crtc = 0;
};

// The display state as `reader` sees it (null: no connection, the initial
// state). Reads the `capture` and `output_name` settings of config::video:
// another capture back-end than X11 cannot be matched; an output is chosen
// when output_name is empty, or with X11 capture when it is the output's
// number (outputs without information are not numbered).
display_state_t query_outputs(randr_reader_t *reader, selected_ids_t *selected = nullptr);

// dot clock / h_total / v_total, halved for a double-scan mode, rounded to the
// nearest whole hertz (halves away from zero); 0 without timings.
std::int32_t mode_refresh_rate(const rr_mode_t &mode);

// Whether the environment names a native local X11 session: DISPLAY begins
// with ':', no WAYLAND_DISPLAY, XDG_SESSION_TYPE is not "wayland". Otherwise
// no connection is opened.
bool native_x11_session();

// The state of the display on the X server of DISPLAY.
display_state_t check_session();

// Sets width x height at `refresh` on the display that `validated` describes,
// under a server grab, if the display still has the same revision. False with
// `error` set (a text for the user) when anything fails; a failed CRTC change
// leaves the screen at its previous size.
bool apply_mode(const display_state_t &validated, std::uint32_t width, std::uint32_t height, std::int32_t refresh,
                std::string &error);

// Tests: runs inside apply_mode's server grab, after the checks and before the
// CRTC is set. Empty: nothing.
void set_apply_hook_for_test(std::function<void()> hook);

} // namespace display_matching::x11
