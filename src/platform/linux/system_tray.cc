#include "src/platform/linux/system_tray.h"

#include "src/core/lifecycle.h"
#include "src/core/logging.h"
#include "src/platform/linux/desktop.h"
#include "src/platform/linux/power.h"
#include "src/platform/linux/tray/tray.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace system_tray {

namespace {

constexpr const char *host_icon = "vantorel-tray";
constexpr const char *tooltip = "Quellaris Host";
constexpr const char *const icon_names[] = {"vantorel-tray", "zvqlock", "zvqplay", "zvqpause"};

setup_t setup;  // main thread, before the tray exists

void on_open_ui(tray_menu_item_t *) {
  BOOST_LOG(logging::info) << "Opening UI from system tray";
  if (setup.open_web_ui) {
    setup.open_web_ui("");
  }
}

void on_restart(tray_menu_item_t *) {
  BOOST_LOG(logging::info) << "Restarting from system tray";
  setup.restart ? setup.restart() : platf::restart();
}

// The exit request raises SIGINT and returns: the orderly shutdown follows
// on the main thread once this callback is back in the tray loop.
void on_quit(tray_menu_item_t *) {
  BOOST_LOG(logging::info) << "Quitting from system tray";
  if (setup.send_intent) {
    setup.send_intent("stop");
  }
  setup.request_exit ? setup.request_exit(0) : lifecycle::request_exit(0);
}

void on_open_link(tray_menu_item_t *item) {
  platf::open_url(static_cast<const link_t *>(item->context)->url);
}

void on_open_pin() {
  if (setup.open_web_ui) {
    setup.open_web_ui("/pin");
  }
}

// The menu and the record the tray library reads; written by create_tray
// before the tray exists and afterwards only under notify_mutex.
std::vector<link_t> links;
std::vector<tray_menu_item_t> link_items;
tray_menu_item_t menu[] = {
  {"Open Quellaris Host", 0, 0, 0, on_open_ui, nullptr, nullptr},
  {"-", 0, 0, 0, nullptr, nullptr, nullptr},
  {"Donate", 0, 0, 0, nullptr, nullptr, nullptr},
  {"-", 0, 0, 0, nullptr, nullptr, nullptr},
  {"Restart", 0, 0, 0, on_restart, nullptr, nullptr},
  {"Quit", 0, 0, 0, on_quit, nullptr, nullptr},
  {nullptr, 0, 0, 0, nullptr, nullptr, nullptr},
};
constexpr std::size_t donate_entry = 2;
tray_t tray = {host_icon, tooltip, nullptr, nullptr, nullptr, nullptr, menu, 4, icon_names};

// One notification at a time: both of its updates go through before the next
// one writes the record. The notification texts live here so that the record
// may point to them after the call.
std::mutex notify_mutex;
std::string started_text, paused_text, stopped_text;

std::atomic<bool> tray_ready{false};
std::thread::id tray_thread;  // written before tray_ready is set
std::atomic<bool> last_was_pairing{false};  // the last notice raised asks for a PIN

void build_donate_menu() {
  links = setup.donate_links;
  link_items.clear();
  for (auto &link : links) {
    link_items.push_back({link.label.c_str(), 0, 0, 0, on_open_link, &link, nullptr});
  }
  link_items.push_back({nullptr, 0, 0, 0, nullptr, nullptr, nullptr});
  // Without links there is nothing to open: the entry is shown greyed.
  menu[donate_entry].submenu = links.empty() ? nullptr : link_items.data();
  menu[donate_entry].disabled = links.empty() ? 1 : 0;
}

// One kind of notification.
struct notice_t {
  const char *icon;  // the indicator's, from the first update on
  const char *notification_icon;
  const char *title;
  const char *text;   // "{}" stands for the application's name
  std::string *built;  // where the text with the name lives; null for a text without one
  bool tooltip_is_text;
  tray_notification_callback_t click;
};

// False only on the tray's thread while another thread's notification holds
// the lock: that one waits for this thread's tray loop.
bool notify(const notice_t &notice, std::string_view app_name = {}) {
  if (!tray_ready.load()) {
    return true;
  }
  std::unique_lock lock(notify_mutex, std::defer_lock);
  if (std::this_thread::get_id() == tray_thread) {
    if (!lock.try_lock()) {
      return false;
    }
  } else {
    lock.lock();
  }
  if (!tray_ready.load()) {
    return true;
  }
  last_was_pairing = notice.click == on_open_pin;
  // The icon and the menu, raising nothing.
  tray.icon = notice.icon;
  tray.tooltip = tooltip;
  tray.notification_icon = nullptr;
  tray.notification_text = nullptr;
  tray.notification_title = nullptr;
  tray.notification_callback = nullptr;
  tray_update(&tray);

  const char *text = notice.text;
  if (notice.built) {
    std::string built(notice.text);
    built.replace(built.find("{}"), 2, app_name);
    *notice.built = std::move(built);
    text = notice.built->c_str();
  }
  tray.tooltip = notice.tooltip_is_text ? text : tooltip;
  tray.notification_icon = notice.notification_icon;
  tray.notification_title = notice.title;
  tray.notification_text = text;
  tray.notification_callback = notice.click;
  tray_update(&tray);
  return true;
}

// Any client on the network can start pairing, so its handler only marks the
// notice: the tray's thread raises it on its next pass, once however many
// requests came meanwhile, and not again while the same notice is recent.
std::atomic<bool> pairing_pending{false};
std::chrono::steady_clock::time_point last_pairing_notice;  // the tray's thread

void raise_pairing_notice() {
  const auto now = std::chrono::steady_clock::now();
  if (last_was_pairing && now - last_pairing_notice < pairing_notice_interval) {
    return;
  }
  if (!notify({host_icon, "zvqlock", "Incoming Pairing Request", "Click here to complete the pairing process", nullptr,
               false, on_open_pin})) {
    pairing_pending.store(true);  // the next pass
    return;
  }
  last_pairing_notice = now;
}

} // namespace

