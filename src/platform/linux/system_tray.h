// The host's system tray: an indicator in the desktop's status area with a
// small menu (open the web interface, donation links, restart, quit), and
// desktop notifications for pairing requests and for streams and applications
// that start, pause or stop.
//
// Threads: create_tray, process_events and end_tray run on the main thread,
// and so do the menu and notification callbacks (from within process_events).
// The stream and application notices run on their callers' threads and wait
// until their change is on the desktop; every notice returns at once without a
// live tray (before create_tray, after a failed one, once end_tray has begun).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace system_tray {

// An entry of the "Donate" submenu.
struct link_t {
  std::string label;
  std::string url;
};

// "label=URL" pairs separated by "|", each split at its first "="; pairs
// with an empty label or URL are left out.
std::vector<link_t> links_from_text(std::string_view text);

// What the menu entries call beyond their log lines. Empty members keep the
// defaults: no web interface to open, no supervisor to tell, platf::restart,
// lifecycle::request_exit.
struct setup_t {
  std::vector<link_t> donate_links;  // opened with platf::open_url
  std::function<void(const std::string &path)> open_web_ui;  // "" the start page
  std::function<void(const std::string &action)> send_intent;  // "stop" to the supervisor
  std::function<void()> restart;
  std::function<void(int code)> request_exit;
};
// Before create_tray.
void set_up(setup_t setup);

// 0 when the tray is up, 1 when it could not be made (warning logged).
int create_tray();
// One non-blocking pass of the tray's events: 1 without a live tray, else the
// tray loop's result (0 while running).
int process_events();
// Ends the tray; always 0.
int end_tray();

// A client waits for its PIN from the web interface; a click opens the PIN
// page. Returns at once: the tray's thread raises the notice on its next pass
// of process_events, once for the requests that came meanwhile, and not again
// within pairing_notice_interval while it is the last notice raised.
inline constexpr std::chrono::seconds pairing_notice_interval{3};
void notify_pairing_request();
void notify_stream_started(const std::string &app_name);
// The last session has ended while the application still runs.
void notify_stream_paused(const std::string &app_name);
void notify_app_stopped(const std::string &app_name);

} // namespace system_tray
