// Generic devices over the control stream: the reference client (tests/refclient,
// its own code) creates, drives, keeps alive and removes joysticks and wheels
// over a real ENet connection on loopback, encrypted as a current client does;
// they are made on the recording uinput layer. What programs ask of their
// force feedback (played here through the recording layer, as the kernel
// would pass it on) reaches the client as frames it reads field by field, and
// its answers end the requests. The devices' time is the test's simulated
// clock, so silence and deadlines are exact.
#include "src/config/config.h"
#include "src/platform/linux/input/generic_devices.h"
#include "src/streaming/testing/control_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using platf::uinput::event_t;
using platf::uinput::testing::recorded_device_t;

// Drives the devices with lines of text in both directions: send writes named packets to the
// client's standard input, and frames reads back what the client printed for the frames it
// received. In an answer, ref is the kind of frame answered (1 create, 2 state, 10 keep-alive) and
// word a number from that frame, such as its sequence. Frames are compared strictly in order, so a
// test must read the ones it provokes before it asks for the next.
class GenericControl : public vt::test::control_client_test {
protected:
  void adjust(platf::uinput::options_t &options) override {
    // Time moves only through clock_.advance, so a test can stop one nanosecond short of a limit.
    options.clock = [this] { return clock_.now(); };
  }

  static bool is_frame(const std::string &line) { return line.starts_with("feedback gd "); }

  // The next `count` generic-device frames the client read, as it prints them.
  std::vector<std::string> frames(std::size_t count) {
    auto got = client_receives(count, is_frame);
    for (auto &line : got) {
      line.erase(0, std::string("feedback ").size());
    }
    return got;
  }
  std::string frame() {
    const auto got = frames(1);
    return got.empty() ? std::string {} : got.front();
  }

  // The client sends input packets (refclient.input lines without a name).
  void send(const std::vector<std::string> &packets) {
    std::string text;
    std::string last;
    for (const auto &packet : packets) {
      // Names run on over the whole test (g1, g2, ...), so the wait for the last one cannot be met
      // by an earlier packet.
      last = "g" + std::to_string(++sent_);
      text += last + " " + packet + "\n";
    }
    client_->write_stdin(text);
    // Says that the client has sent the packets, not that the host has handled them; tests wait
    // for an answer or an event for that. A failed ASSERT leaves only send, not the test.
    ASSERT_TRUE(pump_until([&] { return has_line("sent " + last); })) << client_->out() << client_->err();
  }
  void send(const std::string &packet) { send(std::vector<std::string> {packet}); }

  // The client sends a packet and reads the next frame the host sends.
  std::string answer(const std::string &packet) {
    send(packet);
    // Returns the oldest unread frame, so it is the answer only when nothing sent earlier is still
    // waiting.
    return frame();
  }

  // Nothing came back for what was sent before: a keep-alive for slot 7,
  // which the tests leave empty, is answered before anything later.
  void expect_quiet(const std::string &after) {
    // A new number for each probe ties the acknowledgement to it. A frame the host sent for the
    // earlier packets would be read here first and fail the comparison.
    const auto sequence = std::to_string(++probes_);
    EXPECT_EQ(answer("gd_keepalive index=7 token=0xfeed sequence=" + sequence),
              "gd keepalive_ack index=7 status=4 token=0xfeed word=" + sequence + " ref=10")
      << "something answered " << after;
  }

  // Creates a device in `index` under `token` and waits for the answer; the recorded device.
  std::shared_ptr<recorded_device_t> create(int index, std::uint32_t token, const std::string &args,
                                            const std::string &name) {
    EXPECT_EQ(answer("gd_create index=" + std::to_string(index) + " token=" + std::to_string(token) + " " + args),
              "gd result index=" + std::to_string(index) + " status=0 token=" + hex_of(token) + " word=1 ref=1");
    // Found by name: where a name is used again, the tests count on getting the newest device. The
    // expectations here do not stop a test, which is why some callers assert on the result before
    // using it.
    auto device = uinput_->device(name);
    EXPECT_TRUE(device && device->alive()) << name;
    return device;
  }

  static std::string hex_of(std::uint32_t value) {
    // Matches how the client prints tokens: lower case, without leading zeros, so 10 is 0xa.
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
  }

  std::size_t count_named(const std::string &name) const {
    const auto all = uinput_->devices();
    return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const auto &d) { return d->desc().name == name; }));
  }

  // Waits for a request's answer from the devices.
  std::optional<std::int32_t> answer_of(const std::shared_ptr<recorded_device_t> &device, std::uint32_t request) {
    pump_until([&] { return device->answer(request).has_value(); });
    // Still empty when the wait ran out, so comparing it with an error number fails.
    return device->answer(request);
  }

  bool gone(const std::shared_ptr<recorded_device_t> &device) {
    return pump_until([&] { return !device->alive(); });
  }

  int sent_ = 0;
  int probes_ = 0;
};

const std::string stick = "Quellaris Joystick Stick";
// A device offering every effect and waveform, two force-feedback axes, gain and autocentre.
const std::string ff_args = "axes=2 buttons=2 type=2 effects=0xfe waveforms=0x1e max_effects=4 ff_axes=2 ff_extras=3";

