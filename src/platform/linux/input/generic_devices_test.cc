// The generic devices' own workings over the recording uinput layer: the code
// tables, the worker's life (started by the first sound frame, ended by stop
// or destruction without notices, programs' requests ended with it), and
// whether the platform offers them at all. Their protocol with a client is
// tested over the control stream (src/streaming/generic_control_test.cc).
#include "src/platform/linux/input/generic_devices.h"
#include "src/platform/linux/input/platform_input.h"
#include "src/platform/linux/input/testing/generic_frames.h"
#include "src/platform/linux/input/testing/recording_uhid.h"
#include "src/platform/linux/input/testing/recording_uinput.h"
#include "src/testing/log_capture.h"

#include "support/sim_clock.h"
#include "support/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platf::generic {
namespace {

using namespace std::chrono_literals;
using testing::header_of;
using uinput::testing::recording_backend_t;

TEST(GenericCodes, ButtonsRunThroughTheJoystickRangesInOrder) {
  // The rows pin the ends of each range: buttons 0 to 31 run from 0x120 to 0x13F, 32 to 47 from
  // 0x150 to 0x15F, 48 to 51 over the d-pad codes, 52 to 111 from 0x2C0 to 0x2FB, and 112 to 127
  // from 0x100 to 0x10F.
  const std::vector<std::pair<std::size_t, std::uint16_t>> table {
    {0, BTN_TRIGGER}, {1, BTN_THUMB},         {31, 0x13F},           {32, 0x150},
    {47, 0x15F},      {48, BTN_DPAD_UP},      {51, BTN_DPAD_RIGHT},  {52, BTN_TRIGGER_HAPPY1},
    {111, 0x2FB},     {112, BTN_0},           {127, 0x10F}};
  for (const auto &[button, code] : table) {
    EXPECT_EQ(button_code(button), code) << button;
  }
  std::set<std::uint16_t> codes;
  // The table samples only some buttons. This sweep takes in the rest: a code handed out twice
  // collapses in the set and leaves its size below max_buttons.
  for (std::size_t i = 0; i < max_buttons; ++i) {
    EXPECT_LE(button_code(i), KEY_MAX);
    codes.insert(button_code(i));
  }
  EXPECT_EQ(codes.size(), max_buttons) << "no two buttons share a code";
}

TEST(GenericCodes, TheRemapNeedsMoreThanSixAxesOrAPedalSet) {
  description_t six;
  six.type = 2;
  six.axes = 6;
  six.buttons = 4;
  six.remap = true;
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(axis_code(six, i), i) << "six axes keep theirs";
  }
  // The copy keeps type 2 and the remap flag, so only the counts decide: one axis with no buttons
  // and no hats becomes the brake, and adding a single hat brings ABS_X back.
  auto pedals = six;
  pedals.axes = 1;
  pedals.buttons = 0;
  EXPECT_EQ(axis_code(pedals, 0), ABS_BRAKE);
  pedals.hats = 1;
  EXPECT_EQ(axis_code(pedals, 0), ABS_X) << "a hat: no pedal set";
}

// A session's devices with the frames they send.
struct session_t {
  session_t()
      : devices(make_devices(
          backend,
          [this](const zvq_gd_frame &frame) {
            {
              // The lock ends before the notify, so a woken waiter does not run straight into a
              // mutex this thread still holds.
              std::lock_guard lock(mutex);
              sent.push_back(header_of(frame));
            }
            arrived.notify_all();
          },
          [this] { return clock.now(); })) {}

  // Returns at once if enough frames have already come, and false after 30 seconds of real time,
  // which the simulated clock does not shorten.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 30s, [&] { return sent.size() >= count; });
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(mutex);
    return sent;
  }

  vt::test::sim_clock_t clock;
  std::shared_ptr<recording_backend_t> backend = std::make_shared<recording_backend_t>();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> sent;
  // Declared last, so it is built after the clock, mutex and list its callbacks use, and destroyed
  // before them. Moving it up would let a callback reach members that are already gone.
  std::unique_ptr<generic::devices> devices;
};

int workers() {
  return vt::test::threads_named("vt-generic");
}

