// X11 capture against X servers the tests start: Xvfb with and without MIT-SHM,
// and Xorg with the dummy driver for several outputs. A small X client puts a
// known picture on the screen; xdotool moves the pointer, xrandr changes modes.

// Google Test first: Xlib defines macros (None, Bool) that its headers use as names.
#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/platform/linux/capture/x11/display_x11.h"
#include "src/platform/linux/capture/x11/testing/pattern.h"
#include "src/platform/linux/capture/x11/x11.h"
#include "src/platform/linux/platform.h"
#include "src/testing/log_capture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using vt::test::child_process_t;
using vt::test::x_server_t;

constexpr int info_level = 2, warning_level = 3, error_level = 4;

bool logged(const vt::test::log_capture_t &log, int severity, const std::string &text) {
  const auto entries = log.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto &e) { return e.severity == severity && e.message == text; });
}

int count_starting(const vt::test::log_capture_t &log, const std::string &prefix) {
  const auto entries = log.entries();
  return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                        [&](const auto &e) { return e.message.rfind(prefix, 0) == 0; }));
}

// Runs a program to its end; its exit code and output.
std::pair<int, std::string> run(std::vector<std::string> argv) {
  child_process_t child(std::move(argv));
  const auto end = child.wait(20s);
  return {end ? end->code : -1, child.out() + child.err()};
}

video::config_t config_at(int framerate) {
  video::config_t config;
  config.framerate = framerate;
  return config;
}

// Brings up an X server for the test, or skips it (fails it under REQUIRE_SERVICES=1).
#define START_SERVER(server_expr)                                                                                    \
  do {                                                                                                               \
    std::string why;                                                                                                 \
    server_ = server_expr;                                                                                           \
    if (!server_) {                                                                                                  \
      if (vt::test::services_required()) {                                                                           \
        FAIL() << why;                                                                                               \
      }                                                                                                              \
      GTEST_SKIP() << why;                                                                                           \
    }                                                                                                                \
    use_server();                                                                                                    \
  } while (0)

#define REQUIRE_PROGRAM(var, name)                                                                                   \
  const std::string var = vt::test::find_program(name);                                                             \
  if (var.empty()) {                                                                                                 \
    if (vt::test::services_required()) {                                                                             \
      FAIL() << name << " is not installed";                                                                         \
    }                                                                                                                \
    GTEST_SKIP() << name << " is not installed";                                                                     \
  }

class x11_test : public ::testing::Test {
protected:
  // The task pool runs no worker here: capture asks nothing of it (a worker
  // that input can hold must never wait for an X server, nor the capture for it).
  void SetUp() override {
    config::vm.vm_enabled = false;
    config::video.capture.clear();
    unsetenv("WAYLAND_DISPLAY");
  }

  void TearDown() override {
    pattern_.reset();
    x_.reset();
  }

  void use_server() {
    setenv("DISPLAY", server_->display().c_str(), 1);
    platf::window_system = platf::window_system_e::x11;
  }

  // Covers the rectangle with the pattern of the seed.
  void show_pattern(int x, int y, int w, int h, int seed) {
    pattern_.reset();
    pattern_ = std::make_unique<child_process_t>(std::vector<std::string>{
      vt::test::built_program("src/platform/linux/capture/x11/vt_x11_pattern_client"), std::to_string(x),
      std::to_string(y), std::to_string(w), std::to_string(h), std::to_string(seed)});
    ASSERT_TRUE(pattern_->wait_for_output("ready", 10s)) << pattern_->err();
  }

  // The test's own connection, for reading the cursor the way the server shows it.
  Display *x() {
    if (!x_) {
      EXPECT_EQ(platf::x11::load_x11() | platf::x11::load_xrandr() | platf::x11::load_xfixes(), 0);
      x_.reset(platf::x11::open_display());
    }
    return x_.get();
  }

