// The GameStream server in the test's own process on a free base port, with a
// private configuration directory, a client certificate that is paired before
// the server starts and one that is not, and curl as the client.
#pragma once

#include "src/config.h"
#include "src/file_utils.h"
#include "src/gamestream/host_creds.h"
#include "src/gamestream/nvhttp.h"
#include "src/gamestream/state.h"
#include "src/host_supervision.h"
#include "src/mail.h"

#include "support/child_process.h"
#include "support/ports.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace nvhttp::testing {

struct key_pair_t {
  std::string cert, key;
};

// A self-signed P-256 certificate and key made by the openssl program.
inline key_pair_t make_cert(const std::filesystem::path &dir, const std::string &name) {
  using namespace std::chrono_literals;
  key_pair_t pair{(dir / (name + ".pem")).string(), (dir / (name + "-key.pem")).string()};
  vt::test::child_process_t openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                                     "-keyout", pair.key, "-out", pair.cert});
  const auto end = openssl.wait(30s);
  if (!end || end->code != 0) {
    ADD_FAILURE() << "openssl req failed: " << openssl.err();
  }
  return pair;
}

// One HTTP reply as curl saw it.
struct curl_reply_t {
  int status = 0;       // HTTP status, 0 when curl got none
  std::string head;     // status line and header fields
  std::string body;     // raw bytes
};

class server_fixture_t : public ::testing::Test {
protected:
  void SetUp() override {
    const auto dir = home_.config_dir();
    std::filesystem::create_directories(dir);
    config::nvhttp.pkey = (dir / "credentials/cakey.pem").string();
    config::nvhttp.cert = (dir / "credentials/cacert.pem").string();
    config::nvhttp.file_state = (dir / "vantorel_state.json").string();
    config::core.credentials_file = config::nvhttp.file_state;
    config::core.auth_db_path = (dir / "vantorel_users.db").string();
    config::core.flags = 0;
    config::core.enable_https_pair_pre_auth = true;
    config::core.address_family = "ipv4";
    config::core.port = vt::test::free_base_port();
    mail::hub = mail::make_hub();
    // Held for the test as main holds it, so a raised shutdown stays visible.
    shutdown_ = mail::hub->event(mail::shutdown);
    host_supervision::set_application_ready(true);
    vt_sync::lock_t lock(nvhttp::clients_mutex);
    nvhttp::paired_clients.clear();
    nvhttp::client_cert_store.clear();
  }

  void TearDown() override {
    stop();
    host_supervision::set_application_ready(false);
  }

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
    for (int i = 0; i < 200 && !listening(https_port()); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(listening(https_port())) << start_error_;
  }

  void stop() {
    if (thread_.joinable()) {
      shutdown_->raise(true);
      thread_.join();
    }
  }

  static bool listening(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
  }

  // GET https://127.0.0.1:<https port><target> with the client certificate
  // (none when null).
  curl_reply_t https_get(const std::string &target, const key_pair_t *cert) {
    using namespace std::chrono_literals;
    const auto head_file = curl_dir_ / "head";
    const auto body_file = curl_dir_ / "body";
    std::filesystem::remove(head_file);
    std::filesystem::remove(body_file);
    std::vector<std::string> argv{"/usr/bin/curl", "-sSk", "--max-time", "30", "--noproxy", "*",
                                  "-D", head_file.string(), "-o", body_file.string()};
    if (cert) {
      argv.insert(argv.end(), {"--cert", cert->cert, "--key", cert->key});
    }
    argv.push_back("https://127.0.0.1:" + std::to_string(https_port()) + target);
    vt::test::child_process_t curl(argv);
    const auto end = curl.wait(40s);
    EXPECT_TRUE(end && end->code == 0) << target << ": " << curl.err();
    curl_reply_t reply;
    reply.head = curl_dir_.read("head");
    reply.body = curl_dir_.read("body");
    if (reply.head.size() > 12 && reply.head.rfind("HTTP/1.1 ", 0) == 0) {
      reply.status = std::stoi(reply.head.substr(9, 3));
    }
    return reply;
  }

  vt::test::config_home_t home_;
  vt::test::temp_dir_t curl_dir_;
  safe::mail_raw_t::event_t<bool> shutdown_;
  std::thread thread_;
  std::string start_error_;
};

} // namespace nvhttp::testing