// Everything but type and id is zero: no delay, no trigger button, a level of 0.
ff_effect effect_of(std::uint16_t type, std::int16_t id = 0) {
  ff_effect e {};
  e.type = type;
  e.id = id;
  return e;
}

// ---- creation ---------------------------------------------------------------------------

TEST_F(GenericControl, CreateFramesAreCheckedRuleByRule) {
  struct case_t {
    std::string args;
    int status;
  };
  const std::string ok = "axes=2 buttons=4 hats=1 type=2";
  // Bit n of effects stands for effect type n, 1 to 7, and bit n of waveforms for waveform n, 1 to
  // 4. So 0x2 is constant force and 0x8 periodic, while 0x1 and 0x102 set bits outside the range.
  const std::string ff = "type=2 axes=1 effects=0x2 max_effects=4 ff_axes=1";
  const std::string periodic = "type=2 axes=1 effects=0x8 max_effects=4 ff_axes=1";
  // 16 axes, 128 buttons and 4 hats pass together, while 17, 129 or 5 are refused one at a time,
  // so that those refusals each have a single cause.
  const std::vector<case_t> cases = {
    {ok, 0},
    {"axes=16 buttons=128 hats=4 type=1", 0},
    {"axes=17 type=2", 1},
    {"buttons=129 type=2", 1},
    {"hats=5 type=2", 1},
    {"type=2", 1},  // no axis, button or hat
    {"axes=1 type=3", 1},
    {"axes=1 type=0", 1},
    {ok + " layout=2", 1},
    {ok + " status=1", 1},
    {ok + " remap=2", 1},
    {"type=2 axes=1 effects=0x1 max_effects=4 ff_axes=1", 1},
    {"type=2 axes=1 effects=0x102 max_effects=4 ff_axes=1", 1},
    {ff, 0},
    {ff + " waveforms=0x2", 1},  // waveforms without periodic effects
    {periodic, 1},                // periodic effects without a waveform
    {periodic + " waveforms=0x3", 1},
    {periodic + " waveforms=0x22", 1},
    {periodic + " waveforms=0x1e", 0},
    {"type=2 axes=1 effects=0x2 max_effects=17 ff_axes=1", 1},
    {"type=2 axes=1 effects=0x2 max_effects=16 ff_axes=3", 1},
    {ff + " ff_extras=4", 1},
    {ff + " ff_extras=3", 0},
    {"type=2 axes=1 effects=0x2 ff_axes=1", 1},         // effects need room for them
    {"type=2 axes=1 effects=0x2 max_effects=4", 1},     // and an axis
    {"type=2 axes=1 max_effects=4", 1},                 // no effects: no room either
    {"type=2 axes=1 ff_axes=1", 1},
    {"type=2 axes=1 ff_extras=1", 1},
  };
  std::uint32_t token = 100;
  std::size_t made = uinput_->devices().size();
  std::string current;
  for (const auto &c : cases) {
    // Each case needs a newer token than the last, or the create would count as a repeat or a
    // stale one.
    ++token;
    // A refusal still echoes the client's own layout number, so layout=2 comes back as word=2.
    const bool layout_2 = c.args.find("layout=2") != std::string::npos;
    EXPECT_EQ(answer("gd_create index=0 token=" + std::to_string(token) + " name=Stick " + c.args),
              "gd result index=0 status=" + std::to_string(c.status) + " token=" + hex_of(token) +
                " word=" + (layout_2 ? "2" : "1") + " ref=1")
      << c.args;
    if (c.status == 0) {
      // An accepted create replaces the device in slot 0, yet the total grows by one because the
      // list keeps removed devices.
      ++made;
      current = c.args.find("type=1") != std::string::npos ? "Quellaris Wheel Stick" : stick;
    }
    EXPECT_EQ(uinput_->devices().size(), made) << c.args << ": a refused create makes nothing";
    // After a refusal, current still names the device of the last accepted case, which must be
    // alive.
    auto device = uinput_->device(current);
    EXPECT_TRUE(device && device->alive()) << c.args << ": the slot keeps its device";
  }
}

