/*
 * Builds a private desktop session out of child processes and talks to its Python peers over their
 * standard input and output. desktop_t::start goes in order of need: display, bus, then the peers,
 * which are given the bus address. A client reaches the session through env(), or through enter()
 * when it lives in the test process. Queries to a peer parse its whole output again and consume
 * nothing, so replies and events can be read repeatedly and in any order.
 */
#include "support/desktop.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace vt::test {

namespace {

using namespace std::chrono_literals;

constexpr const char *python = "/usr/bin/python3";

} // namespace

std::unique_ptr<desktop_peer_t> desktop_peer_t::start(const std::string &name, const std::string &bus_address,
                                                      std::string &why) {
  const std::string script = std::string(VT_TEST_SOURCE_DIR) + "/tests/support/desktop/" + name + ".py";
  std::unique_ptr<desktop_peer_t> peer(new desktop_peer_t);
  peer->child_ = std::make_unique<child_process_t>(std::vector<std::string>{python, script},
                                                   child_process_t::env_t{{"DBUS_SESSION_BUS_ADDRESS", bus_address},
                                                                          {"PYTHONDONTWRITEBYTECODE", "1"}});
  // The match is on raw text, so the blank after the colon has to be there in what the peer
  // prints.
  if (!peer->child_->wait_for_output("\"event\": \"ready\"", 20s)) {
    why = name + " did not come up (python3-dbus and python3-gi are needed): " + peer->output();
    return nullptr;
  }
  return peer;
}

int desktop_peer_t::send(const std::string &request) {
  const int id = ++next_id_;
  child_->write_stdin(std::to_string(id) + " " + request + "\n");
  return id;
}

std::vector<nlohmann::json> desktop_peer_t::records() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(child_->out());
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a half-printed last line or stray text gives a discarded value, which
    // is no object and is skipped. A later call sees the line complete.
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object()) {
      out.push_back(std::move(record));
    }
  }
  return out;
}

std::optional<nlohmann::json> desktop_peer_t::reply(int id) const {
  for (auto &record : records()) {
    // Ids start at 1, so the default of -1 keeps event records from matching a request.
    if (record.value("reply", -1) == id) {
      return record;
    }
  }
  return std::nullopt;
}

std::optional<nlohmann::json> desktop_peer_t::ask(const std::string &request, std::chrono::milliseconds timeout,
                                                   const std::function<void()> &pump) {
  const int id = send(request);
  std::optional<nlohmann::json> answer;
  // The predicate stores the reply as it tests for it. After a time-out the answer is therefore
  // still empty, and the result of wait_until isn't needed.
  wait_until([&] { return (answer = reply(id)).has_value(); }, timeout, pump);
  return answer;
}

std::vector<nlohmann::json> desktop_peer_t::events(const std::string &event) const {
  std::vector<nlohmann::json> out;
  for (auto &record : records()) {
    // The contains() test keeps replies out when an empty name asks for events of all kinds.
    if (record.contains("event") && (event.empty() || record.value("event", "") == event)) {
      out.push_back(std::move(record));
    }
  }
  return out;
}

std::unique_ptr<desktop_t> desktop_t::start(const desktop_options_t &options, std::string &why) {
  std::unique_ptr<desktop_t> desktop(new desktop_t);
  if (access(python, X_OK) != 0) {
    why = std::string(python) + " is not installed";
    return nullptr;
  }
  if (options.display && !(desktop->x_ = x_server_t::xvfb("640x480", {}, why))) {
    return nullptr;
  }
  const std::string bus_program = find_program("dbus-daemon");
  if (bus_program.empty()) {
    why = "dbus-daemon is not installed";
    return nullptr;
  }
  // The daemon prints its address once it accepts connections.
  const auto socket = desktop->dir_ / "bus";
  desktop->bus_ = std::make_unique<child_process_t>(std::vector<std::string>{
    bus_program, "--session", "--address=unix:path=" + socket.string(), "--nofork", "--nopidfile",
    "--print-address=1"});
  if (!desktop->bus_->wait_for_output("unix:path=", 20s)) {
    why = "dbus-daemon did not come up: " + desktop->bus_->out() + desktop->bus_->err();
    return nullptr;
  }
  desktop->bus_address_ = "unix:path=" + socket.string();
  if (options.status_watcher &&
      !(desktop->watcher_ = desktop_peer_t::start("status_watcher", desktop->bus_address_, why))) {
    return nullptr;
  }
  if (options.notification_server &&
      !(desktop->notifications_ = desktop_peer_t::start("notification_server", desktop->bus_address_, why))) {
    return nullptr;
  }
  // The script appends its first argument as one line per call, which is the form opened_urls()
  // splits. Passing "$1" as data to '%s\n' keeps percent signs in a URL from being read as printf
  // formats.
  desktop->dir_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (desktop->dir_ / "opened").string() +
                                        "'\n");
  std::filesystem::permissions(desktop->dir_ / "bin/xdg-open", std::filesystem::perms::owner_all);
  return desktop;
}

child_process_t::env_t desktop_t::env() const {
  const char *path = std::getenv("PATH");
  return {
    {"DISPLAY", x_ ? std::optional<std::string>(x_->display()) : std::nullopt},
    {"WAYLAND_DISPLAY", std::nullopt},
    {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
    {"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
    {"NO_AT_BRIDGE", "1"},
    {"GSETTINGS_BACKEND", "memory"},
  };
}

void desktop_t::enter() const {
  for (const auto &[name, value] : env()) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

std::vector<std::string> desktop_t::opened_urls() const {
  std::vector<std::string> out;
  std::istringstream lines(dir_.read("opened"));
  for (std::string line; std::getline(lines, line);) {
    out.push_back(line);
  }
  return out;
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout,
                const std::function<void()> &pump) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it's called at least once even with a zero
  // timeout, and once more after the last pump and sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    if (pump) {
      pump();
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

} // namespace vt::test
