// The KMS back-end on a scripted card: plane numbering, card refusal, the
// display's refresh and both capture loops, pacing, the cursor plane and the
// HDR metadata, and the bad input a kernel or a compositor can hand it.
#include "src/platform/linux/capture/kms/display_kms.h"
#include "src/platform/linux/capture/kms/kms.h"
#include "src/platform/linux/capture/kms/testing/fake_card.h"

#include "src/config/config.h"
#include "src/platform/linux/runtime/gpu_libraries.h"
#include "src/platform/linux/runtime/sources.h"
#include "src/testing/log_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace platf::kms {
namespace {

using testing::fake_card_t;
using testing::fake_drm_t;
using testing::plane_type_overlay;
using testing::plane_type_primary;

// These numbers are compared with == against the severity of captured entries, so a message logged
// one level higher or lower than a test expects fails it.
constexpr int verbose_level = 0;
constexpr int debug_level = 1;
constexpr int info_level = 2;
constexpr int warning_level = 3;
constexpr int error_level = 4;
constexpr int fatal_level = 5;

// Gives the loader pointer a non-null value, which is enough for code that only asks whether
// libgbm is there, while code that really creates a device gets null and takes its failure path.
gbm_device *no_gbm(int) {
  return nullptr;
}

// The severity must match exactly, but the text may sit anywhere in the message, so tests can
// leave out tails that vary, such as an errno string.
bool logged(const vt::test::log_capture_t &log, int severity, const std::string &text) {
  const auto entries = log.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto &e) { return e.severity == severity && e.message.find(text) != std::string::npos; });
}

// Counts at whatever severity, for tests where a repeated message would be as wrong as an absent
// one.
int count_logged(const vt::test::log_capture_t &log, const std::string &text) {
  const auto entries = log.entries();
  return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const auto &e) {
    return e.message.find(text) != std::string::npos;
  }));
}

// Value-initialised first, so a display under test sees defaults for everything but the frame
// rate.
video::config_t config_at(int framerate) {
  video::config_t config{};
  config.framerate = framerate;
  return config;
}

// A pixel that tells where it came from.
std::uint32_t pattern(int x, int y) {
  // The column fills the low 16 bits and the low byte of the row sits above it, so pattern(1925,
  // 7) is 0xFF070785. Rows 256 apart look alike, while a shift from one monitor to the other (1920
  // columns) shows.
  return 0xFF000000u | (static_cast<std::uint32_t>(y & 0xFF) << 16) | static_cast<std::uint32_t>(x & 0xFFFF);
}

// Steps by the image's own row pitch, not width * 4, so padded rows read correctly. With a pitch
// of 7680, pixel (5, 7) starts at byte 7 * 7680 + 20 = 53780. The memcpy avoids an unaligned or
// aliased read.
std::uint32_t pixel_of(const img_t &img, int x, int y) {
  std::uint32_t p;
  std::memcpy(&p, img.data + static_cast<std::size_t>(y) * img.row_pitch + static_cast<std::size_t>(x) * 4, 4);
  return p;
}

// The code under test reads process-wide globals: the libgbm pointer, the window system and two
// config strings. The fixture puts them in a known state before a test and restores or clears them
// afterwards, so tests don't depend on the order they run in.
class kms_test : public ::testing::Test {
protected:
  void SetUp() override {
    saved_gbm_ = egl::gbm_create_device;
    egl::gbm_create_device = &no_gbm;  // loaded, as far as the names lister asks
    // With no window system and no capture or encoder setting, tests start from neutral ground;
    // those about X11, Wayland, "kms" or "nvenc" set these themselves.
    window_system = window_system_e::none;
    config::video.capture.clear();
    config::video.encoder.clear();
  }
  void TearDown() override {
    egl::gbm_create_device = saved_gbm_;
    window_system = window_system_e::none;
    config::video.capture.clear();
    config::video.encoder.clear();
  }

  // Two monitors side by side on one 3840x1080 framebuffer, each CRTC with a
  // primary plane and a cursor plane, as a two-output virtual GPU shows.
  struct desktop_t {
    // Points at a card owned by drm_, so it is good only while the fixture lives.
    fake_card_t *card;
    std::uint32_t fb, crtc0, crtc1, primary0, primary1, cursor0, cursor1;
  };
  // Plane numbers follow the order planes are added, and the cursor planes take none, so primary0
  // is display "0" and primary1 is display "1". Many tests rely on this order.
  desktop_t two_monitors(const std::string &name = "card0") {
    desktop_t d{};
    d.card = &drm_.add_card(name);
    d.fb = d.card->add_fb(3840, 1080);
    d.card->fill(d.fb, pattern);
    // 15 is the connector type that connector_type_of gives for "Virtual".
    d.crtc0 = d.card->add_crtc(0, 0, 1920, 1080, 15);
    d.crtc1 = d.card->add_crtc(1920, 0, 1920, 1080, 15);
    // The last argument pairs a plane with a CRTC by position: 1 for the first, 2 for the second.
    // That is how a display on CRTC index 1 finds cursor1 and not cursor0.
    d.primary0 = d.card->add_plane(plane_type_primary, d.crtc0, d.fb, 1);
    d.cursor0 = d.card->add_cursor_plane(1);
    d.primary1 = d.card->add_plane(plane_type_primary, d.crtc1, d.fb, 2);
    d.cursor1 = d.card->add_cursor_plane(2);
    return d;
  }

  template <class D>
  std::shared_ptr<D> make(mem_type_e mem_type, const std::string &name, int framerate = 60) {
    // init looks its card up in card_descriptors, which this scan fills; without it init refuses
    // the card. Tests that want the scan and the card to disagree call init themselves instead of
    // using this helper.
    kms_display_names(mem_type_e::system);
    auto disp = std::make_shared<D>(mem_type);
    if (disp->init(name, config_at(framerate)) != 0) {
      return nullptr;
    }
    return disp;
  }

  // Swaps in the test reader after init, and only if init succeeded, so capture tests get real
  // pixel values although no GBM device can be made here. Tests that cast reader to cpu_reader_t
  // depend on this.
  std::shared_ptr<display_ram_t> make_ram(const std::string &name) {
    auto disp = make<display_ram_t>(mem_type_e::system, name);
    if (disp) {
      disp->reader = std::make_unique<testing::cpu_reader_t>();
    }
    return disp;
  }

  // Must outlive the displays, which hold descriptors on its cards. Displays local to a test body
  // go first, and so does cursor_test's disp_, because members of a derived class are destroyed
  // before those of its base.
  fake_drm_t drm_;
  egl::gbm_create_device_fn saved_gbm_ = nullptr;
};

// Captures with a script: `frames` pushes at most, then stops; `between`
// runs after each push (to change the card between frames).
struct run_t {
  // Holding the images here keeps them out of reuse: the pull callback below passes over an image
  // that has a second owner. An entry may be null when a RAM display had no frame.
  std::vector<std::shared_ptr<img_t>> pushed;
  // Runs parallel to pushed: entry n tells whether push n carried a new frame.
  std::vector<bool> captured;
  std::vector<std::shared_ptr<img_t>> pool;
  std::function<void(int)> between;
  int frames = 1;
  bool cursor = true;

  // Runs the display's own loop to its end and returns its verdict. The push count starts at 0 on
  // each call, but pushed, captured and pool carry over, so a run_t used twice keeps adding to the
  // same lists.
  capture_e capture(display_t &disp) {
    int pushes = 0;
    auto push = [&](std::shared_ptr<img_t> &&img, bool frame) {
      pushed.push_back(std::move(img));
      captured.push_back(frame);
      if (between) {
        // Counts before calling, so the script sees 1 for the first push, and what it changes on
        // the card takes effect from the next frame.
        between(++pushes);
      } else {
        ++pushes;
      }
      // False ends the loop. With frames = 3, pushes 1 and 2 return true and push 3 returns false,
      // so exactly three images arrive unless the display stops earlier.
      return pushes < frames;
    };
    auto pull = [&](std::shared_ptr<img_t> &out) {
      // Reuse an image nobody else holds, as the capture thread's pool does.
      for (auto &img : pool) {
        // The loop variable is a reference, so it adds no owner: a count of 1 means only the pool
        // holds the image. Copying the pointer in the loop would make the count at least 2 and
        // nothing would be reused.
        if (img.use_count() == 1) {
          out = img;
          return true;
        }
      }
      pool.push_back(disp.alloc_img());
      out = pool.back();
      return true;
    };
    return disp.capture(push, pull, &cursor);
  }
};

// ---------------------------------------------------------------------------
// Discovery