TEST_F(GenericControl, DevicesShowWhatTheClientDescribed) {
  // A wheel without buttons or hats still gets two buttons, as joysticks need.
  auto wheel = create(0, 1, "axes=2 type=1 product=0x1234 version=0x0102 name=Racer initial=-5,300",
                      "Quellaris Wheel Racer");
  ASSERT_TRUE(wheel);
  platf::uinput::device_desc_t want;
  want.name = "Quellaris Wheel Racer";
  want.bustype = BUS_VIRTUAL;
  want.vendor = 0xBEEF;
  want.product = 0x1234;
  want.version = 0x0102;
  want.keys = {BTN_TRIGGER, BTN_THUMB};
  // Each axis spans the full signed 16-bit range and starts at the client's value for it: -5 for
  // the first, 300 for the second.
  want.absolute = {{ABS_X, -32768, 32767, 0, 0, 0, -5}, {ABS_Y, -32768, 32767, 0, 0, 0, 300}};
  want.ff_effects_max = 0;
  // Compares the whole description, so a field not set above must keep its default; here that
  // means no force feedback.
  EXPECT_EQ(wheel->desc(), want);

  // Every effect, gain and autocentre, two hats.
  auto ff = create(1, 2, "axes=1 hats=2 type=2 name=Full effects=0xfe waveforms=0x1e max_effects=16 ff_axes=2 ff_extras=3",
                   "Quellaris Joystick Full");
  ASSERT_TRUE(ff);
  // Gain and autocentre come first, then the effects and then the waveforms. 0x1e covers sine,
  // triangle and the two saws; a square wave is not on offer.
  EXPECT_THAT(ff->desc().force_feedback,
              ElementsAre(FF_GAIN, FF_AUTOCENTER, FF_CONSTANT, FF_RAMP, FF_PERIODIC, FF_SPRING, FF_DAMPER, FF_INERTIA,
                          FF_FRICTION, FF_SINE, FF_TRIANGLE, FF_SAW_UP, FF_SAW_DOWN));
  EXPECT_EQ(ff->desc().ff_effects_max, 16);
  EXPECT_EQ(ff->desc().keys, std::vector<std::uint16_t> {BTN_TRIGGER}) << "hats count: one button is enough";
  std::vector<std::uint16_t> axes;
  for (const auto &a : ff->desc().absolute) {
    axes.push_back(a.code);
    if (a.code >= ABS_HAT0X) {
      EXPECT_EQ(a.minimum, -1);
      EXPECT_EQ(a.maximum, 1);
    }
  }
  EXPECT_THAT(axes, ElementsAre(ABS_X, ABS_HAT0X, ABS_HAT0Y, ABS_HAT1X, ABS_HAT1Y));

  // A name of 43 bytes with an escape in it: 39 bytes are used, the escape
  // cannot reach anything that prints device names.
  const std::string name_hex = std::string(76, '4') + "1b" + "42424242";  // 38 x 'D', ESC, "BBBB"
  EXPECT_EQ(answer("gd_create index=2 token=3 axes=1 type=2 name_hex=" + name_hex),
            "gd result index=2 status=0 token=0x3 word=1 ref=1");
  EXPECT_TRUE(uinput_->device("Quellaris Joystick " + std::string(38, 'D') + "?"));

  // A device the system refuses: status 3, the slot stays empty.
  uinput_->refuse("Quellaris Joystick Refused", "no room");
  EXPECT_EQ(answer("gd_create index=3 token=4 axes=1 type=2 name=Refused"),
            "gd result index=3 status=3 token=0x4 word=1 ref=1");
  EXPECT_EQ(answer("gd_keepalive index=3 token=4 sequence=1"), "gd keepalive_ack index=3 status=4 token=0x4 word=1 ref=10");
  // The token is used up by the refusal: the same create is not tried again but answered as gone.
  EXPECT_EQ(answer("gd_create index=3 token=4 axes=1 type=2 name=Refused"),
            "gd result index=3 status=4 token=0x4 word=1 ref=1")
    << "a repeat of a device that is not there";
}

TEST_F(GenericControl, TokensNameOneIncarnationOfASlot) {
  const std::string args = "index=1 token=10 axes=2 type=2 name=Stick";
  auto first = create(1, 10, "axes=2 type=2 name=Stick", stick);
  EXPECT_EQ(answer("gd_create " + args), "gd result index=1 status=0 token=0xa word=1 ref=1") << "an identical repeat";
  EXPECT_EQ(count_named(stick), 1u);
  EXPECT_EQ(answer("gd_create " + args + " buttons=3"), "gd result index=1 status=1 token=0xa word=1 ref=1")
    << "another create under the same token";
  EXPECT_TRUE(first->alive());
  EXPECT_EQ(count_named(stick), 1u);

  send("gd_create index=1 token=9 axes=2 type=2 name=Stick");
  expect_quiet("a stale create");
  EXPECT_TRUE(first->alive());

  // Frames for another incarnation are not this device's.
  send("gd_state index=1 token=9 sequence=1 values=5,5");
  // Even a newer token than the device's does not match: only the exact token removes it.
  send("gd_remove index=1 token=11");
  expect_quiet("frames under another token");
  EXPECT_TRUE(first->alive());
  EXPECT_TRUE(first->events().empty());

  // A removal the client asks for brings no notice; otherwise that frame, not the answer to the
  // create, would be read next.
  send("gd_remove index=1 token=10");
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(answer("gd_create " + args), "gd result index=1 status=4 token=0xa word=1 ref=1") << "removed: gone";

  // Each newer create replaces the device; serial-number order runs across
  // the wrap, where 5 is newer than 0xfffffff0 and 0xfffffff8 older than 5.
  auto previous = create(1, 11, "axes=2 type=2 name=Stick", stick);
  EXPECT_NE(previous, first);
  // Each step is less than 2^31 ahead of the one before, counted modulo 2^32: 0x80000005 - 11 =
  // 0x7ffffffa, and 5 - 0xfffffff0 = 21. For 0xfffffff8 the distance from 5 is -13, hence stale.
  for (const std::uint32_t token : {0x80000005u, 0xfffffff0u, 5u}) {
    auto next = create(1, token, "axes=2 type=2 name=Stick", stick);
    EXPECT_TRUE(gone(previous)) << hex_of(token);
    previous = next;
  }
  send("gd_create index=1 token=0xfffffff8 axes=2 type=2 name=Stick");
  expect_quiet("a create older across the wrap");
  EXPECT_TRUE(previous->alive());
}