  // Moves the pointer with XTEST and waits until the server reports the cursor there.
  std::unique_ptr<XFixesCursorImage, decltype(platf::x11::XFree)> move_pointer(const std::string &xdotool, int px,
                                                                              int py) {
    EXPECT_EQ(run({xdotool, "mousemove", std::to_string(px), std::to_string(py)}).first, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::unique_ptr<XFixesCursorImage, decltype(platf::x11::XFree)> cursor(
        platf::x11::XFixesGetCursorImage(x()), platf::x11::XFree);
      if (cursor && cursor->x == px && cursor->y == py) {
        return cursor;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the cursor did not reach " << px << "," << py;
        return cursor;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  std::unique_ptr<x_server_t> server_;
  std::unique_ptr<child_process_t> pattern_;
  platf::x11::xdisplay_t x_;
};

// Captures with two pool images until on_frame answers false.
platf::capture_e capture(platf::display_t &disp, bool *cursor, const std::function<bool(platf::img_t &)> &on_frame) {
  std::vector<std::shared_ptr<platf::img_t>> pool{disp.alloc_img(), disp.alloc_img()};
  std::size_t next = 0;
  return disp.capture(
    [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
      EXPECT_TRUE(captured);
      return on_frame(*img);
    },
    [&](std::shared_ptr<platf::img_t> &out) {
      out = pool[next++ % pool.size()];
      return true;
    },
    cursor);
}

// A frame of the capture loop as a ready-made callback: false once the time is up.
std::function<bool(platf::img_t &)> until(std::chrono::steady_clock::time_point deadline,
                                          std::function<bool(platf::img_t &)> on_frame) {
  return [=](platf::img_t &img) { return std::chrono::steady_clock::now() < deadline && on_frame(img); };
}

// The picture expected at desktop pixel (x, y): the pattern, with the cursor
// drawn over it (colours premultiplied by alpha) where it lies; 0x00RRGGBB.
std::uint32_t expected_pixel(int x, int y, int seed, const XFixesCursorImage *cursor) {
  std::uint32_t p = vt::test::pattern_pixel(x, y, seed);
  if (!cursor) {
    return p;
  }
  const int cx = x - (cursor->x - cursor->xhot), cy = y - (cursor->y - cursor->yhot);
  if (cx < 0 || cy < 0 || cx >= cursor->width || cy >= cursor->height) {
    return p;
  }
  const auto src = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
  const std::uint32_t alpha = src >> 24;
  if (alpha == 255) {
    return src & 0xFFFFFF;
  }
  std::uint32_t out = 0;
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t under = (p >> (8 * k)) & 0xFF, over = (src >> (8 * k)) & 0xFF;
    out |= (((under * (255 - alpha) + 127) / 255 + over) & 0xFF) << (8 * k);
  }
  return out;
}

// Compares a captured BGRA frame whose top-left pixel is desktop (ox, oy).
void expect_frame(const platf::img_t &img, int ox, int oy, int seed, const XFixesCursorImage *cursor) {
  ASSERT_NE(img.data, nullptr);
  ASSERT_EQ(img.pixel_pitch, 4);
  int wrong = 0;
  std::ostringstream first;
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t *row = img.data + static_cast<std::ptrdiff_t>(y) * img.row_pitch;
    for (int x = 0; x < img.width; ++x) {
      const std::uint32_t got = row[x * 4] | row[x * 4 + 1] << 8 | row[x * 4 + 2] << 16;
      const std::uint32_t want = expected_pixel(ox + x, oy + y, seed, cursor);
      if (got != want && wrong++ < 5) {
        first << " (" << x << "," << y << "): " << std::hex << got << " want " << want << std::dec;
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels differ, first:" << first.str();
  EXPECT_TRUE(img.frame_timestamp.has_value());
}

// The segment's line of `ipcs -m`: key shmid owner perms bytes nattch status.
std::vector<std::string> ipcs_line(const std::string &ipcs, int shm_id) {
  std::istringstream lines(run({ipcs, "-m"}).second);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() >= 6 && f[1] == std::to_string(shm_id)) {
      return f;
    }
  }
  return {};
}

TEST_F(x11_test, discovery_records_the_x11_source_and_the_factory_makes_its_display) {
  START_SERVER(x_server_t::xvfb("1920x1080", {}, why));
  const auto x11_bit = static_cast<std::uint64_t>(platf::source_e::x11);
  const struct {
    const char *capture;
    int result;
    std::uint64_t sources;
  } cases[] = {
    {"", 0, x11_bit}, {"x11", 0, x11_bit}, {"X11", 1, 0}, {"wlr", 1, 0}, {"kms", 1, 0},
  };
  for (const auto &c : cases) {
    config::video.capture = c.capture;
    vt::test::log_capture_t log;
    EXPECT_EQ(platf::discover_capture_sources(), c.result) << c.capture;
    EXPECT_EQ(platf::sources.load(), c.sources) << c.capture;
    EXPECT_EQ(platf::window_system.load(), platf::window_system_e::x11);
    EXPECT_EQ(logged(log, error_level, "Unable to initialize capture method"), c.result == 1) << c.capture;
    if (c.result == 0) {
      EXPECT_TRUE(logged(log, info_level, "Detecting displays"));
      EXPECT_TRUE(logged(log, info_level, "Detected display: screen (id: 0)screen connected: 1"));
    }
  }

  config::video.capture.clear();
  ASSERT_NE(platf::init(), nullptr);
  using names = std::vector<std::string>;
  EXPECT_EQ(platf::display_names(platf::mem_type_e::system), names{"0"});
  EXPECT_EQ(platf::display_names(platf::mem_type_e::cuda), names{"0"});

  {
    vt::test::log_capture_t log;
    auto disp = platf::make_display(platf::mem_type_e::system, "", config_at(60));
    ASSERT_NE(disp, nullptr);
    EXPECT_TRUE(logged(log, info_level, "Screencasting with X11"));
    EXPECT_NE(dynamic_cast<platf::shm_attr_t *>(disp.get()), nullptr);
    EXPECT_EQ(std::tie(disp->width, disp->height, disp->env_width, disp->env_height),
              std::make_tuple(1920, 1080, 1920, 1080));
    // A software encoder gets the plain device; no GPU device exists for X11 pictures yet.
    auto device = disp->make_avcodec_encode_device(platf::pix_fmt_e::yuv420p);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->data, nullptr);
  }
  {
    vt::test::log_capture_t log;
    EXPECT_EQ(platf::make_display(platf::mem_type_e::system, "1", config_at(60)), nullptr);
    EXPECT_TRUE(logged(log, error_level, "Selected capture output is unavailable: [1]"));
  }
  auto vaapi = platf::make_display(platf::mem_type_e::vaapi, "0", config_at(60));
  ASSERT_NE(vaapi, nullptr);
  EXPECT_EQ(vaapi->make_avcodec_encode_device(platf::pix_fmt_e::nv12), nullptr);
  {
    // A client's frame rate of 0 would make the frame interval a division by zero.
    vt::test::log_capture_t log;
    EXPECT_EQ(platf::make_display(platf::mem_type_e::system, "", config_at(0)), nullptr);
    EXPECT_TRUE(logged(log, error_level, "Invalid frame rate for X11 capture: 0"));
  }
}

TEST_F(x11_test, the_factory_refuses_what_x11_cannot_capture) {
  // Without a server: the display cannot open.
  unsetenv("DISPLAY");
  vt::test::log_capture_t log;
  EXPECT_EQ(platf::x11_display(static_cast<platf::mem_type_e>(2), "", config_at(60)), nullptr);
  EXPECT_TRUE(logged(log, error_level, "Could not initialize x11 display with the given hw device type"));
  EXPECT_EQ(platf::x11_display(platf::mem_type_e::system, "", config_at(60)), nullptr);
  EXPECT_TRUE(logged(log, error_level, "Could not open X11 display"));
}

TEST_F(x11_test, a_server_that_resets_when_idle_serves_every_display_the_host_opens_in_turn) {
  // Xvfb as it starts by default: it resets whenever its last client leaves and
  // drops a client that connects meanwhile. The lister closes its connection
  // just before the display opens its own, and the display closes all of its
  // connections before the next lister opens one.
  START_SERVER(x_server_t::xvfb("640x480", {}, why, x_server_t::reset_e::when_idle));
  ASSERT_EQ(platf::x11::init(), 0);
  for (int round = 0; round < 100; ++round) {
    vt::test::log_capture_t log;
    ASSERT_EQ(platf::x11_display_names(), std::vector<std::string>{"0"}) << "round " << round;
    auto disp = platf::x11_display(platf::mem_type_e::system, "", config_at(60));
    ASSERT_NE(disp, nullptr) << "round " << round;
    EXPECT_EQ(std::tie(disp->width, disp->height), std::make_tuple(640, 480));
    EXPECT_FALSE(logged(log, error_level, "Could not open X11 display")) << "round " << round;
  }
}

TEST_F(x11_test, the_shared_memory_displays_blank_picture_is_black) {
  START_SERVER(x_server_t::xvfb("640x480", {}, why));
  auto disp = platf::x11_display(platf::mem_type_e::system, "", config_at(60));
  ASSERT_NE(dynamic_cast<platf::shm_attr_t *>(disp.get()), nullptr);
  // The encoder shows the blank picture until the first capture: an image
  // whose memory held something else before must not reach the client.
  auto img = disp->alloc_img();
  ASSERT_NE(img, nullptr);
  const auto bytes = static_cast<std::size_t>(img->height) * img->row_pitch;
  std::memset(img->data, 0xA5, bytes);
  ASSERT_EQ(disp->dummy_img(img.get()), 0);
  EXPECT_EQ(std::count(img->data, img->data + bytes, 0), static_cast<std::ptrdiff_t>(bytes));
}

TEST_F(x11_test, without_a_window_system_x11_stays_unavailable_for_the_process) {
  // The answer is fixed by the first caller: run it in a fresh copy of the program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      platf::window_system = platf::window_system_e::none;
      vt::test::log_capture_t log;
      const bool first = platf::x11_display_names().empty() && logged(log, error_level, "Couldn't init x11 libraries");
      platf::window_system = platf::window_system_e::x11;
      const bool later = platf::x11_display_names().empty();
      std::exit(first && later ? 0 : 1);
    },
    ::testing::ExitedWithCode(0), "");
}

