// Gamepads over the control stream: the reference client (tests/refclient,
// its own code) sends pad arrivals, states, touches, motion and battery
// over a real ENet connection on loopback, encrypted as a current client
// does; they reach the pads on the recording uinput and uhid layers. What
// games ask of the pads goes back as the control messages the client reads,
// byte for byte.
#include "src/config/config.h"
#include "src/input/input_test_support.h"
#include "src/platform/linux/input/gamepads.h"
#include "src/platform/linux/input/platform_input.h"
#include "src/platform/linux/input/testing/recording_uhid.h"
#include "src/platform/linux/input/testing/recording_uinput.h"
#include "src/streaming/control_server.h"
#include "src/streaming/session.h"
#include "tests/support/ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using platf::uinput::event_t;
using bytes_t = std::vector<std::uint8_t>;

const std::vector<std::uint8_t> key {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                     0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
constexpr std::uint32_t connect_data = 0x2345;
const std::string xbox_name = "Quellaris Host X-Box One (virtual) pad";

std::string hex(const bytes_t &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class GamepadControl : public vt::test::input_session_test {
protected:
  void SetUp() override {
    input_session_test::SetUp();
    handle_.reset();
    platf::uinput::options_t options;
    options.backend = uinput_;
    options.uhid_backend = hid_;
    options.key_repeat_period = 0ms;
    options.sleep = [](auto) {};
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
    stream_->ping_deadline = std::chrono::steady_clock::now() + 1h;
    stream_->state = stream::session::state_e::RUNNING;
    // The session's input context on the session's own hub, as the streaming core makes it.
    hub_ = stream_->mail;
    renew_session();
    stream_->input = session_;

    port_ = vt::test::free_port();
    ASSERT_TRUE(server_.bind(net::ipv4, port_, "127.0.0.1"));
    server_.register_handlers();
    server_.add_session(stream_.get());
    client_ = std::make_unique<vt::test::child_process_t>(
      std::vector<std::string> {"/usr/bin/python3", "-m", "refclient.control_session", "--port", std::to_string(port_),
                                "--connect-data", std::to_string(connect_data), "--key", hex(key)},
      vt::test::child_process_t::env_t {}, std::string(VT_TEST_SOURCE_DIR) + "/tests/refclient");
    ASSERT_TRUE(pump_until([&] { return has_line("connected"); })) << client_->out() << client_->err();
    read_ = lines().size();
  }

  void TearDown() override {
    if (client_) {
      client_->close_stdin();
      pump_until([&] { return client_->wait(0ms).has_value(); });
    }
    if (stream_) {
      stream_->input.reset();
    }
    input_session_test::TearDown();
  }

  // Serves the control stream and runs the input tasks until `done` holds;
  // 30 s at most.
  bool pump_until(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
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

  // The next `count` lines the client prints about what it received.
  std::vector<std::string> client_receives(std::size_t count) {
    EXPECT_TRUE(pump_until([&] { return received_since(read_).size() >= count; })) << client_->out() << client_->err();
    auto got = received_since(read_);
    got.resize(std::min(got.size(), count));
    read_ = next_after(read_, count);
    return got;
  }

  std::vector<std::string> received_since(std::size_t from) const {
    std::vector<std::string> got;
    const auto all = lines();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].starts_with("message ") || all[i].starts_with("feedback ")) {
        got.push_back(all[i]);
      }
    }
    return got;
  }
  // The line index just past the `count`-th received line from `from`.
  std::size_t next_after(std::size_t from, std::size_t count) const {
    const auto all = lines();
    std::size_t i = from;
    for (std::size_t seen = 0; i < all.size() && seen < count; ++i) {
      if (all[i].starts_with("message ") || all[i].starts_with("feedback ")) {
        ++seen;
      }
    }
    return i;
  }

  std::size_t reports() const {
    const auto devices = hid_->devices();
    return devices.empty() ? 0 : devices.front()->input_reports().size();
  }
  bytes_t last_report() const { return hid_->devices().front()->input_reports().back(); }
  std::vector<event_t> xbox_events() const {
    const auto pad = uinput_->device(xbox_name);
    return pad ? pad->events() : std::vector<event_t> {};
  }

  std::shared_ptr<platf::uinput::testing::recording_backend_t> uinput_ =
    std::make_shared<platf::uinput::testing::recording_backend_t>();
  std::shared_ptr<platf::uhid::testing::recording_backend_t> hid_ =
    std::make_shared<platf::uhid::testing::recording_backend_t>();
  std::uint16_t port_ = 0;
  stream::control_server_t server_;
  std::unique_ptr<stream::session_t> stream_;
  std::unique_ptr<vt::test::child_process_t> client_;
  std::size_t read_ = 0;
};

