// The test fixture of the web server tests: the server in this process on a
// free base port, with the host's real key and certificate made by
// http::init, a temporary configuration directory and a real users database
// file, driven over loopback TLS by the curl program. Included by test
// sources only.
#pragma once

#include "src/webui/admission.h"
#include "src/webui/confighttp.h"
#include "src/webui/login_throttle.h"
#include "src/webui/replies.h"

#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/core/mail.h"
#include "src/core/startup.h"
#include "src/crypto/crypto.h"
#include "src/gamestream/host_creds.h"
#include "src/gamestream/state.h"
#include "src/http/http_creds.h"
#include "src/supervision/host_supervision.h"
#include "src/supervision/host_supervision_server.h"
#include "src/testing/host_config.h"
#include "src/testing/log_capture.h"
#include "src/video/probe.h"
#include "src/video/testing/fake_platform.h"
#include "src/webui/auth_db/auth_db.h"

#include "support/child_process.h"
#include "support/curl.h"
#include "support/ports.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char *owner = "owner";
constexpr const char *owner_password = "pass:word";  // a colon inside is part of the password

// Bytes are shifted into bits and taken out six at a time, with held counting the bits not yet
// written. For "a" (97) the loop emits 97 >> 2 = 24, "Y", and keeps two bits; these are shifted up
// to 16, "Q", and padding gives "YQ==". Empty text gives an empty string.
std::string base64(const std::string &text) {
  static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (const unsigned char c : text) {
    // Old high bits fall off the unsigned value harmlessly, since at most 12 low bits are still
    // wanted here.
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(alphabet[(bits >> held) & 63]);
    }
  }
  if (held > 0) {
    out.push_back(alphabet[(bits << (6 - held)) & 63]);
  }
  while (out.size() % 4) {
    out.push_back('=');
  }
  return out;
}

// ---- curl -------------------------------------------------------------------------

struct reply_t : vt::test::http_reply_t {
  // What curl wrote to stderr, filled in even when the run did not finish.
  std::string trace;
  bool kept_alive = false;  // curl left the connection open for another request

  // Does not throw on a malformed body: the result is then a discarded value, which is_discarded()
  // tells apart from real JSON.
  json parsed() const { return json::parse(body, nullptr, false); }
};

// Filled by position in post_json() and get(), so the field order is part of its use.
struct call_t {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;  // "Name: value"; "Name:" drops one curl adds
  std::optional<std::string> body;
  std::optional<std::string> user;  // "name:password" for Basic
  std::optional<std::string> from;  // source address (127.0.0.x), so login failures count apart
};

// Runs one request in a new curl process. -q must stay first for curl to skip the user's own
// settings file, -k accepts the host's self-made certificate, -i puts the headers into the output
// that is split below, and -v produces the trace that kept_alive is read from.
reply_t curl(std::uint16_t port, const call_t &call) {
  // --path-as-is: "../" reaches the server as written.
  std::vector<std::string> argv{"-q",        "-k", "-s", "-S", "-v", "-i", "--http1.1", "--noproxy", "*",
                                "--path-as-is", "--max-time", "15"};
  // -X HEAD would change only the method word and leave curl waiting for a body that never comes;
  // -I makes it stop after the headers.
  if (call.method == "HEAD") {
    argv.push_back("-I");
  } else {
    argv.insert(argv.end(), {"-X", call.method});
  }
  for (const auto &header : call.headers) {
    argv.insert(argv.end(), {"-H", header});
  }
  // An empty string still sends a body of length zero, unlike nullopt. Newlines are kept, but a
  // text starting with "@" would be taken by curl as a file name.
  if (call.body) {
    argv.insert(argv.end(), {"--data-binary", *call.body});
  }
  if (call.user) {
    argv.insert(argv.end(), {"-u", *call.user});
  }
  if (call.from) {
    argv.insert(argv.end(), {"--interface", *call.from});
  }
  argv.push_back("https://127.0.0.1:" + std::to_string(port) + call.path);
  const auto run = vt::test::run_curl(argv);
  reply_t reply;
  reply.trace = run.err;
  // ADD_FAILURE marks the test failed without ending it, so the caller goes on with a reply that
  // holds only the trace.
  if (!run.finished) {
    ADD_FAILURE() << "curl did not finish: " << call.method << " " << call.path;
    return reply;
  }
  // Assigns the base part alone, which leaves the trace set above in place.
  static_cast<vt::test::http_reply_t &>(reply) = vt::test::split_reply(run.out);
  reply.kept_alive = reply.trace.find("left intact") != std::string::npos;
  return reply;
}

call_t post_json(const std::string &path, const json &body, std::optional<std::string> user = std::nullopt) {
  return {"POST", path, {"Content-Type: application/json"}, body.dump(), std::move(user)};
}

[[maybe_unused]] std::string error_body(const std::string &message) {
  // The JSON library sorts object keys, so the text is always error, status, status_code and can
  // be compared as a string.
  return json{{"error", message}, {"status", false}, {"status_code", 400}}.dump();
}

const std::string unauthorized_body = R"({"error":"Unauthorized","status":false,"status_code":401})";