struct mode_t {
  const char *label;
  std::vector<std::string> server_args;
  bool shm;
};
void PrintTo(const mode_t &mode, std::ostream *os) {
  *os << mode.label;
}

class x11_capture_test : public x11_test, public ::testing::WithParamInterface<mode_t> {
protected:
  std::shared_ptr<platf::display_t> make(const std::string &name, int framerate = 60) {
    auto disp = platf::x11_display(platf::mem_type_e::system, name, config_at(framerate));
    if (disp) {
      EXPECT_EQ(dynamic_cast<platf::shm_attr_t *>(disp.get()) != nullptr, GetParam().shm);
    }
    return disp;
  }
};

TEST_P(x11_capture_test, frames_match_the_screen_with_the_cursor_at_the_pointer) {
  START_SERVER(x_server_t::xvfb("1920x1080", GetParam().server_args, why));
  REQUIRE_PROGRAM(xdotool, "xdotool");
  constexpr int seed = 3;
  show_pattern(0, 0, 1920, 1080, seed);
  vt::test::log_capture_t log;
  auto disp = make("");
  ASSERT_NE(disp, nullptr);
  EXPECT_EQ(logged(log, error_level, "Missing SHM extension"), !GetParam().shm);

  // Inside the picture, and at the corners where the cursor is cut off.
  for (auto [px, py] : {std::pair{300, 200}, std::pair{1919, 1079}, std::pair{0, 0}}) {
    auto cursor = move_pointer(xdotool, px, py);
    ASSERT_NE(cursor, nullptr);
    const auto *pixels = cursor->pixels;
    ASSERT_TRUE(std::any_of(pixels, pixels + cursor->width * cursor->height,
                            [](unsigned long p) { return ((p >> 24) & 0xFF) == 255; }))
      << "the server's cursor has no opaque pixel";
    bool draw = true;
    int frames = 0;
    const auto result = capture(*disp, &draw, [&](platf::img_t &img) {
      EXPECT_EQ(std::tie(img.width, img.height), std::make_tuple(1920, 1080));
      expect_frame(img, 0, 0, seed, frames == 0 ? cursor.get() : nullptr);
      draw = false;  // read once per frame: the next one comes without the cursor
      return ++frames < 2;
    });
    EXPECT_EQ(result, platf::capture_e::ok);
    EXPECT_EQ(frames, 2);
  }

  if (!GetParam().shm) {
    auto img = disp->alloc_img();
    ASSERT_EQ(disp->dummy_img(img.get()), 0);
    auto cursor = move_pointer(xdotool, 0, 0);
    expect_frame(*img, 0, 0, seed, cursor.get());
    EXPECT_EQ(disp->dummy_img(nullptr), -1);
    return;
  }

  // The display's segment and each image's own one (the server writes frames
  // straight into it): this user's only, marked for removal while attached;
  // the display's gone with the display, an image's with the image, which
  // may outlive its display.
  REQUIRE_PROGRAM(ipcs, "ipcs");
  auto img = disp->alloc_img();
  const auto &own = dynamic_cast<platf::shm_img_t &>(*img);
  EXPECT_EQ(static_cast<void *>(own.data), own.segment);
  const int shm_id = static_cast<platf::shm_attr_t &>(*disp).shm_id();
  for (const int id : {shm_id, own.shm_id}) {
    ASSERT_NE(id, -1);
    const auto line = ipcs_line(ipcs, id);
    ASSERT_GE(line.size(), 7u) << "segment " << id << " not listed";
    EXPECT_EQ(line[3], "600");
    EXPECT_EQ(line[4], std::to_string(1920 * 1080 * 4));
    EXPECT_EQ(line[6], "dest");
  }
  auto gone = [&](int id) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ipcs_line(ipcs, id).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return ipcs_line(ipcs, id).empty();
  };
  disp.reset();
  EXPECT_TRUE(gone(shm_id)) << "segment " << shm_id << " outlived its display";
  EXPECT_FALSE(ipcs_line(ipcs, own.shm_id).empty()) << "an image's segment went before the image";
  const int image_id = own.shm_id;
  img.reset();
  EXPECT_TRUE(gone(image_id)) << "segment " << image_id << " outlived its image";
}