// ---- state ------------------------------------------------------------------------------

TEST_F(GenericControl, StateFramesBecomeAxesButtonsAndHats) {
  auto device = create(0, 1, "axes=3 buttons=41 hats=2 type=2 name=Stick", stick);
  ASSERT_TRUE(device);
  send("gd_state token=1 sequence=1 values=100,-200,300 pressed=0,40 hat_bytes=6,9");
  ASSERT_TRUE(pump_until([&] { return !device->events().empty(); }));
  // One frame writes the device's full state, unpressed buttons included, under a single
  // SYN_REPORT: 3 axes, 41 buttons, 4 hat axes and the report make 49 events.
  std::vector<event_t> want {{EV_ABS, ABS_X, 100}, {EV_ABS, ABS_Y, -200}, {EV_ABS, ABS_Z, 300}};
  for (std::uint16_t i = 0; i < 41; ++i) {
    want.push_back({EV_KEY, platf::generic::button_code(i), i == 0 || i == 40 ? 1 : 0});
  }
  // Right and down; up and left.
  want.insert(want.end(), {{EV_ABS, ABS_HAT0X, 1}, {EV_ABS, ABS_HAT0Y, 1}, {EV_ABS, ABS_HAT1X, -1},
                           {EV_ABS, ABS_HAT1Y, -1}, {EV_SYN, SYN_REPORT, 0}});
  EXPECT_EQ(device->events(), want);
  // The index is not simply added to BTN_TRIGGER (0x120), which would give 0x148 for button 40.
  EXPECT_EQ(platf::generic::button_code(40), 0x158);

  // Stale sequences and impossible hats are dropped; a dropped frame's
  // sequence number is not taken.
  const auto written = device->events().size();
  // The first two repeat or precede sequence 1. In a hat byte 1 and 4 oppose each other, as do 2
  // and 8, so 5 and 10 cannot be, and 16 lies beyond the four directions. The last packet is
  // accepted under sequence 2, which shows that the refused ones did not use it up.
  send({"gd_state token=1 sequence=1", "gd_state token=1 sequence=0", "gd_state token=1 sequence=2 hat_bytes=5",
        "gd_state token=1 sequence=2 hat_bytes=0,10", "gd_state token=1 sequence=2 hat_bytes=16",
        "gd_state token=1 sequence=2 hat_bytes=0,0,15"});  // the third hat byte is no hat of this device
  expect_quiet("state frames");
  ASSERT_TRUE(pump_until([&] { return device->events().size() > written; }));
  EXPECT_EQ(device->events().size(), written + want.size()) << "only the last was written";
  send("gd_state token=1 sequence=0x7fffffff");
  // A signed comparison would take 0x80000000 for a value before 0x7fffffff; serial order puts it
  // one later.
  send("gd_state token=1 sequence=0x80000000 values=7");
  ASSERT_TRUE(pump_until([&] { return device->events().size() == written + 3 * want.size(); }))
    << "0x80000000 comes after 0x7fffffff";
  // The first event of the fourth frame written: index 49 + 2 * 49 = 147.
  EXPECT_EQ(device->events()[written + 2 * want.size()], (event_t {EV_ABS, ABS_X, 7}));
}

TEST_F(GenericControl, TheRemapFlagPutsPedalsAndSimulatorAxesWhereGamesLookForThem) {
  // A slot of its own for each device lets all of them use token 1. Six slots are taken, which
  // leaves slot 7 free.
  int slot = 0;
  const auto codes = [&](const std::string &args, const std::string &name) {
    std::vector<std::uint16_t> out;
    if (auto device = create(slot++, 1, args, name)) {
      for (const auto &axis : device->desc().absolute) out.push_back(axis.code);
    }
    return out;
  };
  // Without buttons, three remapped axes become pedals: brake and gas replace ABS_X and ABS_Y, the
  // third stays ABS_Z.
  EXPECT_THAT(codes("axes=3 type=2 remap=1 name=Pedals", "Quellaris Joystick Pedals"),
              ElementsAre(ABS_BRAKE, ABS_GAS, ABS_Z));
  EXPECT_THAT(codes("axes=3 type=2 name=Plain", "Quellaris Joystick Plain"),
              ElementsAre(ABS_X, ABS_Y, ABS_Z));
  EXPECT_THAT(codes("axes=2 type=1 remap=1 name=Wheel", "Quellaris Wheel Wheel"),
              ElementsAre(ABS_X, ABS_Y))
    << "a wheel's two axes stay";
  EXPECT_THAT(codes("axes=2 buttons=1 type=2 remap=1 name=Buttons", "Quellaris Joystick Buttons"),
              ElementsAre(ABS_X, ABS_Y))
    << "with buttons it is no pedal set";
  // Only the middle five of the sixteen differ from the order without the flag below: they run in
  // exactly the reverse order.
  EXPECT_THAT(codes("axes=16 type=2 remap=1 name=Sim", "Quellaris Joystick Sim"),
              ElementsAre(ABS_X, ABS_Y, ABS_Z, ABS_RX, ABS_RY, ABS_RZ, ABS_BRAKE, ABS_GAS, ABS_WHEEL, ABS_RUDDER,
                          ABS_THROTTLE, ABS_DISTANCE, ABS_TILT_X, ABS_TILT_Y, ABS_TOOL_WIDTH, ABS_VOLUME));
  EXPECT_THAT(codes("axes=16 type=2 name=Default", "Quellaris Joystick Default"),
              ElementsAre(ABS_X, ABS_Y, ABS_Z, ABS_RX, ABS_RY, ABS_RZ, ABS_THROTTLE, ABS_RUDDER, ABS_WHEEL, ABS_GAS,
                          ABS_BRAKE, ABS_DISTANCE, ABS_TILT_X, ABS_TILT_Y, ABS_TOOL_WIDTH, ABS_VOLUME));

  // A pedal set's state goes to its pedals.
  auto pedals = uinput_->device("Quellaris Joystick Pedals");
  send("gd_state index=0 token=1 sequence=1 values=10,20,30");
  ASSERT_TRUE(pump_until([&] { return !pedals->events().empty(); }));
  EXPECT_THAT(pedals->events(), ElementsAre(event_t {EV_ABS, ABS_BRAKE, 10}, event_t {EV_ABS, ABS_GAS, 20},
                                            event_t {EV_ABS, ABS_Z, 30}, event_t {EV_SYN, SYN_REPORT, 0}));
}

