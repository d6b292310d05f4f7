// The input core end to end: golden packets of every kind, the queue and its
// merging, malformed and hostile packets, the packet dump, the module's start,
// session reset, and a session on the pool's real worker thread.
#include "src/input/input_test_support.h"
#include "src/input/context.h"
#include "src/platform/linux/input/platform_input.h"

#include <algorithm>
#include <thread>

namespace vt::test {
namespace {

bool contains(const std::vector<log_entry_t> &entries, std::string_view text) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const log_entry_t &e) { return e.message.find(text) != std::string::npos; });
}

class input_core_test : public input_session_test {};

// One packet of each kind, sent alone, and the calls it makes.
TEST_F(input_core_test, golden_packets_of_every_kind_reach_the_devices) {
  post_touch_port({0, 0, 1920, 1080, 1920, 1080, 0.0f, 0.0f, 1.0f});
  struct case_t {
    std::string line;
    calls_t expected;
  };
  const std::vector<case_t> cases = {
    {"key_down code=0x41", {"press 0x41"}},
    {"key_up code=0x41", {"release 0x41"}},
    {"key_down code=0x0141 flags=2", {"press 0x41/0x02"}},
    {"key_up code=0x41 flags=2", {"release 0x41/0x02"}},
    {"text hex=61c3a9", {"unicode 61c3a9"}},
    {"rel_mouse dx=-5 dy=7", {"move_mouse -5 7"}},
    {"abs_mouse x=960 y=540 width=1920 height=1080", {"abs_mouse 0,0 1920x1080 960,540"}},
    {"button_down button=2", {"button_mouse 2 press"}},
    {"button_up button=2", {"button_mouse 2 release"}},
    {"vscroll amount=-120", {"scroll -120"}},
    {"hscroll amount=60", {"hscroll 60"}},
    {"touch event=1 pointer=3 x=0.25 y=0.5 pressure=0.5 major=0.01 minor=0.01 rotation=0",
     {"touch event=1 pointer=3 rotation=0 0.25,0.5 pressure=0.5 area=19.2,10.8 at 0,0 1920x1080"}},
    {"touch event=2 pointer=3 x=0.25 y=0.5",
     {"touch event=2 pointer=3 rotation=65535 0.25,0.5 pressure=0 area=0,0 at 0,0 1920x1080"}},
    {"pen event=1 tool=2 buttons=3 x=0.5 y=0.5 pressure=0.7 rotation=30 tilt=45",
     {"pen event=1 tool=2 buttons=0x3 tilt=45 rotation=30 0.5,0.5 pressure=0.7 area=0,0 at 0,0 1920x1080"}},
    {"controller_arrival number=0 type=2 capabilities=0x38 supported=0xffff",
     {"alloc_gamepad slot=0 pad=0 type=2 caps=0x38 buttons=0xffff"}},
    {"multi_controller number=0 mask=1 buttons=0x18000 lt=10 rt=20 lsx=-1 lsy=2 rsx=-3 rsy=4",
     {"gamepad_update 0 buttons=0x18000 lt=10 rt=20 ls=-1,2 rs=-3,4"}},
    {"controller_touch number=0 event=1 pointer=2 x=1.7 y=-0.2 pressure=0.5",
     {"gamepad_touch slot=0 pad=0 event=1 pointer=2 1,0 pressure=0.5"}},
    {"controller_motion number=0 motion_type=2 x=1.5 y=-2 z=3", {"gamepad_motion slot=0 pad=0 type=2 1.5,-2,3"}},
    {"controller_battery number=0 state=3 percentage=50", {"gamepad_battery slot=0 pad=0 state=3 percentage=50"}},
    {"generic_frame kind=10 token=9", {"generic_submit version=1 kind=10 index=0 status=0 token=0x9 word=0x0"}},
    {"raw type=6", {}},
  };
  std::vector<std::string> lines;
  for (const auto &c : cases) {
    lines.push_back(c.line);
  }
  const auto packets = golden(lines);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    send(packets[i]);
    EXPECT_EQ(calls(), cases[i].expected) << cases[i].line;
  }
}