// ---- the users database file, read directly -----------------------------------------

[[maybe_unused]] std::vector<std::pair<std::string, std::string>> users_in(const std::string &path) {
  std::vector<std::pair<std::string, std::string>> rows;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt *statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT username, password_hash FROM users ORDER BY username;", -1, &statement,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // The column pointers last only until the next step, so the texts are copied into the row
      // here.
      rows.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)),
                        reinterpret_cast<const char *>(sqlite3_column_text(statement, 1)));
    }
  }
  // The statement has to go before the connection, which sqlite3_close would otherwise refuse to
  // close.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// ---- the server in this process ------------------------------------------------------

// Stands in for the GameStream pairing: only four-digit texts pair.
struct pin_recorder_t {
  // Guards calls, which is appended to on the server's side while the test may be reading it.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;
  bool operator()(const std::string &pin, const std::string &name) {
    std::lock_guard lock(mutex);
    calls.emplace_back(pin, name);
    // "1234" pairs; "123", "12345" and "12a4" do not, yet they are recorded all the same.
    return pin.size() == 4 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
};

class webui_test : public ::testing::Test {
protected:
  void SetUp() override {
    const auto dir = home_.config_dir();
    vt::test::use_config_dir(dir);
    config::nvhttp.origin_web_ui_allowed = "wan";
    config::core.credentials_file = config::nvhttp.file_state;
    config::core.auth_db_path = (dir / "vantorel_users.db").string();
    // The configuration is global to the process, so a login left by an earlier test is wiped
    // here.
    config::core.username.clear();
    config::core.password.clear();
    config::core.salt.clear();
    config::core.password_min_length = 8;
    config::core.flags = 0;
    config::video.capture = "kms";
    config::video.output_name = "HDMI-1";
    shutdown_ = vt::test::fresh_mail_hub();
    // A failed ASSERT in SetUp skips the test body, but TearDown still runs, so it must cope with
    // a server that was never started.
    ASSERT_TRUE(host_supervision::begin());
    host_supervision::set_application_ready(true);
    ASSERT_EQ(http::init(), 0);
    {
      vt_sync::lock_t lock(nvhttp::clients_mutex);
      nvhttp::paired_clients.clear();
      nvhttp::client_cert_store.clear();
    }
    // Both hooks capture this fixture and must be removed before it is destroyed.
    confighttp::set_hooks({[this](const std::string &pin, const std::string &name) { return pins_(pin, name); },
                           [this] { return confighttp::probe_status_t{probe_state_.load(), probe_ms_.load(), probe_display_.load()}; }});
  }

  void TearDown() override {
    // The server thread is joined first, so it can no longer call the hooks or use the state that
    // is taken down next.
    stop();
    confighttp::set_hooks({});
    host_supervision::end();
    startup::tracker.set(startup::stage_e::starting, std::chrono::steady_clock::now());
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(config::core.port + 1); }

  // Returns once the port accepts connections, or fails after ten seconds. An exception is caught
  // inside the thread because one escaping it would end the whole test process.
  void start() {
    thread_ = std::thread([this] {
      try {
        confighttp::start();
      } catch (const std::exception &e) {
        start_error_ = e.what();
      }
    });
    ASSERT_TRUE(vt::test::wait_for_port(port(), 10s)) << start_error_;
  }

  // Can be called repeatedly: after the join the thread is no longer joinable, so TearDown does
  // nothing more here.
  void stop() {
    if (thread_.joinable()) {
      shutdown_->raise(true);
      thread_.join();
    }
  }

  // A new shutdown event, as a new host process has, and the server again.
  void restart() {
    // The old event has already been raised. Call stop() first, since assigning a new thread over
    // a running one terminates the process.
    shutdown_ = vt::test::fresh_mail_hub();
    start();
  }

  // Credentials as the host has them after a first login was set.
  void configure_login() {
    // The login is written to the file and then loaded back from it, so the order matters.
    ASSERT_EQ(http::save_user_creds(config::core.credentials_file, owner, owner_password), 0);
    ASSERT_EQ(http::reload_user_creds(config::core.credentials_file), 0);
    http::refresh_web_ui_access();
  }

  reply_t call(const call_t &c) { return curl(port(), c); }
  // Signs in as the owner by default; pass std::nullopt for a request without credentials.
  reply_t get(const std::string &path, std::optional<std::string> user = login()) {
    return call({"GET", path, {}, std::nullopt, std::move(user)});
  }
  // Gives "owner:pass:word", where the first colon ends the name. It is static because a default
  // argument cannot call a non-static member.
  static std::string login() { return std::string(owner) + ":" + owner_password; }

  std::string credentials_text() const { return files::read_text(config::core.credentials_file.c_str()); }

  vt::test::config_home_t home_;
  safe::mail_raw_t::event_t<bool> shutdown_;
  std::thread thread_;
  std::string start_error_;
  pin_recorder_t pins_;
  // The probe values are atomic because a test may change them while the server reads them through
  // the hook.
  std::atomic<int> probe_state_{0};
  std::atomic<std::int64_t> probe_ms_{0};
  std::atomic<bool> probe_display_{false};
};

} // namespace