// ---- keep-alives, silence, removal ---------------------------------------------------------

TEST_F(GenericControl, KeepAlivesAreAnsweredInOrderOnly) {
  EXPECT_EQ(answer("gd_keepalive index=2 token=0x77 sequence=3"),
            "gd keepalive_ack index=2 status=4 token=0x77 word=3 ref=10")
    << "an empty slot";
  create(2, 0x77, "axes=1 type=2 name=Stick", stick);
  // The second 5 and the 4 are dropped in silence: a keep-alive counts only when its number is
  // newer than the last one accepted. The last two cover the sign change from 0x7fffffff to
  // 0x80000000, which the client prints in decimal.
  send({"gd_keepalive index=2 token=0x77 sequence=5", "gd_keepalive index=2 token=0x77 sequence=5",
        "gd_keepalive index=2 token=0x77 sequence=4", "gd_keepalive index=2 token=0x77 sequence=6",
        "gd_keepalive index=2 token=0x77 sequence=0x7fffffff", "gd_keepalive index=2 token=0x77 sequence=0x80000000"});
  EXPECT_THAT(frames(4), ElementsAre("gd keepalive_ack index=2 status=0 token=0x77 word=5 ref=10",
                                     "gd keepalive_ack index=2 status=0 token=0x77 word=6 ref=10",
                                     "gd keepalive_ack index=2 status=0 token=0x77 word=2147483647 ref=10",
                                     "gd keepalive_ack index=2 status=0 token=0x77 word=2147483648 ref=10"));
  // A token that does not match is answered as gone, with its number echoed, although 9 is older
  // than the last number the device accepted.
  EXPECT_EQ(answer("gd_keepalive index=2 token=0x78 sequence=9"),
            "gd keepalive_ack index=2 status=4 token=0x78 word=9 ref=10")
    << "another token";
  // 0x80000001 would be the next number in order, so the status field alone makes this frame bad.
  send("generic_frame kind=10 index=2 status=1 token=0x77 word=0x80000001");
  expect_quiet("a keep-alive with a status");
}

TEST_F(GenericControl, ASilentDeviceIsRemovedWithANoticeNamingItsCreate) {
  // Keep-alives without state, and state without keep-alives.
  std::uint32_t token = 0x30;
  for (const bool keepalives : {true, false}) {
    SCOPED_TRACE(keepalives ? "keep-alives only" : "state only");
    const auto t = hex_of(++token);
    auto device = create(0, token, "axes=1 type=2 name=Stick", stick);
    // One nanosecond before the limit a frame of one kind arrives. It must not restart the time,
    // or the last nanosecond below would not bring the removal: neither kind keeps a device alive
    // by itself.
    clock_.advance(platf::generic::silence_limit - 1ns);
    if (keepalives) {
      EXPECT_EQ(answer("gd_keepalive token=" + t + " sequence=1"),
                "gd keepalive_ack index=0 status=0 token=" + t + " word=1 ref=10");
    } else {
      send("gd_state token=" + t + " sequence=1");
      // The probe's answer also shows that the host has got past the state frame before the clock
      // moves.
      expect_quiet("a state frame");
    }
    EXPECT_TRUE(device->alive()) << "not yet silent";
    clock_.advance(1ns);
    // Word 1 and ref 1 point back at the create, since no single frame caused the removal; status
    // 4 is that of a device gone silent.
    EXPECT_EQ(frame(), "gd removed index=0 status=4 token=" + t + " word=1 ref=1");
    EXPECT_TRUE(gone(device));
  }
}

TEST_F(GenericControl, AFailedStateWriteRemovesTheDeviceNamingThatFrame) {
  auto device = create(4, 0x44, "axes=1 type=2 name=Stick", stick);
  device->fail_writes(true);
  send("gd_state index=4 token=0x44 sequence=9 values=1");
  // ref=2 and word=9 name the state frame whose write failed; status 3 is the one also given when
  // the system refuses a device.
  EXPECT_EQ(frame(), "gd removed index=4 status=3 token=0x44 word=9 ref=2");
  EXPECT_TRUE(gone(device));
}