// Packets queued together before the worker reaches them, and what is handled.
TEST_F(input_core_test, queued_runs_of_similar_packets_are_merged) {
  struct case_t {
    std::string name;
    std::vector<std::string> lines;
    calls_t expected;
  };
  const std::vector<case_t> cases = {
    {"relative moves sum", {"rel_mouse dx=10 dy=-4", "rel_mouse dx=20 dy=6"}, {"move_mouse 30 2"}},
    {"a sum beyond 16 bits is not merged",
     {"rel_mouse dx=30000 dy=0", "rel_mouse dx=30000 dy=0"},
     {"move_mouse 30000 0", "move_mouse 30000 0"}},
    {"a negative overflow neither",
     {"rel_mouse dx=0 dy=-20000", "rel_mouse dx=0 dy=-20000"},
     {"move_mouse 0 -20000", "move_mouse 0 -20000"}},
    {"a key ends the walk",
     {"rel_mouse dx=1 dy=1", "key_down code=0x41", "rel_mouse dx=2 dy=2"},
     {"move_mouse 1 1", "press 0x41", "move_mouse 2 2"}},
    {"absolute positions of one frame size: the later",
     {"abs_mouse x=100 y=100 width=1920 height=1080", "abs_mouse x=200 y=300 width=1920 height=1080"},
     {"abs_mouse 0,0 1920x1080 200,300"}},
    {"absolute positions of two frame sizes: both",
     {"abs_mouse x=100 y=100 width=1920 height=1080", "abs_mouse x=200 y=300 width=960 height=540"},
     {"abs_mouse 0,0 1920x1080 100,100", "abs_mouse 0,0 1920x1080 400,600"}},
    {"pad states merge across another pad",
     {"multi_controller number=0 mask=3 lsx=1", "multi_controller number=1 mask=3 lsx=2",
      "multi_controller number=0 mask=3 lsx=3"},
     {"alloc_gamepad slot=0 pad=0 type=0 caps=0x0 buttons=0x0", "gamepad_update 0 buttons=0x0 lt=0 rt=0 ls=3,0 rs=0,0",
      "alloc_gamepad slot=1 pad=1 type=0 caps=0x0 buttons=0x0", "gamepad_update 1 buttons=0x0 lt=0 rt=0 ls=2,0 rs=0,0"}},
    {"a pad's button change is not merged",
     {"multi_controller number=0 mask=1 buttons=0x1000", "multi_controller number=0 mask=1 buttons=0"},
     {"alloc_gamepad slot=0 pad=0 type=0 caps=0x0 buttons=0x0",
      "gamepad_update 0 buttons=0x1000 lt=0 rt=0 ls=0,0 rs=0,0", "gamepad_update 0 buttons=0x0 lt=0 rt=0 ls=0,0 rs=0,0"}},
    {"touch moves merge across another contact, a touch down stops the walk",
     {"touch event=3 pointer=7 x=0.1", "touch event=3 pointer=8 x=0.2", "touch event=3 pointer=7 x=0.3",
      "touch event=1 pointer=7 x=0.4", "touch event=3 pointer=7 x=0.5"},
     {"touch event=3 pointer=7 rotation=65535 0.3,0 pressure=0 area=0,0 at 0,0 1920x1080",
      "touch event=3 pointer=8 rotation=65535 0.2,0 pressure=0 area=0,0 at 0,0 1920x1080",
      "touch event=1 pointer=7 rotation=65535 0.4,0 pressure=0 area=0,0 at 0,0 1920x1080",
      "touch event=3 pointer=7 rotation=65535 0.5,0 pressure=0 area=0,0 at 0,0 1920x1080"}},
    {"pen hovering merges",
     {"pen event=0 x=0.1", "pen event=0 x=0.2"},
     {"pen event=0 tool=1 buttons=0x0 tilt=255 rotation=65535 0.2,0 pressure=0 area=0,0 at 0,0 1920x1080"}},
    {"scroll amounts sum", {"vscroll amount=40", "vscroll amount=50", "hscroll amount=-7", "hscroll amount=-8"},
     {"scroll 90", "hscroll -15"}},
    {"buttons are never merged",
     {"button_down button=5", "button_down button=5"},
     {"button_mouse 5 press", "button_mouse 5 press"}},
    {"unknown kinds are dropped after the queue", {"raw type=6", "raw type=11 hex=0000", "raw type=0x55000008"}, {}},
  };
  post_touch_port({0, 0, 1920, 1080, 1920, 1080, 0.0f, 0.0f, 1.0f});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    queue(golden(c.lines));
    EXPECT_EQ(task_pool.size_immediate(), c.lines.size()) << "one task per packet";
    run();
    EXPECT_EQ(calls(), c.expected);
    renew_session();  // lets go of keys and pads for the next case
    post_touch_port({0, 0, 1920, 1080, 1920, 1080, 0.0f, 0.0f, 1.0f});
  }
}