TEST_F(kms_test, two_monitors_on_one_framebuffer_get_names_and_a_desktop) {
  two_monitors();
  vt::test::log_capture_t log;
  EXPECT_EQ(kms_display_names(mem_type_e::system), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(env_width, 3840);
  EXPECT_EQ(env_height, 1080);
  ASSERT_EQ(card_descriptors.size(), 1u);
  EXPECT_EQ(card_descriptors[0].path, "card0");
  const auto &monitors = card_descriptors[0].crtc_to_monitor;
  ASSERT_EQ(monitors.size(), 2u);
  // The map is ordered by CRTC id, so begin() is the left monitor's CRTC and rbegin() the right
  // one's.
  EXPECT_EQ(monitors.begin()->second.monitor_index, 0u);
  EXPECT_EQ(monitors.rbegin()->second.monitor_index, 1u);
  EXPECT_EQ(monitors.rbegin()->second.viewport.offset_x, 1920);
  EXPECT_TRUE(logged(log, debug_level, "Desktop resolution: 3840x1080"));
  EXPECT_TRUE(logged(log, debug_level, "Format [XR24, AR24]"));
  EXPECT_EQ(drm_.open_descriptors(), 0) << "cards are closed after the scan";
}

// The readable planes that show something get numbers: card0's primary takes 0, the unreadable
// overlay none, the next overlay 1, the idle one none, and card1's primary continues with 2.
// Connector counts run across cards in the same way, but per connector type.
TEST_F(kms_test, numbering_counts_overlays_skips_unreadable_planes_and_shares_connector_counts) {
  auto &a = drm_.add_card("card0");
  const auto fb = a.add_fb(1920, 1080);
  const auto crtc = a.add_crtc(0, 0, 1920, 1080, 11);
  a.add_crtc(0, 0, 1280, 720, 11);  // a second HDMI-A connector, no plane on it
  a.add_plane(plane_type_primary, crtc, fb, 1);
  const auto broken = a.add_plane(plane_type_overlay, crtc, fb, 1);
  a.plane(broken).unreadable = true;
  a.add_plane(plane_type_overlay, crtc, fb, 1);
  a.add_plane(plane_type_overlay, 0, 0, 1);  // shows nothing
  auto &b = drm_.add_card("card1");
  const auto fb_b = b.add_fb(800, 600);
  const auto crtc_b = b.add_crtc(0, 0, 800, 600, 11);
  b.add_plane(plane_type_primary, crtc_b, fb_b, 1);

  vt::test::log_capture_t log;
  EXPECT_EQ(kms_display_names(mem_type_e::system), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(logged(log, error_level, "Couldn't get drm plane [3]: "));
  ASSERT_EQ(card_descriptors.size(), 2u);
  const auto &m0 = card_descriptors[0].crtc_to_monitor;
  // Primary and overlay share one CRTC, so its entry is written with 0 and then with 1.
  EXPECT_EQ(m0.at(crtc).monitor_index, 1u) << "the CRTC keeps the number of its last plane";
  std::vector<std::uint32_t> indices;
  for (const auto &cd : card_descriptors) {
    for (const auto &[id, m] : cd.crtc_to_monitor) {
      indices.push_back(m.index);
    }
  }
  // Three HDMI-A connectors in all: two on card0 count 1 and 2, and card1's continues with 3. The
  // second one on card0 is counted although no plane shows it.
  EXPECT_EQ(indices, (std::vector<std::uint32_t>{1, 2, 3}));
  // The monitors all start at the origin and overlap, so the desktop is as wide as the widest one,
  // not the 2720 that 1920 + 800 would add up to.
  EXPECT_EQ(env_width, 1920);
}

TEST_F(kms_test, a_fresh_counter_per_card_numbers_from_one) {
  auto &a = drm_.add_card("card0");
  a.add_crtc(0, 0, 1, 1, 11);
  a.add_crtc(0, 0, 1, 1, 11);
  drm_.add_card("card1").add_crtc(0, 0, 1, 1, 11);
  card_t c0, c1;
  ASSERT_EQ(c0.init("/dev/dri/card0"), 0);
  ASSERT_EQ(c1.init("/dev/dri/card1"), 0);
  // The caller owns the counter, and that decides the numbering: after card0 has used up 1 and 2,
  // card1 gets 3 from the shared counter but 1 from a fresh one.
  conn_type_count_t shared;
  c0.monitors(shared);
  EXPECT_EQ(c1.monitors(shared).at(0).index, 3u);
  conn_type_count_t fresh;
  EXPECT_EQ(c1.monitors(fresh).at(0).index, 1u);
}

TEST_F(kms_test, unreadable_framebuffer_and_crtc_are_skipped_with_errors) {
  auto d = two_monitors();
  d.card->unreadable_crtcs.insert(d.crtc0);
  vt::test::log_capture_t log;
  // The plane whose CRTC cannot be read takes no number, so the right monitor, usually "1", is
  // listed as "0".
  EXPECT_EQ(kms_display_names(mem_type_e::system), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(logged(log, error_level, "Couldn't get CRTC info: "));
  d.card->unreadable_crtcs.clear();
  d.card->fbs.at(d.fb).unreadable = true;
  // Both primary planes show the same framebuffer, so one unreadable framebuffer leaves nothing to
  // list.
  EXPECT_TRUE(kms_display_names(mem_type_e::system).empty());
  EXPECT_TRUE(logged(log, error_level, "Couldn't get drm fb for plane [" + std::to_string(d.fb) + "]: "));
}

struct hint_case_t {
  window_system_e ws;
  const char *capture;
  int level;
};

TEST_F(kms_test, hidden_handles_print_the_capability_hint_and_keep_the_descriptor) {
  auto d = two_monitors();
  d.card->hide_handles = true;
  // Only X11 without a capture setting lowers the hint to an error. X11 with "kms" asked for,
  // Wayland and no window system at all get it as fatal.
  for (const auto &c : {hint_case_t{window_system_e::none, "", fatal_level},
                        hint_case_t{window_system_e::wayland, "", fatal_level},
                        hint_case_t{window_system_e::x11, "", error_level},
                        hint_case_t{window_system_e::x11, "kms", fatal_level}}) {
    window_system = c.ws;
    config::video.capture = c.capture;
    vt::test::log_capture_t log;
    EXPECT_TRUE(kms_display_names(mem_type_e::system).empty());
    EXPECT_TRUE(logged(log, error_level,
                       "Couldn't get handle for DRM Framebuffer [" + std::to_string(d.fb) + "]: Probably not permitted"));
    EXPECT_TRUE(logged(log, c.level, "You must run [sudo setcap cap_sys_admin+p $(readlink -f $(which vantorel))]"))
      << c.capture;
    EXPECT_EQ(count_logged(log, "You must run"), 1) << "the card's plane walk ends at the first such plane";
    ASSERT_EQ(card_descriptors.size(), 1u);
    // The walk stopped before a viewport was filled in, so the kept descriptor has its monitors
    // but with zero sizes.
    EXPECT_EQ(card_descriptors[0].crtc_to_monitor.begin()->second.viewport.width, 0);
  }
}

TEST_F(kms_test, missing_or_unlistable_dri_and_missing_gbm_give_no_names) {
  two_monitors();
  // A good scan has to come first: the checks below show that its single descriptor survives the
  // failed scans that follow.
  ASSERT_EQ(kms_display_names(mem_type_e::system).size(), 2u);
  vt::test::log_capture_t log;
  drm_.dri_listable = false;
  EXPECT_TRUE(kms_display_names(mem_type_e::system).empty());
  EXPECT_TRUE(logged(log, error_level, "Couldn't list /dev/dri: "));
  EXPECT_EQ(card_descriptors.size(), 1u) << "an unlistable directory keeps the last scan";
  // The directory is still marked unlistable here, so getting the "Couldn't find" warning shows
  // that existence is tested before listing.
  drm_.dri_exists = false;
  EXPECT_TRUE(kms_display_names(mem_type_e::system).empty());
  EXPECT_TRUE(logged(log, warning_level, "Couldn't find /dev/dri, kmsgrab won't be enabled"));
  EXPECT_EQ(card_descriptors.size(), 1u) << "an early return keeps the last scan";
  drm_.dri_exists = true;
  // Listing would still fail at this point too, so the libgbm warning must not depend on a
  // successful listing.
  egl::gbm_create_device = nullptr;
  EXPECT_TRUE(kms_display_names(mem_type_e::system).empty());
  EXPECT_TRUE(logged(log, warning_level, "libgbm not initialized"));
}

// The card's driver name is "fake", so a CUDA scan passes over it. Asking for the "nvenc" encoder
// turns the refusal into a warning, and both monitors are listed.
TEST_F(kms_test, cuda_skips_cards_that_are_not_nvidia_unless_nvenc_is_asked_for) {
  two_monitors();
  vt::test::log_capture_t log;
  EXPECT_TRUE(kms_display_names(mem_type_e::cuda).empty());
  EXPECT_TRUE(logged(log, debug_level, "\"card0\" is not a CUDA device"));
  config::video.encoder = "nvenc";
  EXPECT_EQ(kms_display_names(mem_type_e::cuda).size(), 2u);
  EXPECT_TRUE(logged(log, warning_level, "Using NVENC with your display connected to a different GPU"));
}

// Does not use the fixture, so no scripted card is set up and the scan looks at the real machine.
// It therefore has to save and restore the libgbm pointer itself.
TEST(kms_machine_test, a_machine_without_dri_lists_nothing) {
  if (access("/dev/dri", F_OK) == 0) {
    GTEST_SKIP() << "this machine has /dev/dri (the guest test reads a real card)";
  }
  const auto saved = egl::gbm_create_device;
  egl::gbm_create_device = &no_gbm;
  vt::test::log_capture_t log;
  EXPECT_TRUE(kms_display_names(mem_type_e::system).empty());
  EXPECT_TRUE(logged(log, warning_level, "Couldn't find /dev/dri, kmsgrab won't be enabled"));
  // The factory must come back empty as well, with no plane to bind even for the empty name.
  EXPECT_FALSE(kms_display(mem_type_e::system, "", config_at(60)));
  egl::gbm_create_device = saved;
}

// ---------------------------------------------------------------------------
// Card access

struct atomic_case_t {
  window_system_e ws;
  const char *capture;
  int result;
};

// The refusal needs both conditions, X11 and a capture setting other than "kms": "" and "wlr" are
// turned away, "kms" gets through, and Wayland or no window system is accepted whatever the driver
// lacks.
TEST_F(kms_test, a_card_without_atomic_is_refused_under_x11_unless_kms_is_asked_for) {
  drm_.add_card("card0").atomic = false;
  for (const auto &c : {atomic_case_t{window_system_e::x11, "", -1}, atomic_case_t{window_system_e::x11, "wlr", -1},
                        atomic_case_t{window_system_e::x11, "kms", 0}, atomic_case_t{window_system_e::wayland, "", 0},
                        atomic_case_t{window_system_e::none, "", 0}}) {
    window_system = c.ws;
    config::video.capture = c.capture;
    vt::test::log_capture_t log;
    card_t card;
    EXPECT_EQ(card.init("/dev/dri/card0"), c.result) << c.capture;
    EXPECT_TRUE(logged(log, warning_level, "GPU driver doesn't support atomic mode-setting: /dev/dri/card0"));
    // Exactly one of the two follow-up lines may appear: the refusal notice with result -1, the
    // cursor warning with result 0.
    EXPECT_EQ(logged(log, info_level, "Avoiding KMS capture under X11 due to lack of atomic mode-setting"), c.result != 0);
    EXPECT_EQ(logged(log, warning_level, "Cursor capture may fail without atomic mode-setting support!"), c.result == 0);
  }
}

// The card's settings pile up from step to step, so the later blocks still run with the unopenable
// render node and without a driver name. Only the lack of universal planes or of the device itself
// makes init fail.
TEST_F(kms_test, card_refusals_and_render_node_fallbacks) {
  auto &card = drm_.add_card("card0");
  {
    vt::test::log_capture_t log;
    card_t c;
    EXPECT_EQ(c.init("/dev/dri/card0"), 0);
    EXPECT_TRUE(logged(log, warning_level, "No render device name for: /dev/dri/card0"));
    EXPECT_TRUE(logged(log, info_level, "/dev/dri/card0 -> fake"));
    // With no render node to open, the card descriptor is duplicated. The copy has its own number,
    // so two descriptors are open and both have to be closed with the card.
    EXPECT_GE(c.render_fd, 0);
    EXPECT_NE(c.render_fd, c.fd);
    EXPECT_EQ(drm_.open_descriptors(), 2);
  }
  EXPECT_EQ(drm_.open_descriptors(), 0) << "the duplicate is closed with the card";
  card.render_node = "/dev/dri/renderD128";
  // The node now has a name but cannot be opened. That too is only a warning, and init still
  // returns 0.
  card.render_opens = false;
  card.driver.reset();
  {
    vt::test::log_capture_t log;
    card_t c;
    EXPECT_EQ(c.init("/dev/dri/card0"), 0);
    EXPECT_TRUE(logged(log, warning_level, "Couldn't open render node: /dev/dri/renderD128: "));
    EXPECT_TRUE(logged(log, info_level, "/dev/dri/card0 -> UNKNOWN"));
  }
  card.universal_planes = false;
  vt::test::log_capture_t log;
  card_t c;
  EXPECT_EQ(c.init("/dev/dri/card0"), -1);
  EXPECT_TRUE(logged(log, error_level, "GPU driver doesn't support universal planes: /dev/dri/card0"));
  card_t missing;
  EXPECT_EQ(missing.init("/dev/dri/card7"), -1);
  EXPECT_TRUE(logged(log, error_level, "Couldn't open: /dev/dri/card7: No such file or directory"));
}

// The older query reports neither a fourcc nor a modifier, so the code fills in XR24 and the
// "invalid" modifier, and only the first plane has a handle.
TEST_F(kms_test, the_legacy_framebuffer_query_gives_xr24_without_modifier) {
  auto d = two_monitors();
  d.card->fbs.at(d.fb).legacy_only = true;
  card_t card;
  ASSERT_EQ(card.init("/dev/dri/card0"), 0);
  const auto fb = card.fb(*drm_.plane(card.fd, d.primary0));
  ASSERT_TRUE(fb);
  EXPECT_TRUE(fb->legacy);
  EXPECT_EQ(fourcc_text(fb->pixel_format), "XR24");
  EXPECT_EQ(fb->modifier, format_mod_invalid);
  EXPECT_EQ(fb->pitches[0], 3840u * 4);
  EXPECT_EQ(fb->handles[1], 0u);
  // And a display captures through it.
  auto disp = make_ram("1");
  ASSERT_TRUE(disp);
  run_t run;
  EXPECT_EQ(run.capture(*disp), capture_e::ok);
  // Display "1" starts at column 1920 of the shared framebuffer, so its pixel (5, 7) is
  // framebuffer pixel (1925, 7).
  EXPECT_EQ(pixel_of(*run.pushed[0], 5, 7), pattern(1925, 7));
}

TEST_F(kms_test, the_capability_is_effective_only_around_card_opening_and_framebuffer_reads) {
  two_monitors();
  kms_display_names(mem_type_e::system);
  EXPECT_FALSE(drm_.cap_effective);
  EXPECT_EQ(drm_.cap_raises, drm_.cap_drops);
  // The cursor planes show nothing at this point and cost no read. Adding a read, or holding the
  // capability across several, changes this count.
  EXPECT_EQ(drm_.cap_raises, 3) << "one card opening, two framebuffer reads";
  drm_.cap_fails = true;
  vt::test::log_capture_t log;
  EXPECT_EQ(kms_display_names(mem_type_e::system).size(), 2u) << "the work goes on without it";
  // The log was opened after the first scan, so these are the second scan's three raises and three
  // drops alone.
  EXPECT_EQ(count_logged(log, "Failed to gain CAP_SYS_ADMIN"), 3);
  EXPECT_EQ(count_logged(log, "Failed to drop CAP_SYS_ADMIN"), 3);
}

// ---------------------------------------------------------------------------
// Display initialisation

TEST_F(kms_test, init_binds_the_named_plane_with_its_monitor_connector_and_cursor) {
  auto d = two_monitors();
  vt::test::log_capture_t log;
  auto disp = make_ram("1");
  ASSERT_TRUE(disp);
  // One second divided by 60, in whole nanoseconds: 16666666.67 is cut to 16666666.
  EXPECT_EQ(disp->delay.count(), 16666666);
  EXPECT_EQ(disp->width, 1920);
  EXPECT_EQ(disp->height, 1080);
  EXPECT_EQ(disp->offset_x, 1920);
  EXPECT_EQ(disp->env_width, 3840);
  // width is the monitor's and img_width the whole framebuffer's. The two differ when monitors
  // share a framebuffer, and img_offset_x says where this monitor's part begins.
  EXPECT_EQ(disp->img_width, 3840);
  EXPECT_EQ(disp->img_offset_x, 1920);
  EXPECT_EQ(disp->plane_id, d.primary1);
  EXPECT_EQ(disp->crtc_index, 1);
  // The cursor plane has to belong to the same CRTC as the primary; cursor0 would show the other
  // monitor's pointer.
  EXPECT_EQ(disp->cursor_plane_id, static_cast<int>(d.cursor1));
  EXPECT_TRUE(disp->connector_id);
  EXPECT_FALSE(disp->hdr_metadata_blob_id);
  EXPECT_TRUE(logged(log, info_level, "Found monitor for DRM screencasting"));
  EXPECT_TRUE(logged(log, info_level, "Found cursor plane [" + std::to_string(d.cursor1) + "]"));
  // No rotation property was set on the plane. That logs an error but does not fail init.
  EXPECT_TRUE(logged(log, error_level, "Failed to determine panel orientation, defaulting to landscape."));
  auto first = make_ram("");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->plane_id, d.primary0) << "an empty name is plane 0";
}

TEST_F(kms_test, unreadable_resources_leave_the_crtc_unlisted_and_the_cursor_unfound) {
  auto d = two_monitors();
  d.card->plane(d.primary0).plane.formats.clear();
  vt::test::log_capture_t log;
  kms_display_names(mem_type_e::system);
  EXPECT_TRUE(logged(log, debug_level, "Format []"));
  // Taken away only after the scan, and init is called directly since make would scan again.
  // Without resources the CRTC has no index, so neither a cursor plane nor a connector can be
  // matched to it, yet init succeeds and the display runs without them.
  d.card->resources_readable = false;
  auto disp = std::make_shared<display_vram_t>(mem_type_e::unknown);
  ASSERT_EQ(disp->init("0", config_at(60)), 0);
  EXPECT_EQ(disp->crtc_index, -1);
  EXPECT_FALSE(disp->connector_id);
  EXPECT_EQ(disp->cursor_plane_id, -1);
  EXPECT_TRUE(logged(log, error_level, "Couldn't get connector resources"));
  EXPECT_TRUE(logged(log, warning_level, "No KMS cursor plane found. Cursor may not be displayed while streaming!"));
}

struct bad_init_t {
  const char *name;
  int framerate;
  const char *line;
};

// A name must be digits from end to end: signs, letters and trailing characters are refused, and
// so is a number too large to hold. "2" parses but matches no plane, so it gets a different
// message. A rate of 0 is refused because the frame interval is one second divided by it.
TEST_F(kms_test, bad_names_and_frame_rates_are_refused) {
  two_monitors();
  for (const auto &c : {bad_init_t{"x", 60, "KMS output names are plane numbers, not [x]"},
                        bad_init_t{"-1", 60, "KMS output names are plane numbers, not [-1]"},
                        bad_init_t{"1x", 60, "not [1x]"}, bad_init_t{"+1", 60, "not [+1]"},
                        bad_init_t{"99999999999", 60, "not [99999999999]"},
                        bad_init_t{"2", 60, "Couldn't find monitor [2]"},
                        bad_init_t{"0", 0, "Frame rate must be above 0, not 0"}}) {
    vt::test::log_capture_t log;
    EXPECT_FALSE((make<display_ram_t>(mem_type_e::system, c.name, c.framerate))) << c.name;
    EXPECT_TRUE(logged(log, error_level, c.line)) << c.name;
  }
}

// init counts the planes again rather than trusting the scan. The scan saw two monitors, but with
// the first CRTC unreadable the count gives 0 to the second plane, so "0" binds primary1.
TEST_F(kms_test, a_crtc_that_cannot_be_read_passes_its_number_to_the_next_plane) {
  auto d = two_monitors();
  kms_display_names(mem_type_e::system);
  d.card->unreadable_crtcs.insert(d.crtc0);
  vt::test::log_capture_t log;
  auto disp = std::make_shared<display_ram_t>(mem_type_e::system);
  ASSERT_EQ(disp->init("0", config_at(30)), 0);
  EXPECT_EQ(disp->plane_id, d.primary1);
  EXPECT_TRUE(logged(log, error_level, "Couldn't get CRTC info: "));
}

TEST_F(kms_test, a_card_missing_from_the_last_scan_is_refused) {
  two_monitors();
  // init is called without make here, because make's scan would fill the list again.
  card_descriptors.clear();
  vt::test::log_capture_t log;
  auto disp = std::make_shared<display_ram_t>(mem_type_e::system);
  EXPECT_EQ(disp->init("0", config_at(30)), -1);
  EXPECT_TRUE(logged(log, error_level, "Couldn't find [\"/dev/dri/card0\"]: This shouldn't have happened :/"));
}

struct rotation_case_t {
  std::uint64_t rotation;
  int width, height;
  const char *line;
};

// 1 leaves the size alone, 8 swaps it from 1920x1080 to 1080x1920 and logs at debug level, and 2
// and 4 only draw a warning and keep the landscape size.
TEST_F(kms_test, plane_rotation) {
  for (const auto &c :
       {rotation_case_t{1, 1920, 1080, nullptr}, rotation_case_t{8, 1080, 1920, "Detected panel orientation at 90"},
        rotation_case_t{2, 1920, 1080, "Panel orientation is unsupported"},
        rotation_case_t{4, 1920, 1080, "Panel orientation is unsupported"}}) {
    // A fresh fake per case takes the place of the fixture's empty one, so the case's only plane
    // is number 0 again.
    fake_drm_t drm;
    auto &card = drm.add_card("card0");
    const auto fb = card.add_fb(1920, 1080);
    const auto crtc = card.add_crtc(0, 0, 1920, 1080);
    const auto plane = card.add_plane(plane_type_primary, crtc, fb, 1);
    card.set_prop(card.plane(plane).props, "rotation", c.rotation);
    vt::test::log_capture_t log;
    // Built with make and not kms_display: the factory turns vaapi down when no GBM device can be
    // made, while a VRAM display's init does without one.
    auto disp = make<display_vram_t>(mem_type_e::vaapi, "0");
    ASSERT_TRUE(disp);
    EXPECT_EQ(disp->width, c.width) << c.rotation;
    EXPECT_EQ(disp->height, c.height) << c.rotation;
    if (c.line) {
      EXPECT_TRUE(logged(log, c.rotation == 8 ? debug_level : warning_level, c.line));
    }
  }
}

// ---------------------------------------------------------------------------
// Capture loops

TEST_F(kms_test, ram_captures_equal_each_half_and_survive_an_unreadable_framebuffer) {
  auto d = two_monitors();
  auto disp = make_ram("1");
  ASSERT_TRUE(disp);
  run_t run;
  run.frames = 3;
  // Push 1 makes the framebuffer unreadable and push 2 makes it readable again, so only the second
  // frame fails and the captured flags read true, false, true.
  run.between = [&](int n) { d.card->fbs.at(d.fb).unreadable = n == 1; };
  vt::test::log_capture_t log;
  EXPECT_EQ(run.capture(*disp), capture_e::ok);
  ASSERT_EQ(run.pushed.size(), 3u);
  EXPECT_EQ(run.captured, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(run.pushed[1]) << "nothing captured: an empty image";
  // Both frames are still held in run.pushed, so the third frame had to go into another image and
  // the first keeps its own pixels.
  for (const int n : {0, 2}) {
    const auto &img = *run.pushed[n];
    EXPECT_EQ(img.width, 1920);
    EXPECT_TRUE(img.frame_timestamp);
    for (const auto &[x, y] : {std::pair{0, 0}, std::pair{1919, 1079}, std::pair{700, 300}}) {
      EXPECT_EQ(pixel_of(img, x, y), pattern(1920 + x, y));
    }
  }
  EXPECT_TRUE(logged(log, warning_level, "Couldn't get drm fb for plane [" + std::to_string(d.fb) + "]: "));
  // The two are the card descriptor and its duplicate used for rendering; a leaked framebuffer
  // descriptor would raise the count.
  EXPECT_EQ(drm_.open_descriptors(), 2) << "only the display's card stays open";
  EXPECT_EQ(drm_.outstanding_handles, 0) << "every handle a framebuffer read made is given back";
}

TEST_F(kms_test, a_mode_change_and_missing_handles_end_the_loop) {
  auto d = two_monitors();
  auto disp = make_ram("0");
  ASSERT_TRUE(disp);
  {
    run_t run;
    run.frames = 5;
    // The new width no longer matches what init recorded, so the second framebuffer read ends the
    // loop with reinit. Only one image arrives although the run allows five.
    run.between = [&](int) { d.card->fbs.at(d.fb).info.width = 2560; };
    EXPECT_EQ(run.capture(*disp), capture_e::reinit);
    EXPECT_EQ(run.pushed.size(), 1u);
  }
  // The steps below undo the previous fault before setting the next, so each error has a single
  // cause. The run can be reused because none of these captures gets as far as a push.
  d.card->fbs.at(d.fb).info.width = 3840;
  d.card->hide_handles = true;
  vt::test::log_capture_t log;
  run_t run;
  EXPECT_EQ(run.capture(*disp), capture_e::error);
  EXPECT_TRUE(logged(log, error_level, "Probably not permitted"));
  d.card->hide_handles = false;
  d.card->export_fails = true;
  EXPECT_EQ(run.capture(*disp), capture_e::error);
  EXPECT_TRUE(logged(log, error_level, "Couldn't get primary file descriptor for Framebuffer ["));
  d.card->export_fails = false;
  d.card->plane(d.primary0).unreadable = true;
  EXPECT_EQ(run.capture(*disp), capture_e::error) << "a plane that cannot be read";
  d.card->plane(d.primary0).unreadable = false;
  // The cast holds only because make_ram installed this reader type.
  static_cast<testing::cpu_reader_t &>(*disp->reader).fail_import = true;
  EXPECT_EQ(run.capture(*disp), capture_e::error) << "a failed import";
  EXPECT_EQ(drm_.open_descriptors(), 2) << "no exported descriptor is left behind";
}

// The two callbacks end the loop with different results: a pull that has no image to give means
// interrupted, and a push that returns false is a normal stop, ok. The RAM and the VRAM loop must
// agree on this.
TEST_F(kms_test, callbacks_end_the_loops) {
  two_monitors();
  for (const auto mem : {mem_type_e::system, mem_type_e::unknown}) {
    std::shared_ptr<display_t> disp;
    if (mem == mem_type_e::system) {
      disp = make_ram("0");
    } else {
      disp = make<display_vram_t>(mem, "0");
    }
    ASSERT_TRUE(disp);
    bool cursor = false;
    auto refuse_pull = [](std::shared_ptr<img_t> &) { return false; };
    auto push = [](std::shared_ptr<img_t> &&, bool) { return false; };
    auto pull = [&](std::shared_ptr<img_t> &img) {
      img = disp->alloc_img();
      return true;
    };
    EXPECT_EQ(disp->capture(push, refuse_pull, &cursor), capture_e::interrupted);
    EXPECT_EQ(disp->capture(push, pull, &cursor), capture_e::ok);
  }
}

TEST_F(kms_test, an_hdr_metadata_change_asks_for_reinit_before_any_framebuffer_read) {
  auto d = two_monitors();
  const auto connector = d.card->connectors[0].connector_id;
  const auto blob = d.card->add_blob(testing::hdr_blob(0, 2, 0, {}));
  // The three changes are metadata appearing, vanishing and being replaced. The loop compares blob
  // ids, not contents, so the last id need not name a blob that exists.
  for (const auto &[before, after] : {std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>{{}, blob},
                                      {blob, {}},
                                      {blob, blob + 1000}}) {
    auto &props = d.card->connector_props(connector);
    // Clears what the previous round left behind, so the display starts from exactly the "before"
    // state.
    d.card->erase_prop(props, "HDR_OUTPUT_METADATA");
    if (before) {
      d.card->set_prop(props, "HDR_OUTPUT_METADATA", *before);
    }
    auto disp = make<display_vram_t>(mem_type_e::vaapi, "0");
    ASSERT_TRUE(disp);
    EXPECT_EQ(disp->hdr_metadata_blob_id, before);
    d.card->erase_prop(props, "HDR_OUTPUT_METADATA");
    if (after) {
      d.card->set_prop(props, "HDR_OUTPUT_METADATA", *after);
    }
    const int reads = drm_.fb_reads;
    vt::test::log_capture_t log;
    run_t run;
    EXPECT_EQ(run.capture(*disp), capture_e::reinit);
    // The metadata check comes first in the loop, so a frame that will be thrown away costs no
    // framebuffer read.
    EXPECT_EQ(drm_.fb_reads, reads);
    EXPECT_TRUE(run.pushed.empty());
    EXPECT_TRUE(logged(log, info_level, "Reinitializing capture after HDR metadata change"));
  }
}

TEST_F(kms_test, vram_images_carry_the_framebuffer_descriptors_and_a_growing_sequence) {
  two_monitors();
  auto disp = make<display_vram_t>(mem_type_e::unknown, "1");
  ASSERT_TRUE(disp);
  run_t run;
  run.frames = 3;
  EXPECT_EQ(run.capture(*disp), capture_e::ok);
  std::uint64_t last = 0;
  for (const auto &img : run.pushed) {
    const auto &frame = static_cast<const egl::img_descriptor_t &>(*img);
    // last starts at 0, so the first frame must already carry a sequence above 0.
    EXPECT_GT(frame.sequence, last);
    last = frame.sequence;
    // VRAM images describe the whole framebuffer, not the monitor's half; nothing has been cropped
    // at this stage.
    EXPECT_EQ(frame.surface.width, 3840);
    EXPECT_EQ(frame.surface.fourcc, fourcc_xrgb8888);
    EXPECT_EQ(frame.surface.modifier, format_mod_linear);
    EXPECT_EQ(frame.surface.pitches[0], 3840u * 4);
    // Framebuffer planes that are not in use are marked -1, since 0 would be a valid descriptor.
    EXPECT_EQ(frame.surface.fds[1], -1);
    ASSERT_GE(frame.surface.fds[0], 0);
    std::uint32_t px = 0;
    // The framebuffer is linear with no row padding, so pixel (1923, 5) starts at byte (5 * 3840 +
    // 1923) * 4 = 84492.
    ASSERT_EQ(pread(frame.surface.fds[0], &px, 4, (5 * 3840 + 1920 + 3) * 4), 4);
    EXPECT_EQ(px, pattern(1923, 5)) << "the descriptor maps to the framebuffer's pixels";
  }
  // pushed and pool both own the images, so both have to be cleared before the images are
  // destroyed and close what they hold.
  run.pushed.clear();
  run.pool.clear();
  EXPECT_EQ(drm_.open_descriptors(), 2) << "images close their descriptors";
}

TEST_F(kms_test, vram_timeouts_push_the_image_without_descriptors) {
  auto d = two_monitors();
  auto disp = make<display_vram_t>(mem_type_e::unknown, "0");
  ASSERT_TRUE(disp);
  run_t run;
  run.frames = 3;
  run.between = [&](int n) { d.card->fbs.at(d.fb).unreadable = n == 1; };
  EXPECT_EQ(run.capture(*disp), capture_e::ok);
  EXPECT_EQ(run.captured, (std::vector<bool>{true, false, true}));
  // Unlike the RAM loop, which pushes a null image when there is no frame, the VRAM loop pushes
  // the image it pulled, with its descriptors set to -1. Consumers have to check for both.
  ASSERT_TRUE(run.pushed[1]);
  EXPECT_EQ(static_cast<const egl::img_descriptor_t &>(*run.pushed[1]).surface.fds[0], -1);
}

TEST_F(kms_test, vram_encode_devices) {
  two_monitors();
  auto disp = make<display_vram_t>(mem_type_e::unknown, "0");
  ASSERT_TRUE(disp);
  vt::test::log_capture_t log;
  EXPECT_FALSE(disp->make_avcodec_encode_device(pix_fmt_e::nv12));
  EXPECT_TRUE(logged(log, error_level, "Unsupported pixel format for egl::display_vram_t: nv12"));
  auto ram = make_ram("0");
  ASSERT_TRUE(ram);
  EXPECT_TRUE(ram->make_avcodec_encode_device(pix_fmt_e::nv12)) << "system memory: the plain device";
  const auto img = ram->alloc_img();
  EXPECT_EQ(img->row_pitch, 1920 * 4);
  EXPECT_EQ(ram->dummy_img(img.get()), 0);
}

TEST_F(kms_test, the_factory_falls_back_to_system_memory_and_needs_gbm) {
  two_monitors();
  kms_display_names(mem_type_e::system);
  vt::test::log_capture_t log;
  // The VRAM display fails first, the warning announces system memory, and the RAM display then
  // fails as well because it too needs a GBM device. The result is null, not a half-built display.
  EXPECT_FALSE(kms_display(mem_type_e::vaapi, "0", config_at(60))) << "no GBM device can be made here";
  EXPECT_TRUE(logged(log, warning_level,
                     "Monitor 0 doesn't support hardware encoding. Reverting back to GPU -> RAM -> GPU"));
  EXPECT_TRUE(logged(log, error_level, "Couldn't create GBM device: ["));
  // The unknown memory type gets a VRAM display without a GBM device, so it is the one kind the
  // factory can hand out in these tests.
  auto vram = kms_display(mem_type_e::unknown, "1", config_at(60));
  ASSERT_TRUE(vram);
  EXPECT_TRUE(dynamic_cast<display_vram_t *>(vram.get()));
  egl::gbm_create_device = nullptr;
  EXPECT_FALSE(kms_display(mem_type_e::system, "0", config_at(60)));
  EXPECT_TRUE(logged(log, warning_level, "libgbm not initialized"));
}

// ---------------------------------------------------------------------------
// Pacing

class script_clock_t final : public pacing_clock_t {
public:
  time_point now() override { return now_; }
  void sleep_until(time_point when) override {
    sleeps.push_back(when);
    // Wakes 50 microseconds late, as a real sleep may. This shows whether the loop plans from its
    // schedule or from the moment it woke.
    now_ = when + std::chrono::microseconds(50);
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }
  std::vector<time_point> sleeps;

private:
  time_point now_{std::chrono::seconds(1000)};
};

// At 50 frames per second the interval is 20 ms. Frame 2 sleeps to +20 and wakes at +20.05; the
// slow frame moves the clock to +95.05, past the +40 at which frame 3 was due, so it starts
// without sleeping and the schedule restarts there. Frames 4 and 5 sleep to +115.05 and +135.05.
TEST_F(kms_test, pacing_starts_at_once_sleeps_to_the_next_frame_and_drops_time_it_fell_behind) {
  two_monitors();
  auto disp = make<display_vram_t>(mem_type_e::unknown, "0", 50);
  ASSERT_TRUE(disp);
  script_clock_t clock;
  disp->set_clock_for_test(clock);
  const auto start = clock.now();
  std::vector<pacing_clock_t::time_point> frame_starts;
  run_t run;
  run.frames = 5;
  run.between = [&](int n) {
    if (n == 2) {
      clock.advance(std::chrono::milliseconds(75));  // a slow frame
    }
  };
  EXPECT_EQ(run.capture(*disp), capture_e::ok);
  using std::chrono::milliseconds;
  using std::chrono::microseconds;
  // Frame 1 at once; frame 2 at +20 ms; frame 3 started late (+20.05 + 75) and
  // right away; frame 4 one interval after frame 3's start, not in a burst.
  const auto late = start + milliseconds(20) + microseconds(50) + milliseconds(75);
  // Five frames but three sleeps: frame 1 starts at once, and frame 3 is already late.
  ASSERT_EQ(clock.sleeps.size(), 3u);
  EXPECT_EQ(clock.sleeps[0], start + milliseconds(20));
  EXPECT_EQ(clock.sleeps[1], late + milliseconds(20));
  // The target is 40 ms after the restart, not 40.05, so the late wake-up of frame 4 does not add
  // up from frame to frame.
  EXPECT_EQ(clock.sleeps[2], late + milliseconds(40));
}

// ---------------------------------------------------------------------------
// Cursor

class cursor_test : public kms_test {
protected:
  // The base SetUp must come first: it resets the globals that make_ram's scan and init read. A
  // failed ASSERT in here keeps the test body from running with a null disp_.
  void SetUp() override {
    kms_test::SetUp();
    d_ = two_monitors();
    disp_ = make_ram("1");
    ASSERT_TRUE(disp_);
  }
  // A cursor image in its own framebuffer, each pixel telling its place.
  std::uint32_t cursor_fb(std::uint32_t w, std::uint32_t h, std::uint32_t format = fourcc_argb8888,
                          std::uint32_t pitch = 0) {
    const auto fb = d_.card->add_fb(w, h, format, pitch);
    // The row goes into the second byte and the column into the first, so the value is unambiguous
    // up to 256x256, the largest cursor used below. Alpha is full, so drawing it replaces the
    // pixel beneath.
    d_.card->fill(fb, [](int x, int y) { return 0xFF000000u | static_cast<std::uint32_t>(y << 8 | x); });
    return fb;
  }
  desktop_t d_{};
  std::shared_ptr<display_ram_t> disp_;
};

TEST_F(cursor_test, a_block_copy_when_rows_are_contiguous_and_row_by_row_otherwise) {
  d_.card->show_cursor(d_.cursor1, cursor_fb(64, 64), 100, 50, 64, 64);
  disp_->update_cursor();
  EXPECT_TRUE(disp_->cursor_visible);
  // 64 rows of 256 bytes: here the framebuffer's pitch equals the row width, so one block covers
  // the image.
  EXPECT_EQ(disp_->cursor_pixels.size(), 64u * 256);
  EXPECT_EQ(disp_->cursor_sequence, 1u);
  // One sync opens the CPU access and one closes it.
  EXPECT_EQ(drm_.syncs, 2) << "the copy is bracketed";

  // Each row is now 1024 bytes long and only 256 of them are wanted, so the rows are not
  // contiguous. The result must still come out packed at 64 * 4 bytes a row.
  const auto big = cursor_fb(256, 256);
  d_.card->show_cursor(d_.cursor1, big, 100, 50, 64, 64);
  auto &props = d_.card->plane(d_.cursor1).props;
  // Source coordinates are 16.16 fixed point, hence the shift: this is 10 whole pixels.
  d_.card->set_prop(props, "SRC_X", 10 << 16);
  d_.card->set_prop(props, "SRC_Y", 20 << 16);
  disp_->update_cursor();
  ASSERT_EQ(disp_->cursor_pixels.size(), 64u * 64 * 4);
  std::uint32_t p;
  std::memcpy(&p, disp_->cursor_pixels.data() + (3 * 64 + 5) * 4, 4);
  // Pixel (5, 3) of the copy comes from (10 + 5, 20 + 3) = (15, 23) in the framebuffer, which is
  // 0xFF00170F.
  EXPECT_EQ(p, 0xFF000000u | ((20 + 3) << 8 | (10 + 5)));
  EXPECT_EQ(disp_->cursor_sequence, 2u);
  // The same framebuffer and rectangle again: nothing is copied.
  disp_->update_cursor();
  // The sequence counts copies. The GPU images compare it with their own serial, so raising it
  // without new pixels would cause needless copies.
  EXPECT_EQ(disp_->cursor_sequence, 2u);
}

TEST_F(cursor_test, switching_framebuffers_every_frame_reads_each_image) {
  const auto a = cursor_fb(64, 64);
  const auto b = cursor_fb(64, 64);
  for (int i = 0; i < 4; ++i) {
    d_.card->show_cursor(d_.cursor1, i % 2 ? b : a, 0, 0, 64, 64);
    disp_->update_cursor();
  }
  // The framebuffer differs from the previous one on each pass, so four updates make four copies,
  // although the pictures are identical and ids come round again.
  EXPECT_EQ(disp_->cursor_sequence, 4u);
  d_.card->plane(d_.cursor1).plane.fb_id = 0;
  disp_->update_cursor();
  EXPECT_FALSE(disp_->cursor_visible);
  // Forgetting the id means that the same framebuffer, shown again later, counts as new and is
  // read again.
  EXPECT_EQ(disp_->cursor_fb_id, 0u);
  EXPECT_EQ(disp_->cursor_plane_id, static_cast<int>(d_.cursor1)) << "still followed";
}

// The check needs offset plus size to stay within the framebuffer: 1 + 64 = 65 > 64. The second
// width is 0xFFFFFFFF pixels before any narrowing, so only the start of its message is compared.
// The frame's cursor is hidden and the old pixels stay, but the plane is still followed.
TEST_F(cursor_test, an_illegal_source_rectangle_hides_the_cursor_and_copies_nothing) {
  d_.card->show_cursor(d_.cursor1, cursor_fb(64, 64), 0, 0, 64, 64);
  disp_->update_cursor();
  const auto before = disp_->cursor_pixels;
  auto &props = d_.card->plane(d_.cursor1).props;
  for (const auto &[name, value, line] :
       {std::tuple<const char *, std::uint64_t, const char *>{"SRC_X", 1 << 16, "Illegal source size: [65,64] > [64,64]"},
        {"SRC_W", 0xFFFFFFFFull << 16, "Illegal source size: ["}}) {
    // Puts a legal rectangle back on the same framebuffer, so that only the one property set next
    // is wrong.
    d_.card->show_cursor(d_.cursor1, d_.card->plane(d_.cursor1).plane.fb_id, 0, 0, 64, 64);
    d_.card->set_prop(props, name, value);
    vt::test::log_capture_t log;
    disp_->update_cursor();
    EXPECT_FALSE(disp_->cursor_visible);
    EXPECT_TRUE(logged(log, error_level, line));
    EXPECT_EQ(disp_->cursor_pixels, before);
    EXPECT_EQ(disp_->cursor_plane_id, static_cast<int>(d_.cursor1));
  }
}

struct give_up_case_t {
  const char *what;
  // Spoils one thing about the plane or its framebuffer, after the cursor has been shown properly.
  std::function<void(fake_card_t &, std::uint32_t plane, std::uint32_t fb)> spoil;
  std::vector<std::string> lines;
};

// These faults will not pass by themselves, so the display drops the plane by setting
// cursor_plane_id to -1. The log prints format and modifier in decimal: 875713112 is the code of
// XR24, and 72057594037927937 is 0x0100000000000001.
TEST_F(cursor_test, formats_layouts_and_missing_properties_give_the_cursor_up) {
  const std::vector<give_up_case_t> cases = {
    {"XR24", [](fake_card_t &c, std::uint32_t, std::uint32_t fb) { c.fbs.at(fb).info.pixel_format = fourcc_xrgb8888; },
     {"Unsupported non-ARGB8888 cursor format: 875713112"}},
    {"tiled", [](fake_card_t &c, std::uint32_t, std::uint32_t fb) { c.fbs.at(fb).info.modifier = 0x0100000000000001; },
     {"Unsupported non-linear cursor modifier: 72057594037927937"}},
    {"no CRTC_W", [](fake_card_t &c, std::uint32_t p, std::uint32_t) { c.erase_prop(c.plane(p).props, "CRTC_W"); },
     {"Cursor plane is missing required plane CRTC properties!",
      "Atomic mode-setting must be enabled to capture the cursor!"}},
    {"no SRC_H", [](fake_card_t &c, std::uint32_t p, std::uint32_t) { c.erase_prop(c.plane(p).props, "SRC_H"); },
     {"Cursor plane is missing required plane SRC properties!",
      "Atomic mode-setting must be enabled to capture the cursor!"}},
  };
  for (const auto &c : cases) {
    // Giving up is permanent for a display, so each case needs a new one; the fixture's disp_
    // would be blind after the first.
    auto disp = make_ram("1");
    ASSERT_TRUE(disp);
    const auto fb = cursor_fb(64, 64);
    d_.card->show_cursor(d_.cursor1, fb, 0, 0, 64, 64);
    // Must follow show_cursor, which sets up the plane that the case then damages.
    c.spoil(*d_.card, d_.cursor1, fb);
    vt::test::log_capture_t log;
    disp->update_cursor();
    EXPECT_EQ(disp->cursor_plane_id, -1) << c.what;
    EXPECT_FALSE(disp->cursor_visible);
    for (const auto &line : c.lines) {
      EXPECT_TRUE(logged(log, error_level, line)) << c.what;
    }
    // Given up for the display's life.
    d_.card->show_cursor(d_.cursor1, cursor_fb(64, 64), 0, 0, 64, 64);
    // Restores the two properties a case may have erased, so the plane is healthy again and only
    // the earlier giving up can explain a hidden cursor.
    d_.card->set_prop(d_.card->plane(d_.cursor1).props, "CRTC_W", 64);
    d_.card->set_prop(d_.card->plane(d_.cursor1).props, "SRC_H", 64 << 16);
    disp->update_cursor();
    EXPECT_FALSE(disp->cursor_visible);
  }
}

// The counterpart of the give-up cases: an unreadable plane or a failed export hides the cursor
// for that update only, and the next good update shows it again because the plane id was kept.
TEST_F(cursor_test, transient_failures_hide_the_cursor_for_the_frame) {
  d_.card->show_cursor(d_.cursor1, cursor_fb(64, 64), 0, 0, 64, 64);
  d_.card->plane(d_.cursor1).unreadable = true;
  disp_->update_cursor();
  EXPECT_FALSE(disp_->cursor_visible);
  d_.card->plane(d_.cursor1).unreadable = false;
  d_.card->export_fails = true;
  disp_->update_cursor();
  EXPECT_FALSE(disp_->cursor_visible);
  d_.card->export_fails = false;
  d_.card->mmap_enosys = true;
  disp_->update_cursor();
  EXPECT_TRUE(disp_->cursor_visible) << "mapped as a dumb buffer instead";
  EXPECT_EQ(drm_.dumb_maps, 1);
  EXPECT_EQ(disp_->cursor_plane_id, static_cast<int>(d_.cursor1));
}

struct blend_case_t {
  std::uint32_t cursor, under, expected;
};

// The colour is cursor + under * (255 - alpha) / 255, clamped at 255. 0x80 over 0xFF gives 128 +
// 127 = 255; 0xFF with alpha 0x10 gives 255 + 239 = 494, which has to clamp and not wrap to 0xEE.
// An opaque cursor pixel replaces the whole pixel; otherwise the frame's own top byte stays, as
// the 0x11 case shows.
TEST_F(cursor_test, blending_is_premultiplied_and_saturates) {
  for (const auto &c : {blend_case_t{0x00000000, 0xFF123456, 0xFF123456}, blend_case_t{0xFF0A0B0C, 0x00FFFFFF, 0xFF0A0B0C},
                        blend_case_t{0x80808080, 0x00FFFFFF, 0x00FFFFFF},
                        blend_case_t{0x80808080, 0x11000000, 0x11808080},
                        blend_case_t{0x10FFFFFF, 0x00FFFFFF, 0x00FFFFFF}}) {
    // Fills the cursor state by hand, one pixel at the origin, so blend_cursor runs without a
    // plane read.
    disp_->cursor_pixels.assign(4, 0);
    std::memcpy(disp_->cursor_pixels.data(), &c.cursor, 4);
    disp_->cursor_src_width = disp_->cursor_src_height = 1;
    disp_->cursor_dst_x = disp_->cursor_dst_y = 0;
    kms_img_t img;
    std::uint32_t px = c.under;
    img.data = reinterpret_cast<std::uint8_t *>(&px);
    img.width = img.height = 1;
    img.pixel_pitch = 4;
    img.row_pitch = 4;
    disp_->blend_cursor(img);
    EXPECT_EQ(px, c.expected) << std::hex << c.cursor << " over " << c.under;
  }
}

TEST_F(cursor_test, a_cursor_on_the_second_monitor_is_drawn_at_its_place_and_clipped) {
  const auto fb = cursor_fb(64, 64);
  // The position is relative to the monitor and may be negative: the 1920 offset of the second
  // monitor is not part of it.
  d_.card->show_cursor(d_.cursor1, fb, -10, 1060, 64, 64);
  run_t run;
  EXPECT_EQ(run.capture(*disp_), capture_e::ok);
  const auto &img = *run.pushed.at(0);
  // Cursor pixel (10, 0) lands on (0, 1060); rows past the bottom are cut.
  EXPECT_EQ(pixel_of(img, 0, 1060), 0xFF000000u | (0 << 8 | 10));
  // The last visible column is 63 - 10 = 53 and the last row is 1079 - 1060 = 19, which is where
  // cursor pixel (63, 19) falls. One column further the desktop must be untouched.
  EXPECT_EQ(pixel_of(img, 53, 1079), 0xFF000000u | (19 << 8 | 63));
  EXPECT_EQ(pixel_of(img, 54, 1079), pattern(1920 + 54, 1079));
  EXPECT_EQ(pixel_of(img, 0, 1059), pattern(1920, 1059));
  run_t hidden;
  // The cursor is still on the plane; only the caller's flag is off, and the frame has to come out
  // plain.
  hidden.cursor = false;
  EXPECT_EQ(hidden.capture(*disp_), capture_e::ok);
  EXPECT_EQ(pixel_of(*hidden.pushed.at(0), 0, 1060), pattern(1920, 1060));
}

// A GPU image carries its own copy of the cursor and a serial saying which one it is. Overwriting
// a byte between frames shows whether the copy was made again.
TEST_F(cursor_test, gpu_images_copy_each_cursor_image_once) {
  auto vram = make<display_vram_t>(mem_type_e::unknown, "1");
  ASSERT_TRUE(vram);
  const auto second = cursor_fb(64, 64);
  d_.card->show_cursor(d_.cursor1, cursor_fb(64, 64), 30, 40, 64, 64);
  run_t run;
  run.frames = 4;
  std::vector<std::uint8_t> first_byte;
  run.between = [&](int n) {
    auto &f = static_cast<egl::img_descriptor_t &>(*run.pushed.back());
    // Byte 1 is the row byte of cursor pixel (0, 0), which is 0 in both cursors, so a fresh copy
    // always puts back 0.
    first_byte.push_back(f.pixels.at(1));
    f.pixels[1] = 0xEE;  // a copy would overwrite this
    // Leaves the pool as the only owner, so the next pull returns this very image. With a new
    // image for each frame, a copy would be needed every time and the test would prove nothing.
    run.pushed.pop_back();  // the image goes back to the pool
    if (n == 2) {
      d_.card->show_cursor(d_.cursor1, second, 30, 40, 64, 64);
    }
  };
  EXPECT_EQ(run.capture(*vram), capture_e::ok);
  EXPECT_EQ(run.pool.size(), 1u);
  // Copied in frame 1, kept in frame 2, copied again for the new image in 3.
  EXPECT_EQ(first_byte, (std::vector<std::uint8_t>{0, 0xEE, 0, 0xEE}));
  EXPECT_EQ(drm_.outstanding_handles, 0);
  const auto &f = static_cast<const egl::img_descriptor_t &>(*run.pool[0]);
  EXPECT_EQ(f.x, 30);
  EXPECT_EQ(f.y, 40);
  EXPECT_EQ(f.width, 64);
  EXPECT_EQ(f.image_width, 64);
  EXPECT_EQ(f.row_pitch, 64 * 4);
  // This equality is what lets the next frame skip the copy.
  EXPECT_EQ(f.serial, vram->cursor_sequence);
  EXPECT_EQ(vram->cursor_sequence, 2u);
  EXPECT_EQ(f.data, f.pixels.data());
  run_t off;
  off.cursor = false;
  off.capture(*vram);
  // With the cursor off, the reused image must not keep pointing at the pixels of the earlier run.
  EXPECT_EQ(off.pushed[0]->data, nullptr);
}

// ---------------------------------------------------------------------------
// HDR

struct hdr_case_t {
  const char *what;
  std::vector<std::uint8_t> blob;
  bool hdr;
  // -1 goes with a null line: no message is expected.
  int level;
  const char *line;
};

TEST_F(kms_test, hdr_blobs) {
  auto d = two_monitors();
  // In the order the results are read back below: x and y of three primaries, x and y of the white
  // point, then four light levels, from the display's maximum to the frame average.
  const std::array<std::uint16_t, 12> values{34000, 16000, 13250, 34500, 7500, 3000, 15635, 16450, 1000, 50, 800, 400};
  auto short_blob = testing::hdr_blob(0, 2, 0, values);
  // Too short to hold the fields, so it must be reported and not read past its end.
  short_blob.resize(29);
  // EOTF 0 alone counts as SDR. 1, 3 and 7 are still treated as HDR and return their metadata,
  // with a warning, while a short blob or a wrong type field gives no HDR and no metadata.
  const std::vector<hdr_case_t> cases = {
    {"SDR", testing::hdr_blob(0, 0, 0, values), false, -1, nullptr},
    {"PQ", testing::hdr_blob(0, 2, 0, values), true, -1, nullptr},
    {"gamma", testing::hdr_blob(0, 1, 0, values), true, warning_level, "Unsupported HDR EOTF: Traditional Gamma"},
    {"HLG", testing::hdr_blob(0, 3, 0, values), true, warning_level, "Unsupported HDR EOTF: HLG"},
    {"EOTF 7", testing::hdr_blob(0, 7, 0, values), true, warning_level, "Unsupported HDR EOTF: 7"},
    {"short", short_blob, false, error_level, "HDR metadata blob is too small: 29"},
    {"type", testing::hdr_blob(1, 2, 0, values), false, error_level, "Unknown HDMI_STATIC_METADATA_TYPE value: 1"},
    {"infoframe", testing::hdr_blob(0, 2, 3, values), false, error_level, "Unknown secondary metadata type value: 3"},
  };
  for (const auto &c : cases) {
    const auto id = d.card->add_blob(c.blob);
    d.card->set_prop(d.card->connector_props(d.card->connectors[0].connector_id), "HDR_OUTPUT_METADATA", id);
    // The blob id is read at init, so each blob needs a new display.
    auto disp = make<display_vram_t>(mem_type_e::vaapi, "0");
    ASSERT_TRUE(disp);
    vt::test::log_capture_t log;
    EXPECT_EQ(disp->is_hdr(), c.hdr) << c.what;
    if (c.line) {
      EXPECT_TRUE(logged(log, c.level, c.line)) << c.what;
    }
    video::hdr_metadata_t md;
    // A fill that no value in the table equals shows which fields were written and which were left
    // alone.
    std::memset(&md, 0xAB, sizeof(md));
    EXPECT_EQ(disp->get_hdr_metadata(md), c.hdr) << c.what;
    if (c.hdr) {
      EXPECT_EQ(md.display_primaries[0].x, 34000);
      EXPECT_EQ(md.display_primaries[2].y, 3000);
      EXPECT_EQ(md.white_point.y, 16450);
      EXPECT_EQ(md.max_display_luminance, 1000);
      EXPECT_EQ(md.max_frame_average_light_level, 400);
      EXPECT_EQ(md.reserved, 0xABAB) << "the thirteenth value is not written";
    } else {
      EXPECT_EQ(md.max_display_luminance, 0xABAB) << "left as the caller gave it: " << c.what;
    }
  }
  // A blob id the card does not know.
  d.card->set_prop(d.card->connector_props(d.card->connectors[0].connector_id), "HDR_OUTPUT_METADATA", 7);
  auto disp = make<display_vram_t>(mem_type_e::vaapi, "0");
  vt::test::log_capture_t log;
  EXPECT_FALSE(disp->is_hdr());
  EXPECT_TRUE(logged(log, error_level, "Unable to get HDR metadata blob: "));
}

// ---------------------------------------------------------------------------
// Compositor outputs

struct type_case_t {
  const char *name;
  std::uint32_t type;
};

// Names match case-sensitively, so "dp" is unknown, and "HDMI" is accepted beside "HDMI-A".
// "Unknown7" carries its type number in the name; with no digits, other characters or a number too
// large, the result is 0.
TEST_F(kms_test, compositor_connector_names) {
  for (const auto &c : {type_case_t{"HDMI-A", 11}, type_case_t{"HDMI", 11}, type_case_t{"DP", 10}, type_case_t{"eDP", 14},
                        type_case_t{"DVI-I", 2}, type_case_t{"Virtual", 15}, type_case_t{"USB", 20},
                        type_case_t{"Unknown7", 7}, type_case_t{"Unknown", 0}, type_case_t{"dp", 0},
                        type_case_t{"Unknownx", 0}, type_case_t{"Unknown99999999999", 0}}) {
    vt::test::log_capture_t log;
    EXPECT_EQ(connector_type_of(c.name), c.type) << c.name;
    // Compares both ways: type 0 must log the error, and a recognised name must not.
    EXPECT_EQ(logged(log, error_level, std::string("Unknown Monitor connector type [") + c.name + "]"), c.type == 0)
      << c.name;
  }
}

TEST_F(kms_test, compositor_layout_moves_the_monitors) {
  std::vector<card_descriptor_t> cds(1);
  cds[0].path = "card0";
  // Connector type 11 number 1 with monitor index 0, which has to match the compositor's
  // "HDMI-A-1"; the next entry is type 10 number 1, for "DP-1".
  cds[0].crtc_to_monitor[40] = {11, 1, 0, {0, 0, 1920, 1080}};
  cds[0].crtc_to_monitor[41] = {10, 1, 1, {1920, 0, 1920, 1080}};
  vt::test::log_capture_t log;
  // The compositor has the screens swapped compared with the CRTCs, so HDMI-A moves from 0 to 1920
  // and DP from 1920 to 0. The size is not taken over, only compared, hence the mismatch warning.
  // The last two outputs match no monitor and move nothing.
  correlate_to_wayland(cds, {{"HDMI-A-1", "Left screen", 1920, 0, 3840, 2160},
                             {"DP-1", "Right screen", 0, 0, 1920, 1080},
                             {"Unknown-1", "odd", 5, 5, 1, 1},
                             {"Unknown7", "odd too", 5, 5, 1, 1}});
  EXPECT_EQ(cds[0].crtc_to_monitor[40].viewport.offset_x, 1920);
  EXPECT_EQ(cds[0].crtc_to_monitor[40].viewport.width, 1920) << "the monitor keeps its own size";
  EXPECT_EQ(cds[0].crtc_to_monitor[41].viewport.offset_x, 0);
  EXPECT_TRUE(logged(log, warning_level,
                     "Mismatch on expected Resolution compared to actual resolution: 1920x1080 vs 3840x2160"));
  EXPECT_TRUE(logged(log, info_level, "Monitor 0 is HDMI-A: Left screen"));
  EXPECT_TRUE(logged(log, error_level, "Unknown Monitor connector type [Unknown]"));
  // Without a dash there is no number to split off, so the whole name is kept and the index is
  // taken as 1.
  EXPECT_TRUE(logged(log, verbose_level, "Reduced to name: Unknown7: 1"));
  EXPECT_TRUE(logged(log, info_level, "-------- Start of KMS monitor list --------"));
  EXPECT_TRUE(logged(log, info_level, "--------- End of KMS monitor list ---------"));
}

} // namespace
} // namespace platf::kms