TEST_P(x11_capture_test, a_mode_switch_asks_for_a_new_display_of_the_new_size) {
  START_SERVER(x_server_t::xvfb("1920x1080", GetParam().server_args, why));
  REQUIRE_PROGRAM(xrandr, "xrandr");
  constexpr int seed = 9;
  show_pattern(0, 0, 1920, 1080, seed);
  ASSERT_EQ(run({xrandr, "--newmode", "1280x720_t", "74.25", "1280", "1390", "1430", "1650", "720", "725", "730",
                 "750"})
              .first,
            0);
  ASSERT_EQ(run({xrandr, "--addmode", "screen", "1280x720_t"}).first, 0);
  const std::string changed = GetParam().shm ? "X dimensions changed in SHM mode, request reinit"
                                             : "X dimensions changed in non-SHM mode, request reinit";

  // Down to the added mode, then back to the server's own, whose timings are
  // all zero. The plain display checks the size before every grab; the
  // shared-memory one learns it within 2 seconds, and until then a grab of the
  // old size from a smaller screen fails instead.
  for (auto [mode, w, h, shrinks] : {std::tuple{"1280x720_t", 1280, 720, true}, std::tuple{"1920x1080", 1920, 1080, false}}) {
    auto disp = make("");
    ASSERT_NE(disp, nullptr);
    const int old_w = disp->width, old_h = disp->height;
    vt::test::log_capture_t log;
    bool draw = false, switched = false;
    const auto result = capture(*disp, &draw, until(std::chrono::steady_clock::now() + 15s, [&](platf::img_t &img) {
      EXPECT_EQ(std::tie(img.width, img.height), std::tie(old_w, old_h));
      if (!switched) {
        switched = true;
        EXPECT_EQ(run({xrandr, "--output", "screen", "--mode", mode}).first, 0);
      }
      return true;
    }));
    EXPECT_EQ(result, platf::capture_e::reinit) << "the size change was not seen";
    if (GetParam().shm && shrinks) {
      EXPECT_TRUE(logged(log, error_level, "Could not get image reply"));
    } else {
      EXPECT_TRUE(logged(log, warning_level, changed)) << mode;
    }

    disp = make("");
    ASSERT_NE(disp, nullptr);
    EXPECT_EQ(std::tie(disp->width, disp->height, disp->env_width, disp->env_height), std::tie(w, h, w, h));
    int frames = 0;
    EXPECT_EQ(capture(*disp, &draw,
                      [&](platf::img_t &img) {
                        EXPECT_EQ(std::tie(img.width, img.height), std::tie(w, h));
                        expect_frame(img, 0, 0, seed, nullptr);
                        return ++frames < 1;
                      }),
              platf::capture_e::ok);
  }
}

