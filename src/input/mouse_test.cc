// Absolute positions through the touch port, relative motion, buttons with
// the delayed left release, scroll, touch and pen, and the cursor wake's
// mouse nudges.
#include "src/input/input_test_support.h"

namespace vt::test {
namespace {

class mouse_test : public input_session_test {};

// The display is 1280x1024 at offset 1920,0 on a 3200x1080 desktop, so its middle is 1920 + 640 =
// 2560 and 512.
TEST_F(mouse_test, absolute_positions_land_on_the_captured_display) {
  log_capture_t capture;
  const auto p = golden({"abs_mouse x=960 y=540 width=1920 height=1080", "abs_mouse x=480 y=270 width=960 height=540",
                         "abs_mouse x=100 y=-50 width=1920 height=1080", "abs_mouse x=1900 y=2000 width=1920 height=1080"});
  send(p[0]);
  EXPECT_EQ(calls(), calls_t{}) << "no touch port yet";
  post_touch_port({});
  send(p[0]);
  EXPECT_EQ(calls(), calls_t{}) << "a touch port of zero size maps nothing";
  int early = 0;
  for (const auto &e : capture.entries()) {
    early += e.message == "Ignoring early absolute input without a touch port";
  }
  // One message for the packet sent before any port and one for the packet sent under the
  // zero-size port; dropping the moves silently would fail here.
  EXPECT_EQ(early, 2);

  post_touch_port(side_display_port());
  send(p);
  // The last two also leave the client frame vertically: y = -50 is clamped to 0 and y = 2000 to
  // 1080, which maps to the display's bottom at 1024.
  EXPECT_EQ(calls(), (calls_t{
                       "abs_mouse 1920,0 3200x1080 2560,512",  // the middle of the display
                       "abs_mouse 1920,0 3200x1080 2560,512",  // the same point of a smaller client frame
                       "abs_mouse 1920,0 3200x1080 1920,0",    // in the left margin: the display's left edge
                       "abs_mouse 1920,0 3200x1080 3200,1024", // past the right: its right edge
                     }));
}

TEST_F(mouse_test, relative_motion) {
  // The extremes of a signed 16-bit field must arrive unchanged, and a move by nothing is still
  // passed on.
  send(golden({"rel_mouse dx=-32768 dy=32767", "rel_mouse dx=0 dy=0"}));
  EXPECT_EQ(calls(), (calls_t{"move_mouse -32768 32767", "move_mouse 0 0"}));
}

TEST_F(mouse_test, buttons) {
  struct case_t {
    std::string name;
    // Packet descriptions, and "wait" for 10 ms.
    std::vector<std::string> steps;
    calls_t expected;
  };
  // In the first case the up packet only starts the timer. The second press finds the button free
  // and is sent, the timer then sees it held and sends nothing, and the last up goes out at once.
  // No absolute motion comes first, so a new session starts with the delay armed.
  const std::vector<case_t> cases = {
    {"a quick second click keeps the button down; later releases go at once",
     {"button_down button=1", "button_up button=1", "button_down button=1", "wait", "button_up button=1"},
     {"button_mouse 1 press", "button_mouse 1 press", "button_mouse 1 release"}},
    {"a lone click's release comes 10 ms later",
     {"button_down button=1", "button_up button=1", "wait"},
     {"button_mouse 1 press", "button_mouse 1 release"}},
    {"a right press while a left release waits clicks at once",
     {"button_down button=1", "button_up button=1", "button_down button=3", "button_up button=3", "wait"},
     {"button_mouse 1 press", "button_mouse 3 press", "button_mouse 3 release", "button_mouse 1 release"}},
    {"relative motion sends releases at once, absolute motion delays them again",
     {"rel_mouse dx=1 dy=0", "button_down button=1", "button_up button=1",
      "abs_mouse x=0 y=0 width=1920 height=1080", "button_down button=1", "button_up button=1", "wait"},
     {"move_mouse 1 0", "button_mouse 1 press", "button_mouse 1 release", "abs_mouse 1920,0 3200x1080 1920,0",
      "button_mouse 1 press", "button_mouse 1 release"}},
    {"a press of a held button and a release of a free one are dropped",
     {"button_down button=2", "button_down button=2", "button_up button=2", "button_up button=2", "button_up button=4"},
     {"button_mouse 2 press", "button_mouse 2 release"}},
    {"extra buttons pass straight through",
     {"button_down button=5", "button_down button=5", "button_up button=5", "button_up button=9"},
     {"button_mouse 5 press", "button_mouse 5 press", "button_mouse 5 release", "button_mouse 9 release"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Posted again for each case because the previous session was replaced; the case with absolute
    // motion needs a port to map through.
    post_touch_port(side_display_port());
    std::vector<std::string> lines;
    for (const auto &s : c.steps) {
      // A wait is no packet, so it is left out of the descriptions handed to golden.
      if (s != "wait") lines.push_back(s);
    }
    auto packets = golden(lines);
    // Counts packets only. It moves on with each step other than a wait, which keeps steps and
    // packets aligned.
    std::size_t next = 0;
    for (const auto &s : c.steps) {
      if (s == "wait") {
        // Exactly the length of the left release delay, so a pending release comes due within this
        // step.
        advance(10ms);
      } else {
        send(packets[next++]);
      }
    }
    EXPECT_EQ(calls(), c.expected);
    renew_session();
  }
}

TEST_F(mouse_test, scrolling) {
  struct case_t {
    bool high_resolution;
    std::vector<std::string> lines;
    calls_t expected;
  };
  // In the second case -200 sends one notch and keeps -80, which -40 fills up to the next. In the
  // third, 100 + 30 horizontal makes one notch with 10 left, and the vertical 100 stays short of
  // one.
  const std::vector<case_t> cases = {
    {false, {"vscroll amount=40", "vscroll amount=40", "vscroll amount=40"}, {"scroll 120"}},
    {false, {"vscroll amount=-200", "vscroll amount=-40"}, {"scroll -120", "scroll -120"}},
    {false, {"hscroll amount=100", "hscroll amount=30", "vscroll amount=100"}, {"hscroll 120"}},
    {true, {"vscroll amount=40", "hscroll amount=-1"}, {"scroll 40", "hscroll -1"}},
  };
  for (const auto &c : cases) {
    config::input.high_resolution_scrolling = c.high_resolution;
    send(golden(c.lines));
    EXPECT_EQ(calls(), c.expected) << c.lines[0];
    // Drops the remainders too; the 10 horizontal and 100 vertical left by the third case would
    // otherwise carry over.
    renew_session();
  }
}

TEST_F(mouse_test, touch) {
  post_touch_port(side_display_port());
  send(golden({
    // The display's middle is 0.8 of the way across the desktop; pressure is clamped.
    "touch event=1 pointer=1 x=0.5 y=0.5 pressure=1.5 major=0.1 minor=0 rotation=450",
    // An unknown rotation stays unknown; the area is scaled at 45 degrees.
    "touch event=3 pointer=1 x=0.5 y=0.5 pressure=0.5 major=0.1 minor=0.05 rotation=0xffff",
    "touch event=1 pointer=2 x=0 y=0", "touch event=2 pointer=1 x=0.5 y=0.5", "touch event=0 pointer=3 x=1 y=1",
  }));
  // Rotation 450 wraps to 90, so the major axis of 0.1 runs along y, 0.1 * 1080 = 108, and the
  // round contact's minor axis along x, 0.1 * 3200 = 320. At 45 degrees the major axis is
  // hypot(320, 108) / sqrt(2) = 238.814, and the minor, half as long, 119.407. The display's left
  // edge is 1920 / 3200 = 0.6, its bottom 1024 / 1080 = 0.948148.
  EXPECT_EQ(calls(), (calls_t{
                       "touch event=1 pointer=1 rotation=90 0.8,0.474074 pressure=1 area=108,320 at 1920,0 3200x1080",
                       "touch event=3 pointer=1 rotation=65535 0.8,0.474074 pressure=0.5 area=238.814,119.407 at 1920,0 3200x1080",
                       "touch event=1 pointer=2 rotation=65535 0.6,0 pressure=0 area=0,0 at 1920,0 3200x1080",
                       "touch event=2 pointer=1 rotation=65535 0.8,0.474074 pressure=0 area=0,0 at 1920,0 3200x1080",
                       "touch event=0 pointer=3 rotation=65535 1,0.948148 pressure=0 area=0,0 at 1920,0 3200x1080",
                     }));
  // "Cancel all" lifts the two contacts still placed, then there are none.
  send(golden({"touch event=7", "touch event=7"}));
  // Pointer 1 was lifted by its event 2. Both cancels carry the position of the cancel packet,
  // here the display's origin, not where each contact last was. The second event 7 finds no
  // contacts and sends nothing.
  EXPECT_EQ(calls(), (calls_t{
                       "touch event=4 pointer=2 rotation=65535 0.6,0 pressure=0 area=0,0 at 1920,0 3200x1080",
                       "touch event=4 pointer=3 rotation=65535 0.6,0 pressure=0 area=0,0 at 1920,0 3200x1080",
                     }));
}

TEST_F(mouse_test, pen) {
  post_touch_port(side_display_port());
  send(golden({"pen event=1 tool=2 buttons=5 x=0.5 y=0.5 pressure=0.5 rotation=400 tilt=30",
               "pen event=0 tool=0 x=-1 y=2 pressure=-3"}));
  // Rotation 400 wraps to 40. In the second packet x = -1 and y = 2 are clamped to the display's
  // left and bottom edges and the pressure to 0, while the unknown rotation stays 65535.
  EXPECT_EQ(calls(), (calls_t{
                       "pen event=1 tool=2 buttons=0x5 tilt=30 rotation=40 0.8,0.474074 pressure=0.5 area=0,0 at 1920,0 3200x1080",
                       "pen event=0 tool=0 buttons=0x0 tilt=255 rotation=65535 0.6,0.948148 pressure=0 area=0,0 at 1920,0 3200x1080",
                     }));
}

TEST_F(mouse_test, mouse_off_drops_every_pointer_packet) {
  config::input.mouse = false;
  // With a valid port in place, the absolute, touch and pen packets can only be dropped because of
  // the setting.
  post_touch_port(side_display_port());
  send(golden({"abs_mouse x=1 y=1 width=10 height=10", "rel_mouse dx=1 dy=1", "button_down button=1",
               "button_up button=5", "vscroll amount=120", "hscroll amount=120", "touch event=1", "pen event=1"}));
  input::synthesize_mouse_move(1, 1);
  input::synthesize_mouse_move_delayed(1, 1, 50);
  // Runs past the 50 ms, so a delayed move that had been scheduled after all would show.
  advance(1s);
  EXPECT_EQ(calls(), calls_t{});
}

TEST_F(mouse_test, synthesized_moves) {
  input::synthesize_mouse_move(1, 1);
  input::synthesize_mouse_move_delayed(-1, -1, 80);
  input::synthesize_mouse_move_delayed(2, 2, 0);
  // The clock stands still here, so only the immediate move and the one with delay 0 run, in the
  // order they were queued.
  run();
  EXPECT_EQ(calls(), (calls_t{"move_mouse 1 1", "move_mouse 2 2"}));
  advance(79ms);
  EXPECT_EQ(calls(), calls_t{});
  advance(1ms);
  EXPECT_EQ(calls(), (calls_t{"move_mouse -1 -1"}));
}

} // namespace
} // namespace vt::test
