// Generic devices on the kernel's real uinput, in the input guest
// (tests/support/run-in-guest.sh): a device made from a create frame shows
// the kernel its name, ids, axes, buttons, hats and effects; state frames
// read back through evdev; a game's force feedback on the event node
// (EVIOCSFF, plays, gain, autocentre, EVIOCRMFF) reaches the client as
// frames, and the client's answers, or their absence, end the game's calls.
// The devices' time is the test's simulated clock. Elsewhere, without
// /dev/uinput, it skips (fails under REQUIRE_SERVICES=1).
#include "src/platform/linux/input/generic_devices.h"
#include "src/platform/linux/input/testing/generic_frames.h"
#include "src/platform/linux/input/testing/guest.h"

#include "support/sim_clock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

namespace platf::generic {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::at;
using testing::header_of;
using uinput::event_t;
using evdev_ptr = util::uniq_ptr<libevdev, libevdev_free>;

// A session's generic devices on the kernel, and the frames they send.
struct guest_devices_t {
  guest_devices_t()
      : devices(make_devices(
          backend,
          [this](const zvq_gd_frame &frame) {
            {
              std::lock_guard lock(mutex);
              sent.push_back(frame);
            }
            arrived.notify_all();
          },
          [this] { return clock.now(); })) {}

  // The next frame the devices send, 30 s at most.
  std::optional<zvq_gd_frame> next() {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, 30s, [&] { return !sent.empty(); })) {
      return std::nullopt;
    }
    auto frame = sent.front();
    sent.pop_front();
    return frame;
  }
  std::string next_header() {
    const auto frame = next();
    return frame ? header_of(*frame) : "nothing";
  }

  // Two keep-alives for the empty slot 7, answered in two passes of the
  // worker: whatever it would have sent meanwhile came first.
  void expect_quiet() {
    for (std::uint32_t i = 0; i < 2; ++i) {
      devices->submit(testing::keepalive_frame(7, 0xfeed, ++probes));
      EXPECT_EQ(next_header(), "11 7 4 65261 " + std::to_string(probes) + " 10");
    }
  }

  vt::test::sim_clock_t clock;
  std::shared_ptr<uinput::testing::noted_backend_t> backend = std::make_shared<uinput::testing::noted_backend_t>();
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<zvq_gd_frame> sent;
  std::uint32_t probes = 0;
  std::unique_ptr<generic::devices> devices;  // last: its worker calls the members above
};

std::vector<std::uint16_t> reported(const libevdev *dev, unsigned type, unsigned max) {
  std::vector<std::uint16_t> codes;
  for (unsigned code = 0; code <= max; ++code) {
    if (libevdev_has_event_code(dev, type, code)) {
      codes.push_back(static_cast<std::uint16_t>(code));
    }
  }
  return codes;
}

// An event node as a game opens it.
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
  void write_event(std::uint16_t type, std::uint16_t code, std::int32_t value) const {
    input_event event {};
    event.type = type;
    event.code = code;
    event.value = value;
    EXPECT_EQ(write(fd, &event, sizeof event), static_cast<ssize_t>(sizeof event)) << std::strerror(errno);
  }
  int fd;
  evdev_ptr dev;
};

// The result of a game's blocking call: 0 or its errno.
int call(int rc) {
  return rc < 0 ? errno : 0;
}

const std::string stick_name = "Quellaris Joystick Guest Stick";