TEST_P(x11_capture_test, outputs_are_chosen_by_number) {
  START_SERVER(x_server_t::xvfb("1920x1080", GetParam().server_args, why));
  const struct {
    const char *name;
    bool made;
    std::vector<std::string> lines;  // logged in this order, among others
  } cases[] = {
    {"", true, {}},
    {"-1", true, {}},
    {"0", true, {"Configuring selected display (0) to stream", "Streaming display: screen with res 1920x1080 offset by 0x0"}},
    {"1", false, {"Configuring selected display (1) to stream", "Could not stream display number [1], there are only [1] displays."}},
  };
  for (const auto &c : cases) {
    vt::test::log_capture_t log;
    auto disp = make(c.name);
    EXPECT_EQ(disp != nullptr, c.made) << c.name;
    // Without shared memory the plain display selects the output again; an
    // output that fails is not tried twice.
    const int times = c.made && !GetParam().shm ? 2 : 1;
    EXPECT_EQ(count_starting(log, "Configuring selected display ("), c.lines.empty() ? 0 : times) << c.name;
    for (const auto &line : c.lines) {
      EXPECT_EQ(count_starting(log, line), times) << line;
    }
    if (disp) {
      EXPECT_EQ(std::tie(disp->offset_x, disp->offset_y, disp->width, disp->height), std::make_tuple(0, 0, 1920, 1080));
    }
  }
}

