// A session's control stream served on loopback to the reference client
// (tests/refclient: refclient.control_session, its own code), encrypted as a
// current client does, with the session's input on the host's uinput and
// uhid layers recording instead of reaching the kernel. The test serves the
// stream and runs the input tasks itself while it waits for what the client
// prints.
#pragma once

#include "src/input/input_test_support.h"
#include "src/platform/linux/input/platform_input.h"
#include "src/platform/linux/input/testing/recording_uhid.h"
#include "src/platform/linux/input/testing/recording_uinput.h"
#include "src/streaming/control_server.h"
#include "src/streaming/session.h"
#include "tests/support/ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vt::test {

class control_client_test : public input_session_test {
protected:
  static inline const std::vector<std::uint8_t> key {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                                     0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
  static constexpr std::uint32_t connect_data = 0x2345;

  void SetUp() override {
    input_session_test::SetUp();
    handle_.reset();
    platf::uinput::options_t options;
    options.backend = uinput_;
    options.uhid_backend = hid_;
    options.key_repeat_period = std::chrono::milliseconds(0);
    options.sleep = [](auto) {};
    adjust(options);
    handle_ = input::init(platf::uinput::make_input(std::move(options)));

    rtsp_stream::launch_session_t launch;
    launch.id = 9;
    launch.aes_key = key;
    launch.iv = std::vector<std::uint8_t>(16, 0);
    launch.control_connect_data = connect_data;
    stream::session_config_t config;
    config.ml_feature_flags = 2;  // the client sends its connect data
    config.control_protocol_type = stream::control_protocol_encrypted;
    config.encryption_flags = stream::ENCRYPTION_CONTROL;
    stream_ = std::make_unique<stream::session_t>(config, launch, true);
    stream_->client_address = "127.0.0.1";
    stream_->ping_deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    stream_->state = stream::session::state_e::RUNNING;
    // The session's input context on the session's own hub, as the streaming core makes it.
    hub_ = stream_->mail;
    renew_session();
    stream_->input = session_;

    port_ = free_port();
    ASSERT_TRUE(server_.bind(net::ipv4, port_, "127.0.0.1"));
    server_.register_handlers();
    server_.add_session(stream_.get());
    client_ = std::make_unique<child_process_t>(
      std::vector<std::string> {"/usr/bin/python3", "-m", "refclient.control_session", "--port", std::to_string(port_),
                                "--connect-data", std::to_string(connect_data), "--key", hex(key)},
      child_process_t::env_t {}, std::string(VT_TEST_SOURCE_DIR) + "/tests/refclient");
    ASSERT_TRUE(pump_until([&] { return has_line("connected"); })) << client_->out() << client_->err();
    read_ = lines().size();
  }

  void TearDown() override {
    if (client_) {
      client_->close_stdin();
      pump_until([&] { return client_->wait(std::chrono::milliseconds(0)).has_value(); });
    }
    if (stream_) {
      stream_->input.reset();
    }
    input_session_test::TearDown();
  }

  // What the platform input is made with, beyond the recording layers.
  virtual void adjust(platf::uinput::options_t &) {}

  static std::string hex(const std::vector<std::uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }

  // Serves the control stream and runs the input tasks until `done` holds;
  // 30 s at most.
  bool pump_until(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      server_.iterate(1);
      server_.serve_sessions([] { return false; });
      run();
    }
    return true;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream text(client_->out());
    for (std::string line; std::getline(text, line);) {
      out.push_back(line);
    }
    return out;
  }
  bool has_line(const std::string &line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // The client sends one input packet; the host has handled it once `handled` holds.
  void client_sends(const std::string &line, const std::function<bool()> &handled) {
    const auto name = line.substr(0, line.find(' '));
    client_->write_stdin(line + "\n");
    ASSERT_TRUE(pump_until([&] { return has_line("sent " + name) && handled(); }))
      << line << "\n" << client_->out() << client_->err();
  }

  using filter_t = std::function<bool(const std::string &)>;
  static bool message_or_feedback(const std::string &line) {
    return line.starts_with("message ") || line.starts_with("feedback ");
  }

  // The next `count` lines the client prints about what it received (those
  // that `filter` takes).
  std::vector<std::string> client_receives(std::size_t count, const filter_t &filter = message_or_feedback) {
    EXPECT_TRUE(pump_until([&] { return received_since(read_, filter).size() >= count; }))
      << client_->out() << client_->err();
    auto got = received_since(read_, filter);
    got.resize(std::min(got.size(), count));
    read_ = next_after(read_, count, filter);
    return got;
  }

  std::vector<std::string> received_since(std::size_t from, const filter_t &filter) const {
    std::vector<std::string> got;
    const auto all = lines();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (filter(all[i])) {
        got.push_back(all[i]);
      }
    }
    return got;
  }
  // The line index just past the `count`-th received line from `from`.
  std::size_t next_after(std::size_t from, std::size_t count, const filter_t &filter) const {
    const auto all = lines();
    std::size_t i = from;
    for (std::size_t seen = 0; i < all.size() && seen < count; ++i) {
      if (filter(all[i])) {
        ++seen;
      }
    }
    return i;
  }

  std::shared_ptr<platf::uinput::testing::recording_backend_t> uinput_ =
    std::make_shared<platf::uinput::testing::recording_backend_t>();
  std::shared_ptr<platf::uhid::testing::recording_backend_t> hid_ =
    std::make_shared<platf::uhid::testing::recording_backend_t>();
  std::uint16_t port_ = 0;
  stream::control_server_t server_;
  std::unique_ptr<stream::session_t> stream_;
  std::unique_ptr<child_process_t> client_;
  std::size_t read_ = 0;
};

} // namespace vt::test
