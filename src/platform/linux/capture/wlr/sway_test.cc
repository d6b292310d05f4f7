// Wayland capture against sway headless with two outputs: HEADLESS-1
// 1920x1080 at (0, 0) and HEADLESS-2 2560x1440 at (1920, 0). sway's pixman
// renderer offers screencopy into shared memory only, and Mesa's Wayland EGL
// here cannot import DMA-BUFs: the picture itself is tested against the fake
// compositor (wlr_test.cc).
#include "src/config/config.h"
#include "src/platform/linux/capture/wlr/display_wlr.h"
#include "src/platform/linux/capture/wlr/wayland_wlr.h"
#include "src/platform/linux/capture/wlr/wlr.h"
#include "src/platform/linux/platform.h"
#include "src/platform/linux/runtime/gpu_libraries.h"
#include "src/platform/linux/runtime/sources.h"
#include "src/testing/log_capture.h"
#include "support/sway.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Compared with the severity numbers in the captured log entries.
constexpr int info_level = 2, warning_level = 3, error_level = 4;

// True if some entry has this severity and exactly this text; a message that merely contains the
// text does not count.
bool logged(const vt::test::log_capture_t &log, int severity, const std::string &text) {
  const auto entries = log.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto &e) { return e.severity == severity && e.message == text; });
}

video::config_t config_at(int framerate) {
  video::config_t config;
  config.framerate = framerate;
  return config;
}

// Keeps an environment variable as the test found it.
class env_guard_t {
public:
  // Copies the value, since a later setenv() may invalidate what getenv() returned. Only the
  // pointer to the name is kept, so the name must outlive the guard.
  explicit env_guard_t(const char *name) : name_(name) {
    if (const char *value = std::getenv(name)) {
      saved_ = value;
    }
  }
  ~env_guard_t() {
    // Unset and empty are kept apart: a variable that was empty comes back as empty, one that was
    // absent is removed.
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

private:
  const char *name_;
  std::optional<std::string> saved_;
};

// The tests share one sway process. The environment guard is a member, so it is made before
// SetUp() and restores WAYLAND_DISPLAY after each test, which leaves a test free to change or
// unset it.
class sway_test : public ::testing::Test {
protected:
  // A failed start, or a layout that never settles, leaves sway_ null and the reason in why_;
  // SetUp() then reports it for each test.
  static void SetUpTestSuite() {
    std::string why;
    sway_ = vt::test::sway_t::start(2,
                                    "output HEADLESS-1 mode 1920x1080@60Hz position 0 0\n"
                                    "output HEADLESS-2 mode 2560x1440@60Hz position 1920 0\n",
                                    why)
              .release();
    why_ = why;
    if (sway_ && !wait_for_layout()) {
      why_ = "sway did not lay its outputs out: " + sway_->output();
      delete std::exchange(sway_, nullptr);
    }
  }
  static void TearDownTestSuite() { delete std::exchange(sway_, nullptr); }

  // Without sway a test is skipped, unless services_required() turns that into a failure.
  void SetUp() override {
    if (!sway_) {
      if (vt::test::services_required()) {
        FAIL() << why_;
      }
      GTEST_SKIP() << why_;
    }
    setenv("WAYLAND_DISPLAY", sway_->socket().c_str(), 1);
  }