TEST(GuestGeneric, ADeviceShowsTheKernelWhatItsCreateDescribed) {
  VT_REQUIRE_UINPUT();
  guest_devices_t host;
  testing::create_t stick;
  stick.token = 7;
  stick.axes = 3;
  stick.buttons = 41;
  stick.hats = 2;
  stick.product = 0x1234;
  stick.version = 0x0102;
  stick.effects = 0xFE;
  stick.waveforms = 0x1E;
  stick.max_effects = 5;
  stick.ff_axes = 1;
  stick.ff_extras = 3;
  stick.name = "Guest Stick";
  stick.initial = {100, -200, 0};
  host.devices->submit(testing::create_frame(stick));
  ASSERT_EQ(host.next_header(), "4 0 0 7 1 1");
  node_t node(host.backend->made(stick_name).devnode);
  ASSERT_TRUE(node.dev);
  const auto *dev = node.dev.get();
  EXPECT_STREQ(libevdev_get_name(dev), stick_name.c_str());
  EXPECT_EQ(libevdev_get_id_bustype(dev), BUS_VIRTUAL);
  EXPECT_EQ(libevdev_get_id_vendor(dev), 0xBEEF);
  EXPECT_EQ(libevdev_get_id_product(dev), 0x1234);
  EXPECT_EQ(libevdev_get_id_version(dev), 0x0102);
  std::vector<std::uint16_t> buttons;
  for (std::size_t i = 0; i < 41; ++i) {
    buttons.push_back(button_code(i));
  }
  EXPECT_EQ(reported(dev, EV_KEY, KEY_MAX), buttons);
  EXPECT_THAT(reported(dev, EV_ABS, ABS_MAX),
              ElementsAre(ABS_X, ABS_Y, ABS_Z, ABS_HAT0X, ABS_HAT0Y, ABS_HAT1X, ABS_HAT1Y));
  for (const auto &[code, value] : {std::pair {ABS_X, 100}, {ABS_Y, -200}, {ABS_Z, 0}}) {
    const auto *info = libevdev_get_abs_info(dev, code);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->value, value) << code;
    EXPECT_EQ(info->minimum, -32768);
    EXPECT_EQ(info->maximum, 32767);
  }
  EXPECT_EQ(libevdev_get_abs_minimum(dev, ABS_HAT1Y), -1);
  EXPECT_EQ(libevdev_get_abs_maximum(dev, ABS_HAT1Y), 1);
  // The kernel adds rumble to any device with periodic effects: it plays
  // rumble as a sine wave.
  EXPECT_THAT(reported(dev, EV_FF, FF_MAX),
              ElementsAre(FF_RUMBLE, FF_PERIODIC, FF_CONSTANT, FF_SPRING, FF_FRICTION, FF_DAMPER, FF_INERTIA, FF_RAMP,
                          FF_TRIANGLE, FF_SINE, FF_SAW_UP, FF_SAW_DOWN, FF_GAIN, FF_AUTOCENTER));
  int effects = 0;
  ASSERT_EQ(ioctl(node.fd, EVIOCGEFFECTS, &effects), 0);
  EXPECT_EQ(effects, 5) << "as many effects at once as the client said";

  // A pedal set: two buttons so that the system takes it for a joystick, the
  // pedals where games look for them.
  testing::create_t pedals;
  pedals.index = 1;
  pedals.axes = 2;
  pedals.remap = 1;
  pedals.name = "Guest Pedals";
  host.devices->submit(testing::create_frame(pedals));
  ASSERT_EQ(host.next_header(), "4 1 0 1 1 1");
  node_t pedal_node(host.backend->made("Quellaris Joystick Guest Pedals").devnode);
  ASSERT_TRUE(pedal_node.dev);
  EXPECT_THAT(reported(pedal_node.dev.get(), EV_KEY, KEY_MAX), ElementsAre(BTN_TRIGGER, BTN_THUMB));
  EXPECT_THAT(reported(pedal_node.dev.get(), EV_ABS, ABS_MAX), ElementsAre(ABS_GAS, ABS_BRAKE));
  EXPECT_TRUE(reported(pedal_node.dev.get(), EV_FF, FF_MAX).empty());
}

