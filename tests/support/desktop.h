// A desktop session for tray and notification tests: an X server (Xvfb), a
// private D-Bus session bus, the stub peers of tests/support/desktop/ on it
// (a status-area host and a notification server, in Python), and an
// xdg-open, first on PATH, that records the addresses it is given.
// Everything is started per object and stopped by PID with it.
#pragma once

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

// Calls `done` until it holds or `timeout` has passed, running `pump` between
// the calls: a test whose own thread drives the tray passes its loop pass.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout,
                const std::function<void()> &pump = {});

// One stub peer on the bus. It prints JSON records: events ({"event": ...})
// as they happen, and a reply ({"reply": id, ...}) to each request.
class desktop_peer_t {
public:
  // "status_watcher" or "notification_server"; null with the reason when it
  // did not come up.
  static std::unique_ptr<desktop_peer_t> start(const std::string &name, const std::string &bus_address,
                                               std::string &why);

  // Sends "<id> <request>"; returns the id.
  int send(const std::string &request);
  // The reply to a request, once it came.
  std::optional<nlohmann::json> reply(int id) const;
  // send() and the reply, running `pump` while waiting (see wait_until);
  // nullopt after the time-out.
  std::optional<nlohmann::json> ask(const std::string &request, std::chrono::milliseconds timeout,
                                    const std::function<void()> &pump = {});
  // The events of one kind so far (every event for ""), in order.
  std::vector<nlohmann::json> events(const std::string &event = {}) const;
  std::string output() const { return child_->out() + child_->err(); }

private:
  std::vector<nlohmann::json> records() const;

  std::unique_ptr<child_process_t> child_;
  int next_id_ = 0;
};

struct desktop_options_t {
  bool display = true;
  bool status_watcher = true;
  bool notification_server = true;
};

class desktop_t {
public:
  // Null with the reason when a program is missing or did not come up.
  static std::unique_ptr<desktop_t> start(const desktop_options_t &options, std::string &why);

  // The environment a client of this desktop runs with: DISPLAY (unset
  // without a display), the session bus, PATH with the recording xdg-open
  // first, and no accessibility bus or settings daemon to look for.
  child_process_t::env_t env() const;
  // Puts env() into this process's environment, for a client in the test itself.
  void enter() const;

  desktop_peer_t *watcher() const { return watcher_.get(); }
  desktop_peer_t *notifications() const { return notifications_.get(); }
  // What the recording xdg-open was given, in order.
  std::vector<std::string> opened_urls() const;

private:
  desktop_t() = default;

  temp_dir_t dir_;
  std::unique_ptr<x_server_t> x_;
  std::unique_ptr<child_process_t> bus_;
  std::string bus_address_;
  std::unique_ptr<desktop_peer_t> watcher_, notifications_;
};

} // namespace vt::test