// Every kind cut short by any number of bytes, and a size field that claims
// more than arrived: dropped before the queue, so no task is made.
TEST_F(input_core_test, short_packets_of_every_kind_are_dropped_before_the_queue) {
  post_touch_port({0, 0, 1920, 1080, 1920, 1080, 0.0f, 0.0f, 1.0f});
  const auto full = golden({
    "key_down code=0x41", "key_up code=0x41", "abs_mouse x=1 y=1 width=2 height=2", "rel_mouse dx=1 dy=1",
    "button_down button=1", "button_up button=1", "vscroll amount=120", "hscroll amount=120", "text hex=616263",
    "multi_controller number=0 mask=1", "touch event=1", "pen event=1", "controller_arrival", "controller_touch",
    "controller_motion", "controller_battery", "generic_frame",
  });
  for (const auto &packet : full) {
    for (std::size_t length = 0; length < packet.size(); ++length) {
      send(bytes_t(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length)));
      EXPECT_EQ(task_pool.size_immediate(), 0u);
    }
  }
  EXPECT_EQ(calls(), calls_t{});

  auto claims_more = golden("text hex=616263");
  claims_more[3] += 1;  // the size field's low byte
  send(claims_more);
  auto huge = golden("key_down code=0x41");
  huge[0] = 0xFF;  // a size field near 2^32
  send(huge);
  EXPECT_EQ(calls(), calls_t{});

  // Longer than its layout is fine: the bytes after the fields are ignored.
  auto longer = golden("key_down code=0x42");
  longer.insert(longer.end(), {1, 2, 3});
  longer[3] += 3;
  send(longer);
  EXPECT_EQ(calls(), (calls_t{"press 0x42"}));
}

TEST_F(input_core_test, hostile_values_are_refused_or_bounded) {
  log_capture_t capture;
  post_touch_port({0, 0, 1920, 1080, 1920, 1080, 0.0f, 0.0f, 1.0f});
  send(golden({
    "multi_controller number=16 mask=1", "multi_controller number=-1 mask=1", "controller_arrival number=200",
    "controller_battery number=3 state=3 percentage=1",
    // Bytes that are no UTF-8 reach the keyboard as they are (it skips them).
    "text hex=ff80c3", "text hex=",
    // A touch position that is not a number is taken as 0.
    "touch event=1 pointer=1 x=nan y=inf pressure=nan",
    "abs_mouse x=10 y=10 width=0 height=1080", "abs_mouse x=10 y=10 width=-1920 height=1080",
  }));
  EXPECT_EQ(calls(), (calls_t{"unicode ff80c3", "unicode ",
                              "touch event=1 pointer=1 rotation=65535 0,1 pressure=0 area=0,0 at 0,0 1920x1080"}));
  const auto entries = capture.entries();
  for (const char *text : {"ControllerNumber out of range [16]", "ControllerNumber out of range [-1]",
                           "ControllerNumber out of range [200]", "ControllerNumber [3] not allocated",
                           "Moonlight passed invalid dimensions"}) {
    EXPECT_TRUE(contains(entries, text)) << text;
  }

  // A client that floods warnings fills the log only so far.
  const auto bad = golden("multi_controller number=16 mask=1");
  for (int i = 0; i < 500; ++i) {
    send(bad);
  }
  const auto after = capture.entries();
  EXPECT_LT(std::count_if(after.begin(), after.end(),
                          [](const log_entry_t &e) { return e.message.find("out of range") != std::string::npos; }),
            30);
}