TEST_F(GenericControl, AnOverflowingQueueRemovesEveryDevice) {
  auto first = create(0, 1, "axes=1 type=2 name=One", "Quellaris Joystick One");
  auto second = create(1, 2, "axes=1 type=2 name=Two", "Quellaris Joystick Two");
  // The worker waits while it looks after the second device: 129 frames
  // arrive meanwhile, the last of them alone stays queued.
  second->hold_reads(true);
  // Waits until the worker is really stuck in the read; otherwise it could empty the queue while
  // the packets arrive.
  ASSERT_TRUE(second->held_read());
  std::vector<std::string> packets;
  // The 129th frame finds 128 waiting and overflows the queue. Those 128 are discarded, and losing
  // them costs both devices, not just the one in slot 0 they were meant for.
  for (int i = 1; i <= 129; ++i) {
    packets.push_back("gd_keepalive index=0 token=1 sequence=" + std::to_string(i));
  }
  packets.push_back("key_down code=0x41");  // reaches the keyboard after all of them
  send(packets);
  // Packets are handled in order, so the key event proves that the frames before it are queued;
  // only then may the worker go on.
  ASSERT_TRUE(pump_until([&] { return !uinput_->device("Keyboard passthrough")->events().empty(); }));
  second->hold_reads(false);
  // The surviving frame is handled after the removals, so it is answered with status 4 for an
  // empty slot.
  EXPECT_THAT(frames(3), ElementsAre("gd removed index=0 status=3 token=0x1 word=1 ref=1",
                                     "gd removed index=1 status=3 token=0x2 word=1 ref=1",
                                     "gd keepalive_ack index=0 status=4 token=0x1 word=129 ref=10"));
  EXPECT_TRUE(gone(first));
  EXPECT_TRUE(gone(second));
}

TEST_F(GenericControl, BadFramesGetNoAnswer) {
  auto device = create(0, 1, "axes=1 type=2 name=Stick", stick);
  // Each would be a first keep-alive for the live device but for one field or its length. Kinds 0
  // and 13 and slot 8 lie just outside the valid ranges; the raw frames carry 12 bytes and then 99
  // or 101 zeros, where 100 belong.
  send({"generic_frame version=2 kind=10 token=1 word=1", "generic_frame kind=0 token=1 word=1",
        "generic_frame kind=13 token=1 word=1", "generic_frame kind=10 index=8 token=1 word=1",
        "generic_frame kind=10 status=5 token=1 word=1", "generic_frame kind=10 token=0 word=1",
        // a frame a byte short and a byte long
        "raw type=0x5a565101 hex=010a00000100000001000000" + std::string(2 * 99, '0'),
        "raw type=0x5a565101 hex=010a00000100000001000000" + std::string(2 * 101, '0')});
  // Kinds only the host sends.
  for (const int kind : {5, 6, 7, 8, 9, 11, 12}) {
    send("generic_frame kind=" + std::to_string(kind) + " token=1 word=1");
  }
  expect_quiet("bad frames");
  EXPECT_TRUE(device->alive());
  EXPECT_TRUE(device->events().empty());
  EXPECT_EQ(answer("gd_keepalive token=1 sequence=1"), "gd keepalive_ack index=0 status=0 token=0x1 word=1 ref=10")
    << "none of them took the first keep-alive's place";
}

// ---- force feedback -----------------------------------------------------------------------