std::vector<link_t> links_from_text(std::string_view text) {
  std::vector<link_t> out;
  while (!text.empty()) {
    const auto end = std::min(text.find('|'), text.size());
    const auto pair = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == pair.size()) {
      continue;
    }
    out.push_back({std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1))});
  }
  return out;
}

void set_up(setup_t value) {
  setup = std::move(value);
}

int create_tray() {
  // Built once: a tray made before keeps pointing into these entries.
  if (link_items.empty()) {
    build_donate_menu();
  }
  if (tray_init(&tray) < 0) {
    BOOST_LOG(logging::warning) << "Failed to create system tray";
    return 1;
  }
  BOOST_LOG(logging::info) << "System tray created";
  tray_thread = std::this_thread::get_id();
  tray_ready.store(true);
  return 0;
}

int process_events() {
  if (!tray_ready.load()) {
    return 1;
  }
  if (pairing_pending.exchange(false)) {
    raise_pairing_notice();
  }
  const int result = tray_loop(0);
  if (result != 0) {
    BOOST_LOG(logging::warning) << "System tray loop failed";
  }
  return result;
}

int end_tray() {
  // Not under notify_mutex: a notification that holds it may be waiting for
  // this thread, and tray_exit releases it.
  if (tray_ready.exchange(false)) {
    tray_exit();
  }
  return 0;
}

void notify_pairing_request() {
  if (!tray_ready.load()) {
    return;
  }
  if (std::this_thread::get_id() == tray_thread) {
    raise_pairing_notice();
  } else {
    pairing_pending.store(true);
  }
}

void notify_stream_started(const std::string &app_name) {
  notify({"zvqplay", "zvqplay", "Stream Started", "Streaming started for {}", &started_text, true, nullptr}, app_name);
}

void notify_stream_paused(const std::string &app_name) {
  notify({"zvqpause", "zvqpause", "Stream Paused", "Streaming paused for {}", &paused_text, true, nullptr}, app_name);
}

void notify_app_stopped(const std::string &app_name) {
  notify({host_icon, host_icon, "Application Stopped", "Application {} successfully stopped", &stopped_text, false,
          nullptr},
         app_name);
}

} // namespace system_tray