TEST(GuestGeneric, StateFramesReadBackAsEvdevEvents) {
  VT_REQUIRE_UINPUT();
  guest_devices_t host;
  testing::create_t stick;
  stick.axes = 2;
  stick.buttons = 41;
  stick.hats = 1;
  stick.name = "Guest Stick";
  host.devices->submit(testing::create_frame(stick));
  ASSERT_EQ(host.next_header(), "4 0 0 1 1 1");
  uinput::testing::node_reader_t reader(host.backend->made(stick_name).devnode);
  ASSERT_TRUE(reader.open_ok());
  const event_t syn {EV_SYN, SYN_REPORT, 0};
  const auto frame_read = [&] {
    std::vector<event_t> got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::find(got.begin(), got.end(), syn) == got.end() && std::chrono::steady_clock::now() < deadline) {
      reader.wait(100ms);
      const auto more = reader.take();
      got.insert(got.end(), more.begin(), more.end());
    }
    return got;
  };
  // Right and down on the hat, buttons 0 and 40.
  host.devices->submit(testing::state_frame(0, 1, 1, {1000, -1000}, {0, 40}, {0x6}));
  EXPECT_THAT(frame_read(), ElementsAre(event_t {EV_ABS, ABS_X, 1000}, event_t {EV_ABS, ABS_Y, -1000},
                                        event_t {EV_KEY, BTN_TRIGGER, 1}, event_t {EV_KEY, 0x158, 1},
                                        event_t {EV_ABS, ABS_HAT0X, 1}, event_t {EV_ABS, ABS_HAT0Y, 1}, syn));
  // Up and left, nothing held; the axes stay.
  host.devices->submit(testing::state_frame(0, 1, 2, {1000, -1000}, {}, {0x9}));
  EXPECT_THAT(frame_read(), ElementsAre(event_t {EV_KEY, BTN_TRIGGER, 0}, event_t {EV_KEY, 0x158, 0},
                                        event_t {EV_ABS, ABS_HAT0X, -1}, event_t {EV_ABS, ABS_HAT0Y, -1}, syn));
  // Up and down at once is no hat position: nothing reaches the node.
  host.devices->submit(testing::state_frame(0, 1, 3, {5, 5}, {}, {0x5}));
  host.expect_quiet();
  EXPECT_TRUE(reader.take().empty());
}

// A device offering constant and periodic sine effects, gain and autocentre.
testing::create_t ff_stick() {
  testing::create_t c;
  c.token = 0x55;
  c.axes = 1;
  c.effects = 0x0A;
  c.waveforms = 0x02;
  c.max_effects = 4;
  c.ff_axes = 1;
  c.ff_extras = 3;
  c.name = "Guest Stick";
  return c;
}

ff_effect constant(std::int16_t level) {
  ff_effect e {};
  e.type = FF_CONSTANT;
  e.id = -1;
  e.direction = 0x4000;
  e.replay.length = 1000;
  e.u.constant.level = level;
  return e;
}

