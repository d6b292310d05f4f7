// The virtual pads on the kernel's real uinput and uhid, in the input guest
// (tests/support/run-in-guest.sh): the Xbox One and Switch Pro pads read
// back through evdev (identity, capabilities, the scripted sessions), a
// game's rumble on them; the DualSense taken by the kernel's own driver,
// with its gamepad, touchpad and motion-sensor nodes, its battery, and
// rumble and light bar coming back through the driver's output reports; and
// client packets through the input core to a pad, home emulation included.
// Elsewhere, without /dev/uinput or /dev/uhid, it skips (fails under
// REQUIRE_SERVICES=1).
#include "src/config/config.h"
#include "src/core/mail.h"
#include "src/input/input_test_support.h"
#include "src/platform/linux/input/platform_input.h"
#include "src/platform/linux/input/testing/guest.h"
#include "src/platform/linux/input/testing/sessions.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace platf::uinput {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::noted_backend_t;
using evdev_ptr = util::uniq_ptr<libevdev, libevdev_free>;

const std::string ds5_name = "Quellaris Host PS5 (virtual) pad";
const event_t syn {EV_SYN, SYN_REPORT, 0};

event_t key(std::uint16_t code, std::int32_t value) {
  return {EV_KEY, code, value};
}
event_t abs(std::uint16_t code, std::int32_t value) {
  return {EV_ABS, code, value};
}

struct guest_pads_t {
  guest_pads_t() {
    config::input = {};
    options_t options;
    options.backend = backend;
    options.key_repeat_period = 0ms;
    input = make_input(std::move(options));
  }
  ~guest_pads_t() {
    input.reset();
    config::input = {};
  }

  // What each pad's node holds now; a reader for each pad made meanwhile.
  testing::events_by_device_t take() {
    for (const auto &identity : testing::pad_identities()) {
      const auto &name = identity.desc.name;
      const auto devnode = backend->made(name).devnode;
      if (!devnode.empty() && nodes[name] != devnode) {
        nodes[name] = devnode;
        readers[name] = std::make_unique<testing::node_reader_t>(devnode);
        EXPECT_TRUE(readers[name]->open_ok()) << devnode;
      }
    }
    return testing::take_all(readers);
  }

  std::shared_ptr<noted_backend_t> backend = std::make_shared<noted_backend_t>();
  std::unique_ptr<input_raw_t> input;
  std::map<std::string, std::string> nodes;
  testing::readers_t readers;
};

std::vector<std::uint16_t> reported_codes(const libevdev *dev, unsigned type, unsigned max) {
  std::vector<std::uint16_t> codes;
  for (unsigned code = 0; code <= max; ++code) {
    if (libevdev_has_event_code(dev, type, code)) {
      codes.push_back(static_cast<std::uint16_t>(code));
    }
  }
  return codes;
}