TEST_F(input_core_test, a_flood_is_bounded_by_the_queue) {
  const auto move = golden("button_down button=5");
  for (int i = 0; i < 5000; ++i) {
    input::passthrough(session_, bytes_t(move));
  }
  EXPECT_EQ(task_pool.size_immediate(), input::max_queued_packets);
  run();
  EXPECT_EQ(calls().size(), input::max_queued_packets);
}

// Typing costs the worker milliseconds a character, and every session's input
// waits for it: the text of one packet (1024 bytes) and of one session's
// queue (4096 bytes) are bounded, and each kind of drop is said once.
TEST_F(input_core_test, text_and_queued_input_are_bounded_and_each_drop_is_said_once) {
  const auto hex_of_a = [](std::size_t bytes) {
    std::string hex;
    for (std::size_t i = 0; i < bytes; ++i) {
      hex += "61";
    }
    return hex;
  };
  const auto text = [&](std::size_t bytes) { return golden(("text hex=" + hex_of_a(bytes)).c_str()); };
  const auto count = [](const calls_t &calls, const std::string &prefix) {
    return std::count_if(calls.begin(), calls.end(), [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
  };
  const auto warnings = [](const log_capture_t &capture, std::string_view start) {
    const auto entries = capture.entries();
    return std::count_if(entries.begin(), entries.end(),
                         [&](const log_entry_t &e) { return e.severity == 3 && e.message.starts_with(start); });
  };
  log_capture_t capture;
  const auto longest = text(1024), too_long = text(1025);
  send({longest, too_long, too_long, text(1)});
  const auto typed = calls();
  ASSERT_EQ(typed.size(), 2u) << "the longer packets were typed";
  EXPECT_TRUE(typed[0] == "unicode " + hex_of_a(1024));
  EXPECT_EQ(typed[1], "unicode 61");
  EXPECT_EQ(warnings(capture, "Dropping the client's text packets of more than 1024 bytes"), 1);

  // Four full packets fill the session's text; more waits for the worker to
  // take some, while other input still queues.
  queue({longest, longest, longest, longest, longest, golden("key_down code=0x41")});
  run();
  auto handled = calls();
  EXPECT_EQ(count(handled, "unicode "), 4);
  EXPECT_EQ(count(handled, "press 0x41"), 1);
  queue({longest});
  run();
  EXPECT_EQ(count(calls(), "unicode "), 1) << "room again once the queue drained";

  // A flood beyond the queue: one line for all of it.
  const auto button = golden("button_down button=5");
  for (int i = 0; i < 6000; ++i) {
    input::passthrough(session_, bytes_t(button));
  }
  run();
  EXPECT_EQ(static_cast<std::size_t>(count(calls(), "button_mouse 5 press")), input::max_queued_packets);
  EXPECT_EQ(warnings(capture, "The client sends input faster than the host can replay it"), 1);
}

// What the session's client sent and the worker has not reached yet is not
// replayed after the session's end (nor, at shutdown, before the host ends).
TEST_F(input_core_test, reset_drops_the_input_still_queued) {
  queue(golden({"key_down code=0x41", "text hex=616263", "rel_mouse dx=1 dy=1", "key_up code=0x41"}));
  input::reset(session_);
  run();
  EXPECT_EQ(calls(), calls_t{});
  send(golden("key_down code=0x42"));
  EXPECT_EQ(calls(), calls_t{"press 0x42"}) << "the context still takes input";
}

// The dump of each handled packet: its fields, but never a key code or text.
TEST_F(input_core_test, the_packet_dump_hides_key_codes_and_text) {
  log_capture_t capture;
  send(golden({"key_down code=0x53 modifiers=1 flags=2", "text hex=736563726574", "rel_mouse dx=-3 dy=4",
               "multi_controller number=2 mask=4 buttons=0x18000 lt=255 lsx=-7"}));
  std::vector<std::string> dumps;
  for (const auto &e : capture.entries()) {
    if (e.message.rfind("--begin", 0) == 0) {
      dumps.push_back(e.message);
    }
  }
  ASSERT_EQ(dumps.size(), 4u);
  EXPECT_EQ(dumps[0], "--begin keyboard packet--\nkeyAction [00000003]\nmodifiers [01]\nflags [02]\n"
                      "--end keyboard packet--");
  EXPECT_EQ(dumps[1], "--begin unicode packet--\nlength [6]\n--end unicode packet--");
  EXPECT_EQ(dumps[2], "--begin relative mouse move packet--\ndeltaX [-3]\ndeltaY [4]\n--end relative mouse move packet--");
  EXPECT_EQ(dumps[3], "--begin controller packet--\ncontrollerNumber [2]\nactiveGamepadMask [0004]\n"
                      "buttonFlags [00018000]\nleftTrigger [FF]\nrightTrigger [00]\nleftStickX [-7]\nleftStickY [0]\n"
                      "rightStickX [0]\nrightStickY [0]\n--end controller packet--");
  for (const auto &e : capture.entries()) {
    EXPECT_EQ(e.message.find("secret"), std::string::npos);
    EXPECT_EQ(e.message.find("0053"), std::string::npos);
    EXPECT_EQ(e.message.find("keyCode"), std::string::npos);
  }
}

// The session's end lets go of what the client held.
TEST_F(input_core_test, reset_releases_held_keys_and_buttons) {
  send(golden({"key_down code=0x41 flags=2", "key_down code=0xA0", "button_down button=2", "button_down button=1",
               "button_up button=1"}));
  EXPECT_EQ(calls(), (calls_t{"press 0x41/0x02", "press 0xa0", "button_mouse 2 press", "button_mouse 1 press"}));
  // The left release waits (a quick second click would keep the button down);
  // the reset must still deliver it.
  input::reset(session_);
  run();
  auto released = calls();
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (calls_t{"button_mouse 1 release", "button_mouse 2 release", "release 0x41/0x02", "release 0xa0"}));
  advance(1s);
  EXPECT_EQ(calls(), calls_t{}) << "nothing repeats or is released twice";
}

// Generic-device frames go straight to the session's generic devices, and
// only with a sound header; nothing of them reaches the input queue.
TEST_F(input_core_test, generic_device_frames_pass_the_gate_only_whole_and_sound) {
  const std::string taken = "generic_submit version=1 kind=2 index=7 status=4 token=0xffffffff word=0x11";
  const auto frame = golden("generic_frame kind=2 index=7 status=4 token=0xffffffff word=0x11");
  ASSERT_EQ(frame.size(), 120u);
  const auto changed = [&](std::size_t at, std::uint8_t value) {
    auto p = frame;
    p[at] = value;
    return p;
  };
  const auto resized = [&](std::size_t size) {
    auto p = frame;
    p.resize(size);
    return p;
  };
  struct case_t {
    std::string name;
    bytes_t packet;
    calls_t expected;
  };
  const std::vector<case_t> cases = {
    {"a sound frame", frame, {taken}},
    {"version 2", changed(8, 2), {}},
    {"version 0", changed(8, 0), {}},
    {"kind 0", changed(9, 0), {}},
    {"kind 13", changed(9, 13), {}},
    {"kind 12", changed(9, 12), {"generic_submit version=1 kind=12 index=7 status=4 token=0xffffffff word=0x11"}},
    {"device index 8", changed(10, 8), {}},
    {"status 5", changed(11, 5), {}},
    {"token 0", golden("generic_frame kind=2 index=7 token=0"), {}},
    {"119 bytes", resized(119), {}},
    {"121 bytes", resized(121), {}},
    {"a size field of 117", changed(3, 117), {}},
    {"the header alone", resized(8), {}},
  };
  for (const auto &c : cases) {
    send(c.packet);
    EXPECT_EQ(calls(), c.expected) << c.name;
  }
  // Shorter than a header: no generic-device frame, an ordinary bad packet.
  send(resized(7));
  EXPECT_EQ(calls(), calls_t{});

  // With controller input off the session has no generic devices.
  config::input.controller = false;
  renew_session();
  send(frame);
  EXPECT_EQ(calls(), calls_t{});

  // The session's end stops them.
  config::input.controller = true;
  renew_session();
  const int stops = log_->generic_stops();
  input::reset(session_);
  EXPECT_EQ(log_->generic_stops(), stops + 1);
}

TEST_F(input_core_test, feature_flags_follow_the_settings) {
  struct case_t {
    std::string gamepad;
    bool controller;
    std::uint32_t flags;
  };
  for (const auto &c : std::vector<case_t>{{"auto", true, 0x10000003},
                                           {"ds5", false, 3},
                                           {"DS5", true, 0x10000001},
                                           {"ds5 ", false, 1},
                                           {"xone", false, 1},
                                           {"switch", true, 0x10000001}}) {
    config::input.gamepad = c.gamepad;
    config::input.controller = c.controller;
    EXPECT_EQ(platf::input_feature_flags(), c.flags) << c.gamepad;
  }
}

TEST(input_module, gamepads_are_unavailable_unless_a_kind_besides_auto_can_be_made) {
  auto log = std::make_shared<input_recording_t>();
  recording_input_options_t only_auto;
  only_auto.gamepad_types = {{"auto", true, {}}, {"xone", false, "no"}, {"ds5", false, "no"}, {"switch", false, "no"}};
  recording_input_options_t one_disabled;
  one_disabled.gamepad_types = {{"auto", true, {}}, {"xone", false, "no"}, {"ds5", true, {}}, {"switch", false, "no"}};
  {
    auto handle = input::init(std::make_unique<recording_input_t>(log, only_auto));
    EXPECT_TRUE(input::gamepads_unavailable());
  }
  {
    auto handle = input::init(std::make_unique<recording_input_t>(log, one_disabled));
    EXPECT_FALSE(input::gamepads_unavailable());
  }
  EXPECT_TRUE(input::gamepads_unavailable()) << "no platform input: only the names";
  log_capture_t capture;
  {
    // Without a uinput node the host still starts, and says once of each
    // device that it is missing, however many sessions come.
    platf::uinput::options_t no_node;
    no_node.backend = platf::uinput::make_kernel_backend("/nonexistent/uinput");
    no_node.uhid_backend = platf::uhid::make_kernel_backend("/nonexistent/uhid");
    auto handle = input::init(platf::uinput::make_input(std::move(no_node)));
    EXPECT_TRUE(input::gamepads_unavailable());
    for (int i = 0; i < 2; ++i) {
      auto session = input::alloc(mail::make_hub());
      input::passthrough(session, golden("key_down code=0x41"));
      input::reset(session);
    }
  }
  const auto entries = capture.entries();
  for (const auto *device : {"mouse", "keyboard", "touch screen", "pen tablet"}) {
    const auto line = std::string("Unable to create virtual ") + device +
                      ": cannot open /nonexistent/uinput: No such file or directory";
    EXPECT_EQ(std::count(entries.begin(), entries.end(), log_entry_t{3, line}), 1) << line;
  }
  // The pool never ran: its queued tasks go with it, unrun.
  while (task_pool.pop(std::chrono::steady_clock::time_point::max())) {
  }
}

// The pool's own worker, fed from another thread as the control stream does.
TEST(input_module, a_session_on_the_pools_worker_thread) {
  config::input = {};
  auto log = std::make_shared<input_recording_t>();
  auto handle = input::init(std::make_unique<recording_input_t>(log));
  input::set_wake_cursor_for_test([] {});
  auto hub = mail::make_hub();
  auto session = input::alloc(hub);
  hub->event(mail::touch_port)->raise(input::touch_port_t{0, 0, 100, 100, 100, 100, 0.0f, 0.0f, 1.0f});
  const auto packets = golden({"rel_mouse dx=1 dy=0", "abs_mouse x=50 y=50 width=100 height=100", "key_down code=0x41",
                               "key_up code=0x41", "vscroll amount=120"});
  task_pool.start(1);
  std::thread control([&] {
    for (int i = 0; i < 50; ++i) {
      for (const auto &p : packets) {
        input::passthrough(session, bytes_t(p));
      }
    }
  });
  control.join();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto done = [&] {
    const auto lines = log->lines();
    return std::count(lines.begin(), lines.end(), "release 0x41") == 50;
  };
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(done());
  input::reset(session);
  session.reset();
  task_pool.stop();
  task_pool.join();
  const auto lines = log->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "press 0x41"), 50);
  input::set_wake_cursor_for_test({});
  while (task_pool.pop(std::chrono::steady_clock::time_point::max())) {
  }
}

} // namespace
} // namespace vt::test