TEST(GuestGeneric, AGamesForceFeedbackTravelsToTheClientAndItsAnswersEndTheCalls) {
  VT_REQUIRE_UINPUT();
  guest_devices_t host;
  host.devices->submit(testing::create_frame(ff_stick()));
  ASSERT_EQ(host.next_header(), "4 0 0 85 1 1");
  node_t game(host.backend->made(stick_name).devnode);
  ASSERT_GE(game.fd, 0);
  const auto answer = [&](std::uint32_t request, std::uint8_t status = 0) {
    host.devices->submit(testing::result_frame(0, 0x55, request, status));
  };

  // An upload: the game's call waits for the client.
  auto effect = constant(-1000);
  auto upload = std::async(std::launch::async, [&] { return call(ioctl(game.fd, EVIOCSFF, &effect)); });
  auto frame = host.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(header_of(*frame), "5 0 0 85 1 0");
  EXPECT_EQ(at<std::int16_t>(*frame, 12), 0) << "the slot the kernel gave it";
  EXPECT_EQ(at<std::uint8_t>(*frame, 14), 1) << "constant";
  EXPECT_EQ(at<std::uint8_t>(*frame, 15), 1);
  EXPECT_EQ(at<std::uint16_t>(*frame, 16), 0x4000);
  EXPECT_EQ(at<std::uint16_t>(*frame, 18), 1000);
  EXPECT_EQ(at<std::int16_t>(*frame, 34), -1000);
  EXPECT_EQ(upload.wait_for(0s), std::future_status::timeout);
  answer(1);
  EXPECT_EQ(upload.get(), 0) << "the kernel sees the upload succeed";
  EXPECT_EQ(effect.id, 0);

  // Play it twice, gain, autocentre: events the game does not wait for.
  game.write_event(EV_FF, 0, 2);
  game.write_event(EV_FF, FF_GAIN, 0x8000);
  game.write_event(EV_FF, FF_AUTOCENTER, 0x4000);
  frame = host.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(header_of(*frame), "7 0 0 85 2 0");
  EXPECT_EQ(at<std::int32_t>(*frame, 16), 2);
  frame = host.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(header_of(*frame), "8 0 0 85 3 0");
  EXPECT_EQ(at<std::uint16_t>(*frame, 12), 0x8000);
  frame = host.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(header_of(*frame), "9 0 0 85 4 0");
  EXPECT_EQ(at<std::uint16_t>(*frame, 12), 0x4000);
  for (const std::uint32_t r : {2u, 3u, 4u}) {
    answer(r);
  }

  // A square wave the device does not offer: refused, nothing sent.
  ff_effect square {};
  square.type = FF_PERIODIC;
  square.id = -1;
  square.u.periodic.waveform = FF_SQUARE;
  square.u.periodic.period = 100;
  EXPECT_EQ(call(ioctl(game.fd, EVIOCSFF, &square)), EINVAL);
  host.expect_quiet();

  // The client fails an upload: so does the game's call.
  auto second = constant(500);
  upload = std::async(std::launch::async, [&] { return call(ioctl(game.fd, EVIOCSFF, &second)); });
  frame = host.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(header_of(*frame), "5 0 0 85 5 1") << "in the kernel's next slot, 1";
  answer(5, 2);
  EXPECT_EQ(upload.get(), EIO);

  // An erasure: the kernel stops the effect, then asks for it to go.
  auto erase = std::async(std::launch::async, [&] { return call(ioctl(game.fd, EVIOCRMFF, 0)); });
  EXPECT_EQ(host.next_header(), "7 0 0 85 6 0");
  frame = host.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(header_of(*frame), "6 0 0 85 7 0");
  EXPECT_EQ(at<std::int16_t>(*frame, 12), 0);
  answer(6);
  answer(7);
  EXPECT_EQ(erase.get(), 0);
  host.expect_quiet();
}

TEST(GuestGeneric, AnAnswerThatNeverComesEndsTheGamesCallAt750Ms) {
  VT_REQUIRE_UINPUT();
  guest_devices_t host;
  host.devices->submit(testing::create_frame(ff_stick()));
  ASSERT_EQ(host.next_header(), "4 0 0 85 1 1");
  const auto devnode = host.backend->made(stick_name).devnode;
  uinput::testing::node_reader_t reader(devnode);
  auto game = std::make_unique<node_t>(devnode);
  ASSERT_GE(game->fd, 0);
  auto effect = constant(1000);
  auto upload = std::async(std::launch::async, [&] { return call(ioctl(game->fd, EVIOCSFF, &effect)); });
  EXPECT_EQ(host.next_header(), "5 0 0 85 1 0");
  host.clock.advance(answer_deadline - 1ns);
  host.expect_quiet();
  EXPECT_EQ(upload.wait_for(0s), std::future_status::timeout);
  host.clock.advance(1ns);
  EXPECT_EQ(host.next_header(), "12 0 4 85 1 1") << "removed for its timeout, naming its create";
  EXPECT_EQ(upload.get(), ETIMEDOUT);
  // The device has left the system.
  bool gone = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s; !gone && std::chrono::steady_clock::now() < deadline;) {
    reader.wait(100ms);
    reader.take(&gone);
  }
  EXPECT_TRUE(gone);
}

} // namespace
} // namespace platf::generic