std::vector<std::uint16_t> sorted(std::vector<std::uint16_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// An open event node with libevdev's view of it.
struct node_t {
  explicit node_t(const std::string &path) : fd(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {
    libevdev *raw = nullptr;
    if (fd >= 0 && libevdev_new_from_fd(fd, &raw) == 0) {
      dev.reset(raw);
    }
  }
  ~node_t() {
    dev.reset();
    if (fd >= 0) close(fd);
  }
  int fd;
  evdev_ptr dev;
};

// A rumble effect uploaded to a node as a game does; its id.
int upload_rumble(int fd, std::uint16_t strong, std::uint16_t weak, std::uint16_t length_ms, int id = -1) {
  ff_effect effect {};
  effect.type = FF_RUMBLE;
  effect.id = static_cast<std::int16_t>(id);
  effect.u.rumble.strong_magnitude = strong;
  effect.u.rumble.weak_magnitude = weak;
  effect.replay.length = length_ms;
  EXPECT_EQ(ioctl(fd, EVIOCSFF, &effect), 0) << std::strerror(errno);
  return effect.id;
}

void play(int fd, int id, int count) {
  input_event event {};
  event.type = EV_FF;
  event.code = static_cast<std::uint16_t>(id);
  event.value = count;
  EXPECT_EQ(write(fd, &event, sizeof event), static_cast<ssize_t>(sizeof event));
}

std::string describe(const gamepad_feedback_msg_t &m) {
  const auto n = std::to_string(m.id);
  switch (m.type) {
    case gamepad_feedback_e::rumble:
      return "rumble " + n + " " + std::to_string(m.data.rumble.low_freq) + "," + std::to_string(m.data.rumble.high_freq);
    case gamepad_feedback_e::motion_event_state:
      return "motion " + n + " " + std::to_string(m.data.motion_event_state.motion_type) + "@" +
             std::to_string(m.data.motion_event_state.report_rate);
    case gamepad_feedback_e::rgb_led:
      return "rgb " + n + " " + std::to_string(m.data.rgb_led.r) + "," + std::to_string(m.data.rgb_led.g) + "," +
             std::to_string(m.data.rgb_led.b);
    case gamepad_feedback_e::adaptive_triggers:
      return "triggers " + n + " " + std::to_string(m.data.adaptive_triggers.event_flags) + " " +
             std::to_string(m.data.adaptive_triggers.type_right) + "/" +
             std::to_string(m.data.adaptive_triggers.right[0]);
    default:
      return "other";
  }
}

// The feedback a session's queue has seen, in order.
struct feedback_t {
  std::shared_ptr<safe::mail_raw_t> hub = mail::make_hub();
  feedback_queue_t queue = hub->queue(mail::gamepad_feedback);
  std::vector<std::string> seen;

  // Waits until `text` comes after what the last wait found (30 s at most);
  // false when it does not.
  bool wait_for(const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const auto found = std::find(seen.begin() + static_cast<std::ptrdiff_t>(next), seen.end(), text);
      if (found != seen.end()) {
        next = static_cast<std::size_t>(found - seen.begin()) + 1;
        return true;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) {
        return false;
      }
      if (auto msg = queue->pop(std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
        seen.push_back(describe(*msg));
      }
    }
  }

private:
  std::size_t next = 0;
};

std::string read_line(const std::filesystem::path &path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

void write_text(const std::filesystem::path &path, const std::string &text) {
  std::ofstream file(path);
  file << text;
  file.close();
  EXPECT_TRUE(file) << "writing " << text << " to " << path;
}

// Waits until the file reads `want` (30 s at most), returning what it read last.
std::string wait_for_line(const std::filesystem::path &path, const std::string &want) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string line = read_line(path);
  while (line != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    line = read_line(path);
  }
  return line;
}

// ---- the pads on uinput -------------------------------------------------------------

TEST(GuestPads, ShowTheKernelTheirNamesIdsAndCapabilities) {
  VT_REQUIRE_UINPUT();
  for (const auto &identity : testing::pad_identities()) {
    const auto &want = identity.desc;
    SCOPED_TRACE(want.name);
    guest_pads_t host;
    config::input.gamepad = identity.setting;
    ASSERT_EQ(host.input->alloc_gamepad({0, 0}, {}, nullptr), 0);
    node_t node(host.backend->made(want.name).devnode);
    ASSERT_TRUE(node.dev);
    const auto *dev = node.dev.get();
    EXPECT_EQ(libevdev_get_name(dev), want.name);
    EXPECT_EQ(libevdev_get_id_bustype(dev), want.bustype);
    EXPECT_EQ(libevdev_get_id_vendor(dev), want.vendor);
    EXPECT_EQ(libevdev_get_id_product(dev), want.product);
    EXPECT_EQ(libevdev_get_id_version(dev), want.version);
    EXPECT_EQ(reported_codes(dev, EV_KEY, KEY_MAX), sorted(want.keys));
    EXPECT_TRUE(reported_codes(dev, EV_REL, REL_MAX).empty());
    std::vector<std::uint16_t> axes;
    for (const auto &axis : want.absolute) {
      axes.push_back(axis.code);
      const input_absinfo *info = libevdev_get_abs_info(dev, axis.code);
      ASSERT_TRUE(info) << axis.code;
      EXPECT_EQ(info->minimum, axis.minimum) << axis.code;
      EXPECT_EQ(info->maximum, axis.maximum) << axis.code;
      EXPECT_EQ(info->fuzz, axis.fuzz) << axis.code;
      EXPECT_EQ(info->flat, axis.flat) << axis.code;
    }
    EXPECT_EQ(reported_codes(dev, EV_ABS, ABS_MAX), sorted(axes));
    EXPECT_EQ(reported_codes(dev, EV_FF, FF_MAX), sorted(want.force_feedback));
    int effects = 0;
    ASSERT_EQ(ioctl(node.fd, EVIOCGEFFECTS, &effects), 0);
    EXPECT_GT(effects, 0);
  }
}

class GuestPadSession : public ::testing::TestWithParam<testing::session_t> {};

TEST_P(GuestPadSession, ReadsBackAsTheExpectedEvents) {
  VT_REQUIRE_UINPUT();
  guest_pads_t host;
  struct nothing_t final : client_input_raw_t {
    void touch_update(const touch_port_t &, const touch_input_t &) override {}
    void pen_update(const touch_port_t &, const pen_input_t &) override {}
  } client;
  testing::devices_t devices {*host.input, client};
  testing::run_session(GetParam(), devices, [&] { return host.take(); });
}

INSTANTIATE_TEST_SUITE_P(Kernel, GuestPadSession, ::testing::ValuesIn(testing::pad_sessions()),
                         [](const auto &info) { return info.param.name; });

TEST(GuestPads, AGamesRumbleComesBackUntilItStopsOrRunsOut) {
  VT_REQUIRE_UINPUT();
  for (const auto &identity : testing::pad_identities()) {
    SCOPED_TRACE(identity.setting);
    guest_pads_t host;
    config::input.gamepad = identity.setting;
    feedback_t feedback;
    ASSERT_EQ(host.input->alloc_gamepad({0, 3}, {}, feedback.queue), 0);
    node_t node(host.backend->made(identity.desc.name).devnode);
    ASSERT_GE(node.fd, 0);
    // Played until the game stops it.
    const int id = upload_rumble(node.fd, 0x8000, 0x4000, 0);
    play(node.fd, id, 1);
    ASSERT_TRUE(feedback.wait_for("rumble 3 32768,16384")) << ::testing::PrintToString(feedback.seen);
    play(node.fd, id, 0);
    ASSERT_TRUE(feedback.wait_for("rumble 3 0,0"));
    // New values, played for 200 ms: it ends by itself.
    upload_rumble(node.fd, 0x1000, 0xFFFF, 200, id);
    play(node.fd, id, 1);
    ASSERT_TRUE(feedback.wait_for("rumble 3 4096,65535"));
    ASSERT_TRUE(feedback.wait_for("rumble 3 0,0"));
    EXPECT_EQ(ioctl(node.fd, EVIOCRMFF, id), 0);
    EXPECT_THAT(feedback.seen, ElementsAre("rumble 3 32768,16384", "rumble 3 0,0", "rumble 3 4096,65535", "rumble 3 0,0"));
  }
}

// ---- the DualSense ------------------------------------------------------------------------

// A DualSense in slot 0 (address 02:00:00:00:00:00) for the client's pad 2,
// once the kernel's driver has made its three nodes.
struct guest_dualsense_t {
  guest_dualsense_t() {
    config::input = {};
    config::input.gamepad = "ds5";
    config::input.ds5_inputtino_randomize_mac = false;
    options_t options;
    options.key_repeat_period = 0ms;
    input = make_input(std::move(options));
    EXPECT_EQ(input->alloc_gamepad({0, 2}, {0, 0x38, 0}, feedback.queue), 0);
    pad = testing::event_node_named(ds5_name);
    touchpad = testing::event_node_named(ds5_name + " Touchpad");
    sensors = testing::event_node_named(ds5_name + " Motion Sensors");
  }
  ~guest_dualsense_t() {
    input.reset();
    config::input = {};
  }

  feedback_t feedback;
  std::unique_ptr<input_raw_t> input;
  std::string pad, touchpad, sensors;
};

// The frames of a node without the sensors' time stamps (and the frames
// that held nothing else).
std::vector<event_t> without_timestamps(const std::vector<event_t> &events) {
  std::vector<event_t> out;
  for (const auto &e : events) {
    if (e.type == EV_MSC && e.code == MSC_TIMESTAMP) {
      continue;
    }
    if (e == syn && (out.empty() || out.back() == syn)) {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

TEST(GuestDualSense, TheDriverTakesItAndItsNodesCarryStatesTouchAndMotion) {
  VT_REQUIRE_UHID();
  guest_dualsense_t ds;
  ASSERT_FALSE(ds.pad.empty()) << "the kernel's driver made no gamepad of it";
  ASSERT_FALSE(ds.touchpad.empty());
  ASSERT_FALSE(ds.sensors.empty());
  {
    node_t pad(ds.pad);
    ASSERT_TRUE(pad.dev);
    EXPECT_EQ(libevdev_get_id_vendor(pad.dev.get()), 0x054C);
    EXPECT_EQ(libevdev_get_id_product(pad.dev.get()), 0x0CE6);
    EXPECT_EQ(libevdev_get_id_version(pad.dev.get()), 0x8111);
    EXPECT_STREQ(libevdev_get_uniq(pad.dev.get()), "02:00:00:00:00:00");
    EXPECT_TRUE(libevdev_has_event_code(pad.dev.get(), EV_FF, FF_RUMBLE));
    node_t touchpad(ds.touchpad);
    ASSERT_TRUE(touchpad.dev);
    EXPECT_EQ(libevdev_get_abs_maximum(touchpad.dev.get(), ABS_MT_POSITION_X), 1919);
    EXPECT_EQ(libevdev_get_abs_maximum(touchpad.dev.get(), ABS_MT_POSITION_Y), 1079);
  }
  testing::node_reader_t pad(ds.pad), touchpad(ds.touchpad), sensors(ds.sensors);
  ASSERT_TRUE(pad.open_ok() && touchpad.open_ok() && sensors.open_ok());
  const auto wait_for = [](testing::node_reader_t &reader, const event_t &want) {
    std::vector<event_t> got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::find(got.begin(), got.end(), want) == got.end() && std::chrono::steady_clock::now() < deadline) {
      reader.wait(100ms);
      const auto more = reader.take();
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << ::testing::PrintToString(got);
    return without_timestamps(got);
  };
  // The left stick pushed right, sent again until the driver passes it on:
  // it may still be finishing its set-up.
  bool synced = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s; !synced && std::chrono::steady_clock::now() < deadline;) {
    ds.input->gamepad_update(0, {0, 0, 0, 32767, 0, 0, 0});
    pad.wait(100ms);
    const auto events = pad.take();
    synced = std::find(events.begin(), events.end(), abs(ABS_X, 255)) != events.end();
  }
  ASSERT_TRUE(synced);
  touchpad.take();
  sensors.take();

  // Cross and circle, the d-pad up, L1, L2 past half, the left stick up and to the right.
  ds.input->gamepad_update(0, {0x3101, 200, 0, 32767, 32767, 0, 0});
  EXPECT_THAT(wait_for(pad, syn), ElementsAre(abs(ABS_Y, 0), abs(ABS_Z, 200), abs(ABS_HAT0Y, -1),
                                              key(BTN_SOUTH, 1), key(BTN_EAST, 1), key(BTN_TL, 1), key(BTN_TL2, 1), syn));
  // The home button: the PS button.
  ds.input->gamepad_update(0, {0x0400});
  EXPECT_THAT(wait_for(pad, syn), ElementsAre(abs(ABS_X, 128), abs(ABS_Y, 128), abs(ABS_Z, 0), abs(ABS_HAT0Y, 0),
                                              key(BTN_SOUTH, 0), key(BTN_EAST, 0), key(BTN_TL, 0), key(BTN_TL2, 0),
                                              key(BTN_MODE, 1), syn));

  // A finger on the pad's touchpad, at a quarter across and half down; lifted.
  ds.input->gamepad_touch({{0, 2}, 1, 7, 0.25f, 0.5f, 1.0f});
  auto touch = wait_for(touchpad, syn);
  EXPECT_THAT(touch, ::testing::IsSupersetOf({abs(ABS_MT_POSITION_X, 480), abs(ABS_MT_POSITION_Y, 540),
                                              key(BTN_TOUCH, 1), abs(ABS_X, 480), abs(ABS_Y, 540)}));
  ds.input->gamepad_touch({{0, 2}, 2, 7, 0.25f, 0.5f, 0.0f});
  touch = wait_for(touchpad, key(BTN_TOUCH, 0));
  EXPECT_THAT(touch, ::testing::Contains(abs(ABS_MT_TRACKING_ID, -1)));

  // One g along x, and 90 degrees per second about x, as the driver scales them.
  ds.input->gamepad_motion({{0, 2}, 1, 9.80665f, 0.0f, 0.0f});
  EXPECT_THAT(wait_for(sensors, abs(ABS_X, 8192)), ::testing::Contains(abs(ABS_X, 8192)));
  ds.input->gamepad_motion({{0, 2}, 2, 90.0f, 0.0f, 0.0f});
  EXPECT_THAT(wait_for(sensors, abs(ABS_RX, 1440 * 64)), ::testing::Contains(abs(ABS_RX, 1440 * 64)));

  // The battery, as the driver shows it; a report without a percentage changes nothing.
  const std::filesystem::path battery = "/sys/class/power_supply/ps-controller-battery-02:00:00:00:00:00";
  ds.input->gamepad_battery({{0, 2}, 3, 45});
  EXPECT_EQ(wait_for_line(battery / "capacity", "45"), "45");
  EXPECT_EQ(read_line(battery / "status"), "Charging");
  ds.input->gamepad_battery({{0, 2}, 2, 0xFF});
  ds.input->gamepad_battery({{0, 2}, 2, 71});
  EXPECT_EQ(wait_for_line(battery / "capacity", "75"), "75");
  EXPECT_EQ(read_line(battery / "status"), "Discharging");

  // Gone with its slot.
  ds.input->free_gamepad(0);
  bool gone = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s; !gone && std::chrono::steady_clock::now() < deadline;) {
    pad.wait(100ms);
    pad.take(&gone);
  }
  EXPECT_TRUE(gone);
}

TEST(GuestDualSense, RumbleLightBarAndTriggerEffectsComeBackThroughTheDriverInOrder) {
  VT_REQUIRE_UHID();
  guest_dualsense_t ds;
  ASSERT_FALSE(ds.pad.empty()) << "the kernel's driver made no gamepad of it";
  // The driver lights the bar blue once it has the pad.
  ASSERT_TRUE(ds.feedback.wait_for("rgb 2 0,0,128")) << ::testing::PrintToString(ds.feedback.seen);

  node_t pad(ds.pad);
  ASSERT_GE(pad.fd, 0);
  const int id = upload_rumble(pad.fd, 0x8000, 0x4000, 0);
  play(pad.fd, id, 1);
  ASSERT_TRUE(ds.feedback.wait_for("rumble 2 32896,16448")) << ::testing::PrintToString(ds.feedback.seen);

  // The light bar's LED class device, named after the gamepad's input device.
  const std::filesystem::path led = "/sys/class/leds/" + testing::input_device_of(ds.pad) + ":rgb:indicator";
  ASSERT_TRUE(std::filesystem::exists(led)) << led;
  write_text(led / "multi_intensity", "255 128 0");
  write_text(led / "brightness", "255");
  ASSERT_TRUE(ds.feedback.wait_for("rgb 2 255,128,0")) << ::testing::PrintToString(ds.feedback.seen);

  play(pad.fd, id, 0);
  ASSERT_TRUE(ds.feedback.wait_for("rumble 2 0,0")) << ::testing::PrintToString(ds.feedback.seen);

  // A game sets a trigger effect through the pad's hidraw node.
  std::string hidraw;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/sys/class/hidraw", ec)) {
    std::ifstream uevent(entry.path() / "device" / "uevent");
    for (std::string line; std::getline(uevent, line);) {
      if (line == "HID_NAME=" + ds5_name) {
        hidraw = "/dev/" + entry.path().filename().string();
      }
    }
  }
  ASSERT_FALSE(hidraw.empty());
  std::vector<std::uint8_t> effect(63);
  effect[0] = 0x02;
  effect[1] = 0x04;   // the right trigger
  effect[11] = 0x26;  // its mode
  effect[12] = 0x11;
  const int raw = open(hidraw.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(raw, 0) << hidraw;
  EXPECT_EQ(write(raw, effect.data(), effect.size()), static_cast<ssize_t>(effect.size()));
  close(raw);
  ASSERT_TRUE(ds.feedback.wait_for("triggers 2 4 38/17")) << ::testing::PrintToString(ds.feedback.seen);

  // In the order they happened: the sensors asked for, then the driver's blue, ...
  EXPECT_THAT(ds.feedback.seen, ElementsAre("motion 2 1@100", "motion 2 2@100", "rgb 2 0,0,128", "rumble 2 32896,16448",
                                            "rgb 2 255,128,0", "rumble 2 0,0", "triggers 2 4 38/17"));
}

// ---- client packets through the input core ---------------------------------------------------------

class GuestPadPackets : public vt::test::input_session_test {
protected:
  void SetUp() override {
    VT_REQUIRE_UINPUT();
    input_session_test::SetUp();
    handle_.reset();
    options_t options;
    options.backend = backend_;
    options.key_repeat_period = 0ms;
    handle_ = input::init(make_input(std::move(options)));
    renew_session();
  }

  void TearDown() override {
    if (!IsSkipped()) {
      input_session_test::TearDown();
    }
  }

  std::shared_ptr<noted_backend_t> backend_ = std::make_shared<noted_backend_t>();
};

TEST_F(GuestPadPackets, StatesAndTheEmulatedHomeButtonReachTheKernel) {
  config::input.back_button_timeout = 1000ms;
  const auto packets = vt::test::golden({
    "controller_arrival number=1 type=1 capabilities=0 supported=0xffff",
    "multi_controller number=1 mask=2 buttons=0x1000 lt=40 lsx=-30000 lsy=30000",
    "multi_controller number=1 mask=2 buttons=0x1020",
    "multi_controller number=1 mask=2 buttons=0x0020 rsx=12345",
    "multi_controller number=1 mask=2",
    "multi_controller number=1 mask=0",
  });
  send(packets[0]);
  const auto devnode = backend_->made("Quellaris Host X-Box One (virtual) pad").devnode;
  ASSERT_FALSE(devnode.empty());
  testing::node_reader_t reader(devnode);
  ASSERT_TRUE(reader.open_ok());
  const auto take = [&] {
    std::vector<event_t> events;
    // The kernel has them once the write returned.
    for (const auto &e : reader.take()) {
      events.push_back(e);
    }
    return events;
  };
  send(packets[1]);
  EXPECT_THAT(take(), ElementsAre(key(BTN_A, 1), abs(ABS_X, -30000), abs(ABS_Y, -30000), abs(ABS_Z, 40), syn));
  send(packets[2]);
  EXPECT_THAT(take(), ElementsAre(key(BTN_SELECT, 1), abs(ABS_X, 0), abs(ABS_Y, 0), abs(ABS_Z, 0), syn));
  // Back held for a second: back up, home down; 100 ms later home up. Back
  // stays up until the client lets go of it.
  advance(999ms);
  EXPECT_TRUE(take().empty());
  advance(1ms);
  EXPECT_THAT(take(), ElementsAre(key(BTN_SELECT, 0), syn, key(BTN_MODE, 1), syn));
  send(packets[3]);
  EXPECT_THAT(take(), ElementsAre(key(BTN_A, 0), abs(ABS_RX, 12345), syn));
  advance(100ms);
  EXPECT_THAT(take(), ElementsAre(key(BTN_MODE, 0), syn));
  send(packets[4]);
  EXPECT_THAT(take(), ElementsAre(abs(ABS_RX, 0), syn));
  // Disconnected: all let go, then the pad is gone.
  send(packets[5]);
  bool gone = false;
  reader.take(&gone);
  EXPECT_TRUE(gone);
}

} // namespace
} // namespace platf::uinput
