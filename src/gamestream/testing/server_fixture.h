// The GameStream server in the test's own process on a free base port, with a
// private configuration directory, a client certificate that is paired before
// the server starts and one that is not, and curl as the client. Shared by the
// tests of the GameStream folder.
#pragma once

#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/core/mail.h"
#include "src/gamestream/host_creds.h"
#include "src/gamestream/nvhttp.h"
#include "src/gamestream/state.h"
#include "src/supervision/host_supervision.h"
#include "src/testing/host_config.h"

#include "support/certs.h"
#include "support/curl.h"
#include "support/ports.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace nvhttp::testing {

using vt::test::key_pair_t;

// A self-signed P-256 certificate and key made by the openssl program.
inline key_pair_t make_cert(const std::filesystem::path &dir, const std::string &name) {
  const auto pair = vt::test::key_pair_paths(dir, name);
  if (const auto error = vt::test::make_self_signed(pair, name); !error.empty()) {
    ADD_FAILURE() << "openssl req failed: " << error;
  }
  return pair;
}

// Client certificates shared by every test of the program: one to pair, one
// that never is.
struct client_certs_t {
  vt::test::temp_dir_t dir;
  key_pair_t paired = make_cert(dir.path(), "paired-client");
  key_pair_t stranger = make_cert(dir.path(), "unpaired-client");
};
inline const client_certs_t &client_certs() {
  static const auto *certs = new client_certs_t;
  return *certs;
}

using curl_reply_t = vt::test::http_reply_t;

class server_fixture_t : public ::testing::Test {
protected:
  void SetUp() override {
    const auto dir = home_.config_dir();
    vt::test::use_config_dir(dir);
    config::core.credentials_file = config::nvhttp.file_state;
    config::core.auth_db_path = (dir / "vantorel_users.db").string();
    config::core.flags = 0;
    config::core.enable_https_pair_pre_auth = true;
    shutdown_ = vt::test::fresh_mail_hub();
    host_supervision::set_application_ready(true);
    vt_sync::lock_t lock(nvhttp::clients_mutex);
    nvhttp::paired_clients.clear();
    nvhttp::client_cert_store.clear();
  }

  void TearDown() override {
    stop();
    host_supervision::set_application_ready(false);
  }

  std::uint16_t http_port() const { return config::core.port; }
  std::uint16_t https_port() const { return static_cast<std::uint16_t>(config::core.port - 5); }

  // Writes the state file so that the client with this certificate is paired
  // when the server loads it.
  void pair_client(const key_pair_t &client) {
    const auto pem = files::read_text(client.cert.c_str());
    nlohmann::json state = {{"root",
                             {{"uniqueid", "5D0E4C1A-0000-4000-8000-00000000A11C"},
                              {"named_devices",
                               {{{"name", "test"}, {"cert", pem}, {"uuid", "U-1"}, {"uniqueid", "0123456789ABCDEF"}}}}}}};
    std::ofstream(config::nvhttp.file_state) << state.dump(2);
  }

  void start() {
    using namespace std::chrono_literals;
    ASSERT_EQ(http::init(), 0);
    thread_ = std::thread([this] {
      try {
        nvhttp::start();
      } catch (const std::exception &e) {
        start_error_ = e.what();
      }
    });
    bool up = true;
    for (const auto port : listen_ports()) {
      up = up && vt::test::wait_for_port(port, 60s);
    }
    ASSERT_TRUE(up) << start_error_;
  }

  // The ports start() waits for.
  virtual std::vector<std::uint16_t> listen_ports() const { return {https_port()}; }

  // Runs `change` (settings, which are read-only while the servers run) with
  // the servers stopped, then runs them again if they were running.
  template <class F>
  void with_servers_stopped(F change) {
    const bool running = thread_.joinable();
    stop();
    change();
    if (running) {
      start();
    }
  }

  // Stops the servers; start() may run them again.
  void stop() {
    if (thread_.joinable()) {
      shutdown_->raise(true);
      thread_.join();
      shutdown_->pop(std::chrono::milliseconds(0));
    }
  }

  // GET https://<host>:<https port><target> with the client certificate
  // (none when null).
  curl_reply_t curl_https_get(const std::string &target, const key_pair_t *cert,
                              const std::string &host = "127.0.0.1") {
    using namespace std::chrono_literals;
    const auto head_file = curl_dir_ / "head";
    const auto body_file = curl_dir_ / "body";
    std::filesystem::remove(head_file);
    std::filesystem::remove(body_file);
    std::vector<std::string> argv{"-sSk", "--max-time", "30", "--noproxy", "*",
                                  "-D", head_file.string(), "-o", body_file.string()};
    if (cert) {
      argv.insert(argv.end(), {"--cert", cert->cert, "--key", cert->key});
    }
    argv.push_back("https://" + host + ":" + std::to_string(https_port()) + target);
    const auto run = vt::test::run_curl(argv, {}, 40s);
    EXPECT_TRUE(run.finished && run.code == 0) << target << ": " << run.err;
    curl_reply_t reply;
    reply.head = curl_dir_.read("head");
    reply.body = curl_dir_.read("body");
    reply.status = vt::test::http_status(reply.head);
    return reply;
  }

  vt::test::config_home_t home_;
  vt::test::temp_dir_t curl_dir_;
  safe::mail_raw_t::event_t<bool> shutdown_;
  std::thread thread_;
  std::string start_error_;
};

} // namespace nvhttp::testing