TEST(GenericDevices, TheWorkerRunsFromTheFirstSoundFrameUntilStop) {
  session_t session;
  // Both frames must be dropped before a worker is started for them, so the count is read without
  // waiting for anything.
  session.devices->submit(testing::client_frame(10, 8, 1, 1));  // slot 8
  session.devices->submit(testing::client_frame(13, 0, 1, 1));  // kind 13
  EXPECT_EQ(workers(), 0) << "no worker for frames that are dropped";

  testing::create_t stick;
  stick.axes = 1;
  stick.name = "Stick";
  session.devices->submit(testing::create_frame(stick));
  ASSERT_TRUE(session.wait_for(1));
  EXPECT_EQ(workers(), 1);
  auto device = session.backend->device("Quellaris Joystick Stick");
  ASSERT_TRUE(device && device->alive());

  // The count is checked right after the call, so stop must return only once the thread has ended,
  // not merely ask it to end.
  session.devices->stop();
  EXPECT_EQ(workers(), 0);
  EXPECT_FALSE(device->alive()) << "the worker's end takes the devices";
  // A frame and a second stop on devices that are already stopped must both pass without effect.
  session.devices->submit(testing::keepalive_frame(0, 1, 1));
  session.devices->stop();
  EXPECT_EQ(workers(), 0) << "nothing starts again";
  // Comparing the whole list, not just its size, shows that the answer to the create frame is the
  // only thing ever sent.
  EXPECT_EQ(session.frames(), std::vector<std::string> {"4 0 0 1 1 1"}) << "no notice, no answer after stop";
}

TEST(GenericDevices, DestroyingThemEndsWhatProgramsWaitFor) {
  session_t session;
  testing::create_t stick;
  stick.axes = 1;
  stick.effects = 0x2;
  stick.max_effects = 1;
  stick.ff_axes = 1;
  stick.name = "Stick";
  session.devices->submit(testing::create_frame(stick));
  ASSERT_TRUE(session.wait_for(1));
  auto device = session.backend->device("Quellaris Joystick Stick");
  ff_effect effect {};
  effect.type = FF_CONSTANT;
  // The upload is left unanswered on purpose. Waiting for the second frame proves the request has
  // gone out to the client, so the destruction below meets a request that is truly pending.
  const auto upload = device->request_upload(effect);
  ASSERT_TRUE(session.wait_for(2));
  EXPECT_EQ(session.frames()[1], "5 0 0 1 1 0");
  session.devices.reset();
  EXPECT_FALSE(device->alive());
  // The waiting program gets an error instead of hanging on a device that no longer exists.
  EXPECT_EQ(device->answer(upload), -ENODEV);
  EXPECT_EQ(session.frames().size(), 2u) << "no notice";
}

// Keeps the messages in log order, so a test can compare the full list and also fail on a warning
// it did not expect.
std::vector<std::string> warnings(const vt::test::log_capture_t &log) {
  std::vector<std::string> out;
  for (const auto &e : log.entries()) {
    if (e.severity == 3) out.push_back(e.message);
  }
  return out;
}

TEST(GenericDevices, ThePlatformOffersThemOnlyWhereOneCanBeMade) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "made");
    vt::test::log_capture_t log;
    auto backend = std::make_shared<recording_backend_t>();
    if (refused) {
      // The refusal goes by device name, so it hits the probe and not the keyboard or mouse.
      backend->refuse("Quellaris Joystick probe", "no room");
    }
    uinput::options_t options;
    options.backend = backend;
    options.uhid_backend = std::make_shared<uhid::testing::recording_backend_t>();
    // Zero is the period for which keyboard_t starts no repeat thread.
    options.key_repeat_period = 0ms;
    auto input = uinput::make_input(std::move(options));
    EXPECT_EQ(input->can_make_generic_devices(), !refused);
    // Asked twice on purpose: the second answer must come from the first probe, which the count of
    // destroyed probes below confirms.
    EXPECT_EQ(input->can_make_generic_devices(), !refused);
    EXPECT_EQ(input->make_generic_devices([](const zvq_gd_frame &) {}) != nullptr, !refused);
    const auto destroyed = backend->destroyed();
    // A refused probe was never made, so nothing is destroyed and the count is 0 there.
    EXPECT_EQ(std::count(destroyed.begin(), destroyed.end(), "Quellaris Joystick probe"), refused ? 0 : 1)
      << "one probe, made and dropped";
    // Three calls depend on the probe, yet a refusal is logged once.
    EXPECT_EQ(warnings(log), refused ? std::vector<std::string> {"Unable to create generic input devices: no room"}
                                     : std::vector<std::string> {});
  }
}

} // namespace
} // namespace platf::generic