TEST_F(GamepadControl, PadPacketsFromTheClientReachTheirPads) {
  // A PlayStation pad with motion sensors and a touchpad: a DualSense, which
  // asks the client for its sensors.
  client_sends("p0 controller_arrival number=0 type=2 capabilities=0x38 supported=0x1fffff",
               [&] { return hid_->devices().size() == 1; });
  EXPECT_THAT(client_receives(4), ElementsAre("message 015505000000640001", "feedback motion_event_state pad=0 rate=100 sensor=1",
                                              "message 015505000000640002", "feedback motion_event_state pad=0 rate=100 sensor=2"));
  // An Xbox pad as the client's second.
  client_sends("p1 controller_arrival number=1 type=1", [&] { return uinput_->device(xbox_name) != nullptr; });

  // Cross, the d-pad up, the left trigger and the left stick to the right.
  client_sends("p2 multi_controller number=0 mask=3 buttons=0x1001 lt=255 lsx=32767", [&] { return reports() == 1; });
  auto r = last_report();
  EXPECT_EQ(r[1], 255);
  EXPECT_EQ(r[5], 255);
  EXPECT_EQ(r[8], 0x20) << "cross, the hat up";
  client_sends("p3 multi_controller number=1 mask=3 buttons=0x1000", [&] { return !xbox_events().empty(); });
  EXPECT_THAT(xbox_events(), ElementsAre(event_t {EV_KEY, BTN_A, 1}, event_t {EV_SYN, SYN_REPORT, 0}));

  // A finger half across and a quarter down; another off the pad, held on its edge.
  const auto point = [&](std::size_t at) {
    const int x = r[at + 1] | (r[at + 2] & 0x0F) << 8;
    const int y = r[at + 2] >> 4 | r[at + 3] << 4;
    return std::to_string(!(r[at] & 0x80)) + ":" + std::to_string(x) + "," + std::to_string(y);
  };
  client_sends("p4 controller_touch number=0 event=1 pointer=4 x=0.5 y=0.25 pressure=1", [&] { return reports() == 2; });
  r = last_report();
  EXPECT_EQ(point(33), "1:960,270");
  client_sends("p5 controller_touch number=0 event=1 pointer=5 x=1.7 y=-0.2 pressure=1", [&] { return reports() == 3; });
  r = last_report();
  EXPECT_EQ(point(37), "1:1919,0");

  // One g along x; 90 degrees per second about y.
  const auto le16 = [&](std::size_t at) { return static_cast<std::int16_t>(r[at] | r[at + 1] << 8); };
  client_sends("p6 controller_motion number=0 motion_type=1 x=9.80665", [&] { return reports() == 4; });
  r = last_report();
  EXPECT_EQ(le16(22), 8192);
  client_sends("p7 controller_motion number=0 motion_type=2 y=90", [&] { return reports() == 5; });
  r = last_report();
  EXPECT_EQ(le16(18), 1440);

  // Charging at 45 %; a report without a percentage changes nothing.
  client_sends("p8 controller_battery number=0 state=3 percentage=45", [&] { return reports() == 6; });
  EXPECT_EQ(last_report()[53], 0x14);
  client_sends("p9 controller_battery number=0 state=3 percentage=255", [] { return true; });
  client_sends("p10 controller_battery number=0 state=2 percentage=100", [&] { return reports() >= 7; });
  EXPECT_EQ(reports(), 7u);
  EXPECT_EQ(last_report()[53], 0x0A);

  // The Xbox pad has no touchpad, sensors or battery.
  client_sends("p11 controller_touch number=1 event=1 pointer=1 x=0.5 y=0.5 pressure=1", [] { return true; });
  client_sends("p12 controller_battery number=1 state=3 percentage=45", [] { return true; });
  client_sends("p13 multi_controller number=1 mask=3", [&] { return xbox_events().size() == 4; });
  EXPECT_EQ(reports(), 7u);
}

TEST_F(GamepadControl, FeedbackReachesTheClientByteForByte) {
  client_sends("p0 controller_arrival number=0 type=2 capabilities=0x38", [&] { return hid_->devices().size() == 1; });
  client_sends("p1 controller_arrival number=3 type=1", [&] { return uinput_->device(xbox_name) != nullptr; });
  client_receives(4);  // the DualSense's sensor requests

  // The DualSense: rumble, light bar and trigger effects, as its driver or a game writes them.
  auto ds5 = hid_->devices().front();
  const auto output = [&](std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    bytes_t report(platf::uinput::dualsense::output_report_size);
    report[0] = 0x02;
    for (const auto &[at, value] : bytes) {
      report[at] = value;
    }
    ds5->output_report(report);
  };
  output({{1, 0x03}, {3, 0x40}, {4, 0x80}});
  output({{2, 0x04}, {45, 255}, {46, 128}, {47, 0}});
  output({{1, 0x0C}, {11, 0x26}, {12, 0x01}, {21, 0x0A}, {22, 0x21}, {23, 0x02}, {32, 0x14}});
  // The Xbox pad: a game's rumble effect.
  auto xbox = uinput_->device(xbox_name);
  xbox->upload({0, 0x1234, 0xFFFF, 0ms, 0ms});
  xbox->play(0, 1);
  // Trigger rumble, which no pad here makes, still travels when queued.
  stream_->gamepad_feedback->raise(platf::gamepad_feedback_msg_t::make_rumble_triggers(1, 0xABCD, 0x0102));

  EXPECT_THAT(client_receives(10),
              ElementsAre("message 0b010a00eeffc00000008080" "4040", "feedback rumble pad=0 low=0x8080 high=0x4040",
                          "message 025505000000ff8000", "feedback rgb pad=0 r=255 g=128 b=0",
                          "message 0355190000000c2126"
                          "02000000000000000014"
                          "0100000000000000000a",
                          "feedback trigger_effect pad=0 flags=0x0c left=0x21:02000000000000000014 "
                          "right=0x26:0100000000000000000a",
                          "message 0b010a00eeffc00003003412ffff", "feedback rumble pad=3 low=0x1234 high=0xffff",
                          "message 00550600010" "0cdab0201", "feedback rumble_triggers pad=1 left=0xabcd right=0x0102"));
}

} // namespace
