// Host display-mode matching: a paired client reads the state of the display
// the host would change, sends back the identity and revision it read with the
// mode it wants (its own screen's size at 60 Hz), and the host sets that mode
// only when nothing changed in between and no stream owns capture. A later
// launch that names the matched display checks with is_current_mode that the
// display still shows the client's mode.
//
//   auto status = display_matching::get_status(host_uuid, stream_active);   // GET
//   auto answer = display_matching::apply(host_uuid, body, stream_active);  // POST
//
// The JSON documents are protocol version 1; their texts are meant for the
// client's user. The only back-end is X11 over XRandR (display_matching_x11.h);
// everywhere else the state says why the mode must be set by hand.
//
// Threads: any thread (the GameStream server's request threads). Both
// operations try the encoder probe's lock without waiting and answer "busy"
// while it is held; the X11 back-end serialises its own work.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace display_matching {

inline constexpr int protocol_version = 1;

// One display mode: pixels and whole hertz.
struct mode_t {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t refresh = 60;

  friend bool operator==(const mode_t &, const mode_t &) = default;
};

inline constexpr const char *initial_message =
  "Automatic host mode control requires a native X11 session with one active, independent output. In Wayland or "
  "an ambiguous multi-monitor setup, use the desktop Display Settings to select the streaming display and set its "
  "resolution and 60 Hz refresh manually.";

// The one display that matching would change, as the back-end saw it.
struct display_state_t {
  // Automatic mode control is possible for this display.
  bool available = false;
  // "x11:" + output name + ":" + the output's XRandR id in decimal.
  std::string device_id;
  // The output's name as XRandR reports it (made valid UTF-8).
  std::string name;
  // Screen configuration timestamp, CRTC x and y, screen width and height,
  // joined by ':'.
  std::string topology;
  // Why `available` is false; empty when it is true.
  std::string message = initial_message;
  mode_t current;
  // The 60 Hz modes offered for this output, ascending, without duplicates.
  std::vector<mode_t> modes;
};

// Keeps the modes of 320..16384 x 200..16384 at exactly 60 Hz, sorted
// ascending (width, height, refresh) without duplicates; more than 4096 of
// them make the display unavailable with a message to set it by hand.
void limit_60hz_modes(display_state_t &state);

// {"height", "refresh", "width"}.
nlohmann::json mode_to_json(const mode_t &mode);

// SHA-256 of the compact JSON of the state's "available", "device_id" and
// "modes" (capabilities), and of those with "current" and "topology" too
// (revision): 64 lower-case hex digits, first digest byte first. The revision
// changes with the mode, the CRTC's place, the screen size or configuration
// and the mode list; clients treat it as an opaque token.
std::string capabilities_hash(const display_state_t &state);
std::string revision_hash(const display_state_t &state);

// The status document of a state.
nlohmann::json build_status(const std::string &host_uuid, const display_state_t &state, bool busy);
// {"code", "host_uuid", "message", "protocol": 1, "status": false}.
nlohmann::json error_response(const std::string &host_uuid, const std::string &code, const std::string &message);

// Whether a stream owns capture: a launch waits for its client, or a
// streaming session exists. Given by the caller, which knows the streaming core.
using stream_active_t = std::function<bool()>;

// The answer to GET: the status document, or "busy" while the encoder probe
// holds its lock.
nlohmann::json get_status(const std::string &host_uuid, const stream_active_t &stream_active);

// The answer to POST for a parsed body (any JSON value: a body that was not
// JSON arrives as the library's discarded value). Never throws; always an
// object: the status document with "matched" and "changed", or an error.
nlohmann::json apply(const std::string &host_uuid, const nlohmann::json &request,
                     const stream_active_t &stream_active);

// Whether the display `device_id` (1 to 512 characters) is available and
// shows width x height at `refresh` now.
bool is_current_mode(const std::string &device_id, std::int64_t width, std::int64_t height, std::int64_t refresh);

// Compact JSON text; text that is not valid UTF-8 is written with U+FFFD in
// its place instead of failing.
std::string dump(const nlohmann::json &value);

} // namespace display_matching