TEST_F(GenericControl, ProgramsUploadsReachTheClientFieldByField) {
  auto device = create(0, 0x20, "name=Stick " + ff_args, stick);
  ASSERT_TRUE(device);
  struct case_t {
    ff_effect effect;
    std::string fields;
  };
  std::vector<case_t> cases;
  {
    auto e = effect_of(FF_CONSTANT, 0);
    e.direction = 0x4000;
    e.trigger.interval = 20;
    e.replay = {500, 10};
    e.u.constant = {-1000, {1, 2, 3, 4}};
    cases.push_back({e, "effect=0 type=1 axes=2 direction=16384 length=500 delay=10 interval=20 envelope=1,2,3,4 "
                        "level=-1000"});
  }
  {
    auto e = effect_of(FF_RAMP, 1);
    e.u.ramp = {-300, 300, {5, 6, 7, 8}};
    cases.push_back({e, "effect=1 type=2 axes=2 direction=0 length=0 delay=0 interval=0 envelope=5,6,7,8 start=-300 "
                        "end=300"});
  }
  {
    auto e = effect_of(FF_PERIODIC, 2);
    // The frame numbers waveforms from 1, without the square wave, so a falling saw is 4.
    e.u.periodic.waveform = FF_SAW_DOWN;
    e.u.periodic.period = 100;
    e.u.periodic.magnitude = -8000;
    e.u.periodic.offset = 50;
    e.u.periodic.phase = 90;
    e.u.periodic.envelope = {9, 10, 11, 12};
    cases.push_back({e, "effect=2 type=3 axes=2 direction=0 length=0 delay=0 interval=0 envelope=9,10,11,12 "
                        "waveform=4 period=100 magnitude=-8000 offset=50 phase=90"});
  }
  // The four conditions share one layout and here also effect id 3, so each upload after the first
  // reuses that id. Both axes are filled, as the device has two for force feedback.
  const std::vector<std::pair<std::uint16_t, int>> conditions {
    {FF_SPRING, 4}, {FF_DAMPER, 5}, {FF_INERTIA, 6}, {FF_FRICTION, 7}};
  for (const auto &[type, number] : conditions) {
    auto e = effect_of(type, 3);
    e.u.condition[0] = {1000, 2000, -300, 400, 50, -60};
    e.u.condition[1] = {7, 8, 9, 10, 11, 12};
    cases.push_back({e, "effect=3 type=" + std::to_string(number) +
                          " axes=2 direction=0 length=0 delay=0 interval=0 axis0=1000,2000,-300,400,50,-60 "
                          "axis1=7,8,9,10,11,12"});
  }
  std::uint32_t request = 0;
  for (const auto &c : cases) {
    // Two numbers are in play: kernel_request names the program's pending call, request the one
    // the host sends to the client, counted from 1.
    const auto kernel_request = device->request_upload(c.effect);
    EXPECT_EQ(frame(), "gd ff_upload index=0 status=0 token=0x20 word=" + std::to_string(++request) + " " + c.fields);
    // The program's call stays open until this result arrives; status 0 becomes 0 for the program.
    send("gd_result token=0x20 request=" + std::to_string(request));
    EXPECT_EQ(answer_of(device, kernel_request), 0) << c.fields;
  }

  // A client that fails an upload fails the program's call; the device stays.
  const auto failing = device->request_upload(effect_of(FF_CONSTANT, 1));
  EXPECT_THAT(frame(), ::testing::StartsWith("gd ff_upload index=0 status=0 token=0x20 word=8 effect=1 type=1"));
  send("gd_result token=0x20 request=8 status=2");
  EXPECT_EQ(answer_of(device, failing), -EIO);
  EXPECT_TRUE(device->alive());

  // Erasures, plays, gain and autocentre.
  const auto erase = device->request_erase(2);
  device->request({EV_FF, 1, 3});
  device->request({EV_FF, 1, 0});
  // Gain and autocentre are clamped to 0..65535: 70000 becomes 65535, and -5 below becomes 0.
  device->request({EV_FF, FF_GAIN, 70000});
  device->request({EV_FF, FF_AUTOCENTER, -5});
  // This and the next event are dropped but still take request ids 14 and 15, which is why the
  // last autocentre has 16.
  device->request({EV_FF, 16, 1});   // no effect id
  device->request({EV_FF, 2, -1});   // no count
  device->request({EV_KEY, BTN_TRIGGER, 1});  // not force feedback at all: no request id
  device->request({EV_FF, FF_AUTOCENTER, 0x1234});
  EXPECT_THAT(frames(6), ElementsAre("gd ff_erase index=0 status=0 token=0x20 word=9 effect=2",
                                     "gd ff_play index=0 status=0 token=0x20 word=10 effect=1 count=3",
                                     "gd ff_play index=0 status=0 token=0x20 word=11 effect=1 count=0",
                                     "gd ff_gain index=0 status=0 token=0x20 word=12 value=65535",
                                     "gd ff_autocenter index=0 status=0 token=0x20 word=13 value=0",
                                     "gd ff_autocenter index=0 status=0 token=0x20 word=16 value=4660"));
  for (const int r : {9, 10, 11, 12, 13, 16}) {
    send("gd_result token=0x20 request=" + std::to_string(r));
  }
  EXPECT_EQ(answer_of(device, erase), 0);
  expect_quiet("answered events");
  EXPECT_TRUE(device->alive());
}

TEST_F(GenericControl, UploadsTheDeviceCannotPlayAreRefusedAtOnce) {
  // Constant and periodic sine effects only, four of them.
  auto device = create(0, 0x21, "axes=1 type=2 name=Stick effects=0xa waveforms=0x2 max_effects=4 ff_axes=1", stick);
  ASSERT_TRUE(device);
  const auto periodic = [](std::uint16_t waveform, std::uint16_t period) {
    auto e = effect_of(FF_PERIODIC);
    e.u.periodic.waveform = waveform;
    e.u.periodic.period = period;
    return e;
  };
  auto triggered = effect_of(FF_CONSTANT);
  triggered.trigger.button = BTN_TRIGGER;
  // All eight are settled on the host: the program gets -EINVAL without the client being asked.
  // Effect ids run from 0 to max_effects - 1, so 4 is one too many.
  const std::vector<std::pair<std::string, ff_effect>> refused {
    {"a square wave", periodic(FF_SQUARE, 100)},
    {"a triangle the device lacks", periodic(FF_TRIANGLE, 100)},
    {"a period of 0", periodic(FF_SINE, 0)},
    {"a ramp the device lacks", effect_of(FF_RAMP)},
    {"rumble", effect_of(FF_RUMBLE)},
    {"effect id 4 of 4", effect_of(FF_CONSTANT, 4)},
    {"effect id -1", effect_of(FF_CONSTANT, -1)},
    {"a trigger button", triggered},
  };
  for (const auto &[what, effect] : refused) {
    EXPECT_EQ(answer_of(device, device->request_upload(effect)), -EINVAL) << what;
  }
  // Each took a request id; nothing was sent for them.
  device->request({EV_FF, 0, 1});
  // The eight refusals used up ids 1 to 8, so this play is 9; had one of those uploads been sent,
  // its frame would be read here instead.
  EXPECT_EQ(frame(), "gd ff_play index=0 status=0 token=0x21 word=9 effect=0 count=1");
  device->request_upload(periodic(FF_SINE, 100));
  EXPECT_THAT(frame(), ::testing::StartsWith("gd ff_upload index=0 status=0 token=0x21 word=10 effect=0 type=3"));
}