TEST_P(x11_capture_test, a_grab_the_server_refuses_asks_for_a_new_display) {
  START_SERVER(x_server_t::xvfb("640x480", GetParam().server_args, why));
  auto disp = make("");
  ASSERT_NE(disp, nullptr);
  disp->width = 4000;  // beyond the root window: the server answers with an error
  vt::test::log_capture_t log;
  bool draw = false;
  EXPECT_EQ(capture(*disp, &draw, [](platf::img_t &) { return false; }), platf::capture_e::reinit);
  EXPECT_TRUE(logged(log, error_level, GetParam().shm ? "Could not get image reply" : "XGetImage failed"));
}

// An X display number held after its server went away, so that DISPLAY leads
// nowhere while the test looks: X servers skip a number whose lock file names
// a live process, and other tests start theirs meanwhile. The number the lost
// server had when no other server took it first, else the next free one;
// DISPLAY is set to it.
class display_number_hold_t {
public:
  explicit display_number_hold_t(int first) {
    for (int number = first; number < first + 64 && path_.empty(); ++number) {
      const auto lock = "/tmp/.X" + std::to_string(number) + "-lock";
      const auto socket = "/tmp/.X11-unix/X" + std::to_string(number);
      if (::access(socket.c_str(), F_OK) == 0) {
        continue;
      }
      const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (fd < 0) {
        continue;
      }
      char text[16];
      const int n = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
      const bool written = ::write(fd, text, static_cast<std::size_t>(n)) == n;
      ::close(fd);
      if (written) {
        path_ = lock;
        setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
      } else {
        ::unlink(lock.c_str());
      }
    }
  }
  ~display_number_hold_t() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  display_number_hold_t(const display_number_hold_t &) = delete;
  display_number_hold_t &operator=(const display_number_hold_t &) = delete;
  bool held() const { return !path_.empty(); }

private:
  std::string path_;
};

// The X server goes away under a running capture (a log-out, a crash): the
// capture ends with an error, the connections close without ending the
// process, and once a server is back a new display captures from it.
TEST_P(x11_capture_test, a_lost_x_server_ends_the_capture_and_a_new_one_is_found_again) {
  START_SERVER(x_server_t::xvfb("640x480", GetParam().server_args, why));
  auto disp = make("");
  ASSERT_NE(disp, nullptr);
  const int number = std::stoi(server_->display().substr(server_->display().find(':') + 1));
  vt::test::log_capture_t log;
  bool draw = true;
  int frames = 0;
  const auto result = capture(*disp, &draw, until(std::chrono::steady_clock::now() + 20s, [&](platf::img_t &) {
    if (++frames == 2) {
      server_.reset();  // stopped by its PID, and waited for
    }
    return true;
  }));
  EXPECT_EQ(result, platf::capture_e::error);
  EXPECT_TRUE(logged(log, error_level, "The X server went away: the capture ends"));
  static_cast<platf::x11_attr_t &>(*disp).refresh();  // asked of a dead connection: fails quietly
  // The last reference may go on another thread than the one that met the
  // loss (a session's video thread): its connections close there too.
  auto closed = std::async(std::launch::async, [d = std::move(disp)]() mutable { d.reset(); });
  ASSERT_EQ(closed.wait_for(20s), std::future_status::ready) << "closing the lost connections hangs";
  {
    const display_number_hold_t hold(number);
    ASSERT_TRUE(hold.held()) << "no free X display number to hold";
    EXPECT_TRUE(platf::x11_display_names().empty());
    EXPECT_EQ(make(""), nullptr);
  }

  START_SERVER(x_server_t::xvfb("800x600", GetParam().server_args, why));
  EXPECT_EQ(platf::x11_display_names(), std::vector<std::string>{"0"});
  disp = make("");
  ASSERT_NE(disp, nullptr);
  EXPECT_EQ(std::tie(disp->width, disp->height), std::make_tuple(800, 600));
  frames = 0;
  EXPECT_EQ(capture(*disp, &draw, [&](platf::img_t &img) {
              EXPECT_EQ(std::tie(img.width, img.height), std::make_tuple(800, 600));
              return ++frames < 2;
            }),
            platf::capture_e::ok);
}