  // Until both outputs show the configured modes and places.
  static bool wait_for_layout() {
    // Lists the monitors anew on each try, with a pause of 20 ms between tries, so 20 s allow for
    // 1000 tries at most.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto monitors = wl::list_monitors(sway_->socket().c_str());
      // The count is checked first, so a list that is still too short is not indexed.
      if (monitors.size() == 2 && monitors[0]->viewport.width == 1920 && monitors[1]->viewport.width == 2560 &&
          monitors[1]->viewport.offset_x == 1920) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  env_guard_t wayland_display_{"WAYLAND_DISPLAY"};
  static inline vt::test::sway_t *sway_ = nullptr;
  static inline std::string why_;
};

TEST_F(sway_test, lists_the_outputs_in_order_with_the_desktop_size) {
  vt::test::log_capture_t log;
  EXPECT_EQ(platf::wl_display_names(), (std::vector<std::string>{"HEADLESS-1", "HEADLESS-2"}));
  // The desktop spans both outputs: 1920 + 2560 = 4480 wide, and as high as the taller one, 1440.
  EXPECT_EQ(wl::env_width, 4480);
  EXPECT_EQ(wl::env_height, 1440);
  EXPECT_TRUE(logged(log, info_level, "[wlgrab] -------- Start of Wayland monitor list --------"));
  EXPECT_TRUE(logged(log, info_level, "[wlgrab] --------- End of Wayland monitor list ---------"));

  const auto monitors = wl::list_monitors();
  ASSERT_EQ(monitors.size(), 2u);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto &m = *monitors[i];
    EXPECT_EQ(m.output, nullptr) << "handles are released with the connection";
    EXPECT_TRUE(logged(log, info_level,
                       "[wlgrab] Monitor " + std::to_string(i) + " is " + m.name + ": " + m.description));
  }
  const auto &a = monitors[0]->viewport;
  const auto &b = monitors[1]->viewport;
  EXPECT_EQ(monitors[0]->name, "HEADLESS-1");
  EXPECT_EQ((std::vector<int>{a.offset_x, a.offset_y, a.width, a.height}), (std::vector<int>{0, 0, 1920, 1080}));
  EXPECT_EQ(monitors[1]->name, "HEADLESS-2");
  EXPECT_EQ((std::vector<int>{b.offset_x, b.offset_y, b.width, b.height}),
            (std::vector<int>{1920, 0, 2560, 1440}));
  EXPECT_EQ(wl::probe_display(), 0);
  // Decided once for the process.
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(wl::probe_display(), 0);
}

// Indices start at 0, so "1" is the second output and "2" is already out of range. Whatever
// matches neither a name nor a valid index, the empty string included, selects the first output
// instead of failing.
TEST_F(sway_test, a_name_selects_an_output_by_its_xdg_name_or_its_index) {
  ASSERT_EQ(platf::wl_display_names().size(), 2u);
  const struct {
    // The expected offset and width tell the outputs apart: 0 and 1920 mean HEADLESS-1, 1920 and
    // 2560 mean HEADLESS-2.
    const char *name;
    int offset_x;
    int width;
  } cases[] = {
    {"", 0, 1920},           {"HEADLESS-2", 1920, 2560}, {"HEADLESS-1", 0, 1920}, {"1", 1920, 2560},
    {"2", 0, 1920},          {"-1", 0, 1920},            {"-", 0, 1920},
    {"headless-2", 0, 1920},  // names compare exactly, and the text reads as no valid index
  };
  for (const auto &c : cases) {
    // A new capture per case, so the frame rate message has to come from this case's display.
    vt::test::log_capture_t log;
    // A GPU-memory display needs no EGL: it only hands descriptors on.
    const auto display = platf::wl_display(platf::mem_type_e::vaapi, c.name, config_at(60));
    ASSERT_TRUE(display) << c.name;
    EXPECT_EQ(display->offset_x, c.offset_x) << c.name;
    EXPECT_EQ(display->offset_y, 0) << c.name;
    EXPECT_EQ(display->width, c.width) << c.name;
    // The desktop size stays the same whichever output was selected.
    EXPECT_EQ(display->env_width, 4480) << c.name;
    EXPECT_EQ(display->env_height, 1440) << c.name;
    EXPECT_TRUE(logged(log, info_level, "[wlgrab] Requested frame rate [60fps]")) << c.name;
  }
}

// Discovery records the source in process-wide state, and both display_names() and make_display()
// are then expected to go by it.
TEST_F(sway_test, discovery_with_capture_wlr_records_wayland_and_the_factory_uses_it) {
  const auto saved = config::video.capture;
  config::video.capture = "wlr";
  vt::test::log_capture_t log;
  EXPECT_EQ(platf::discover_capture_sources(), 0);
  // Compares the whole value, so a further source recorded next to Wayland would fail here.
  EXPECT_EQ(platf::sources.load(), static_cast<std::uint64_t>(platf::source_e::wayland));
  EXPECT_EQ(platf::window_system.load(), platf::window_system_e::wayland);
  EXPECT_EQ(platf::display_names(platf::mem_type_e::system),
            (std::vector<std::string>{"HEADLESS-1", "HEADLESS-2"}));

  const auto display = platf::make_display(platf::mem_type_e::vaapi, "HEADLESS-2", config_at(30));
  ASSERT_TRUE(display);
  EXPECT_EQ(display->offset_x, 1920);
  EXPECT_TRUE(logged(log, info_level, "Screencasting with Wayland's protocol"));
  // The factory lists the outputs first: a name no output has is refused there.
  EXPECT_FALSE(platf::make_display(platf::mem_type_e::vaapi, "headless-2", config_at(30)));
  // Given the same text, wl_display() on its own falls back to the first output, as the case table
  // above shows.
  EXPECT_TRUE(logged(log, error_level, "Selected capture output is unavailable: [headless-2]"));
  config::video.capture = saved;
}

// Uses one display_t for three attempts in turn: no variable, an explicit socket, and a path where
// nothing listens.
TEST_F(sway_test, without_wayland_display_nothing_is_listed_or_made) {
  unsetenv("WAYLAND_DISPLAY");
  vt::test::log_capture_t log;
  EXPECT_TRUE(platf::wl_display_names().empty());
  EXPECT_FALSE(platf::wl_display(platf::mem_type_e::vaapi, "", config_at(60)));
  wl::display_t display;
  EXPECT_EQ(display.init(), -1);
  EXPECT_TRUE(logged(log, error_level, "[wayland] Environment variable WAYLAND_DISPLAY has not been defined"));
  // A name is used as it is, without the environment.
  EXPECT_EQ(display.init(sway_->socket().c_str()), 0);
  // The display is connected at this point, so the check of get() also shows that a failed init()
  // does not leave the earlier connection in place.
  EXPECT_EQ(display.init("/nonexistent/wayland-0"), -1);
  EXPECT_EQ(display.get(), nullptr);
  EXPECT_TRUE(logged(log, error_level, "[wayland] Couldn't connect to Wayland display: /nonexistent/wayland-0"));
}

// Covers two refusals: a system-memory display is not made when EGL cannot import DMA-BUFs, and a
// capture that is offered shared memory only ends with reinit, for both the system-memory and the
// GPU-memory display.
TEST_F(sway_test, system_memory_capture_is_refused_without_dma_buf_import_and_shm_frames_ask_for_reinit) {
  if (!egl::load_egl()) {
    GTEST_SKIP() << "no EGL library";
  }
  // Mesa unloads its software driver with the last EGL display, and what the
  // driver still held then reads as a leak: kept loaded, it stays reachable.
  dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
  vt::test::log_capture_t log;
  EXPECT_FALSE(platf::wl_display(platf::mem_type_e::system, "", config_at(60)));
  EXPECT_TRUE(logged(log, error_level, "Missing extension: [EGL_EXT_image_dma_buf_import]"));

  // Past that check the display is complete; sway offers shared memory only.
  auto ram = std::make_shared<wl::wlr_ram_t>(platf::mem_type_e::system);
  // Built by hand to get around the import check that refused it above, so that its capture loop
  // can run.
  ASSERT_EQ(ram->init(platf::mem_type_e::system, "", config_at(60)), 0);
  ASSERT_TRUE(ram->attach_egl(egl::make_display_without_dmabuf_for_test(EGL_PLATFORM_WAYLAND_KHR, ram->connection())));
  auto vram = platf::wl_display(platf::mem_type_e::cuda, "HEADLESS-2", config_at(60));
  ASSERT_TRUE(vram);
  for (const auto &display : {std::shared_ptr<platf::display_t>(ram), vram}) {
    bool cursor = true;
    int pushes = 0;
    // The push callback asks to stop at the 100th frame, so a capture that went on by mistake
    // would still end. The other callback always supplies an image, so a lack of images cannot be
    // what stops it.
    const auto status = display->capture(
      [&](std::shared_ptr<platf::img_t> &&, bool) { return ++pushes < 100; },
      [&](std::shared_ptr<platf::img_t> &img) {
        img = display->alloc_img();
        return true;
      },
      &cursor);
    EXPECT_EQ(status, platf::capture_e::reinit);
    EXPECT_EQ(pushes, 0) << "no frame is pushed, not even as missing";
  }
  // Two warnings for two displays: each capture gives up at its first refused frame and does not
  // retry.
  const auto entries = log.entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto &e) {
                            return e.severity == warning_level && e.message == "[wayland] SHM capture not implemented";
                          }),
            2);
}

} // namespace