TEST_F(GenericControl, AFailedPlayCostsTheDeviceAndEndsWhatWaits) {
  auto device = create(0, 0x22, "name=Stick " + ff_args, stick);
  const auto upload = device->request_upload(effect_of(FF_CONSTANT));
  device->request({EV_FF, 0, 1});
  EXPECT_THAT(frames(2), ElementsAre(::testing::StartsWith("gd ff_upload index=0 status=0 token=0x22 word=1 "),
                                     "gd ff_play index=0 status=0 token=0x22 word=2 effect=0 count=1"));
  // A failed upload can be reported to the program that waits for it; a play has no one waiting,
  // so its failure removes the device.
  send("gd_result token=0x22 request=2 status=2");
  EXPECT_EQ(frame(), "gd removed index=0 status=3 token=0x22 word=1 ref=1");
  EXPECT_TRUE(gone(device));
  EXPECT_EQ(device->answer(upload), -ENODEV) << "the program's upload ends with the device";
}

TEST_F(GenericControl, AnAnswerThatNeverComesEndsTheRequestAtTheDeadline) {
  auto device = create(0, 0x23, "name=Stick " + ff_args, stick);
  const auto upload = device->request_upload(effect_of(FF_CONSTANT));
  EXPECT_THAT(frame(), ::testing::StartsWith("gd ff_upload index=0 status=0 token=0x23 word=1 "));
  clock_.advance(platf::generic::answer_deadline - 1ns);
  // Two passes of the worker at that time: the deadline has not passed.
  expect_quiet("a request before its deadline");
  expect_quiet("a request before its deadline");
  EXPECT_FALSE(device->answer(upload));
  clock_.advance(1ns);
  EXPECT_EQ(frame(), "gd removed index=0 status=4 token=0x23 word=1 ref=1");
  // -ETIMEDOUT goes to the request that ran out of time, where one merely ended by a removal gets
  // -ENODEV.
  EXPECT_EQ(answer_of(device, upload), -ETIMEDOUT);
  EXPECT_TRUE(gone(device));
}

TEST_F(GenericControl, ThirtyThreeUnansweredPlaysCostTheDevice) {
  auto device = create(0, 0x24, "name=Stick " + ff_args, stick);
  // The session's feedback queue holds 32 messages: the client reads the
  // first 32 plays before the 33rd comes.
  for (int i = 0; i < 32; ++i) {
    // None of these plays gets a result, so all 32 stay open, which is as many as a device may
    // have.
    device->request({EV_FF, 0, 1});
  }
  std::vector<std::string> want;
  for (int r = 1; r <= 32; ++r) {
    want.push_back("gd ff_play index=0 status=0 token=0x24 word=" + std::to_string(r) + " effect=0 count=1");
  }
  EXPECT_THAT(frames(32), ElementsAreArray(want));
  EXPECT_TRUE(device->alive());
  // The 33rd is not passed on; the removal notice takes its place as the next frame.
  device->request({EV_FF, 0, 1});
  EXPECT_EQ(frame(), "gd removed index=0 status=3 token=0x24 word=1 ref=1");
  EXPECT_TRUE(gone(device));
}

// ---- the session's end and the offer --------------------------------------------------------

TEST_F(GenericControl, TheSessionsEndRemovesItsDevicesWithoutNotices) {
  auto device = create(0, 0x25, "name=Stick " + ff_args, stick);
  const auto upload = device->request_upload(effect_of(FF_CONSTANT));
  EXPECT_THAT(frame(), ::testing::StartsWith("gd ff_upload "));
  input::reset(session_);
  EXPECT_FALSE(device->alive()) << "stopped before reset returns";
  EXPECT_EQ(device->answer(upload), -ENODEV);
  // Whatever the devices sent left before this rumble.
  stream_->gamepad_feedback->raise(platf::gamepad_feedback_msg_t::make_rumble(1, 2, 3));
  ASSERT_TRUE(pump_until([&] { return has_line("feedback rumble pad=1 low=0x0002 high=0x0003"); }));
  // Looks at the lines since the last frame read: a removal notice would be among them.
  EXPECT_TRUE(received_since(read_, is_frame).empty());
}

TEST_F(GenericControl, TheyAreOfferedWhereTheyCanBeMade) {
  config::input.gamepad = "xone";
  EXPECT_EQ(platf::input_feature_flags(), 0x10000001u);
  // Switching controllers off clears only the 0x10000000 bit; the lowest one stays.
  config::input.controller = false;
  EXPECT_EQ(platf::input_feature_flags(), 0x1u);
}

} // namespace