INSTANTIATE_TEST_SUITE_P(modes, x11_capture_test,
                         ::testing::Values(mode_t{"shm", {}, true}, mode_t{"xgetimage", {"-extension", "MIT-SHM"}, false}),
                         [](const auto &info) { return std::string(info.param.label); });

// Two monitors side by side and fourteen disconnected outputs.
constexpr const char *dummy_config = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
Section "Device"
  Identifier "dev0"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "mon0"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1280x720_60" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
  Modeline "1920x1080_60" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
EndSection
Section "Screen"
  Identifier "scr0"
  Device "dev0"
  Monitor "mon0"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3200 1080
    Modes "1920x1080_60" "1280x720_60"
  EndSubSection
EndSection
)";

TEST_F(x11_test, outputs_of_a_desktop_with_two_monitors) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "Xorg takes a configuration file of our own only from root";
  }
  vt::test::temp_dir_t dir;
  START_SERVER(x_server_t::xorg(dir, dummy_config, why));
  REQUIRE_PROGRAM(xrandr, "xrandr");
  ASSERT_EQ(run({xrandr, "--output", "DUMMY0", "--mode", "1920x1080_60", "--pos", "0x0"}).first, 0);
  ASSERT_EQ(run({xrandr, "--addmode", "DUMMY1", "1280x720_60"}).first, 0);
  ASSERT_EQ(run({xrandr, "--output", "DUMMY1", "--mode", "1280x720_60", "--right-of", "DUMMY0"}).first, 0);
  ASSERT_EQ(run({xrandr, "--fb", "3200x1080"}).first, 0);
  constexpr int seed = 5;
  show_pattern(0, 0, 3200, 1080, seed);

  {
    vt::test::log_capture_t log;
    const auto names = platf::x11_display_names();
    ASSERT_GE(names.size(), 3u);
    for (std::size_t k = 0; k < names.size(); ++k) {
      EXPECT_EQ(names[k], std::to_string(k));
    }
    EXPECT_TRUE(logged(log, info_level, "Detected display: DUMMY0 (id: 0)DUMMY0 connected: 1"));
    EXPECT_TRUE(logged(log, info_level, "Detected display: DUMMY2 (id: 2)DUMMY2 connected: 0"));
  }

  const int outputs = static_cast<int>(platf::x11_display_names().size());
  const struct {
    std::string name;
    bool made;
    int x, y, w, h;
    std::string line;
  } cases[] = {
    {"0", true, 0, 0, 1920, 1080, "Streaming display: DUMMY0 with res 1920x1080 offset by 0x0"},
    {"1", true, 1920, 0, 1280, 720, "Streaming display: DUMMY1 with res 1280x720 offset by 1920x0"},
    {"2", true, 0, 0, 3200, 1080, "Couldn't get requested display info, defaulting to recording entire virtual desktop"},
    {std::to_string(outputs), false, 0, 0, 0, 0,
     "Could not stream display number [" + std::to_string(outputs) + "], there are only [" + std::to_string(outputs) +
       "] displays."},
  };
  for (const auto &c : cases) {
    vt::test::log_capture_t log;
    auto disp = platf::x11_display(platf::mem_type_e::system, c.name, config_at(60));
    EXPECT_EQ(count_starting(log, c.line), 1) << c.name;
    ASSERT_EQ(disp != nullptr, c.made) << c.name;
    if (!disp) {
      continue;
    }
    EXPECT_EQ(std::tie(disp->offset_x, disp->offset_y, disp->width, disp->height), std::tie(c.x, c.y, c.w, c.h))
      << c.name;
    EXPECT_EQ(std::tie(disp->env_width, disp->env_height), std::make_tuple(3200, 1080));
    bool draw = false;
    int frames = 0;
    EXPECT_EQ(capture(*disp, &draw,
                      [&](platf::img_t &img) {
                        expect_frame(img, c.x, c.y, seed, nullptr);
                        return ++frames < 1;
                      }),
              platf::capture_e::ok);
  }
}

} // namespace
