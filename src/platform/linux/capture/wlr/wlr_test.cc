// Wayland capture against the test compositor (testing/fake_compositor.h):
// DMA-BUF frames of memory files in place of GBM buffers, compositors that
// lack a global or misbehave, and the grabber's state between frames.
#include "src/platform/linux/capture/wlr/display_wlr.h"
#include "src/platform/linux/capture/wlr/grabber_wlr.h"
#include "src/platform/linux/capture/wlr/testing/fake_compositor.h"
#include "src/platform/linux/capture/wlr/testing/memfd_allocator.h"
#include "src/platform/linux/capture/wlr/wayland_wlr.h"
#include "src/platform/linux/capture/wlr/wlr.h"
#include "src/testing/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

namespace {

using namespace std::chrono_literals;
using wl::testing::answer_e;
using wl::testing::fake_compositor_t;
using wl::testing::fake_config_t;
using wl::testing::fake_output_t;

// The severities as the captured entries number them. The helpers below compare them exactly, so a
// message logged at another level does not count as found.
constexpr int info_level = 2, warning_level = 3, error_level = 4;

// True when some entry has this severity and exactly this text; a message that merely contains the
// text does not match.
bool logged(const vt::test::log_capture_t &log, int severity, const std::string &text) {
  const auto entries = log.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto &e) { return e.severity == severity && e.message == text; });
}

// For lines whose tail a test does not fix: rfind with position 0 can match at the start of the
// message and nowhere else.
bool logged_prefix(const vt::test::log_capture_t &log, int severity, const std::string &prefix) {
  const auto entries = log.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto &e) { return e.severity == severity && e.message.rfind(prefix, 0) == 0; });
}

// The capture tests pass 1000, one frame per millisecond, so that their loops end quickly.
video::config_t config_at(int framerate) {
  video::config_t config;
  config.framerate = framerate;
  return config;
}

// Two outputs side by side; the first lists other modes around its current one.
fake_config_t two_outputs() {
  fake_config_t config;
  // The screens cover x 0 to 63 and 64 to 111, so the desktop is 64 + 48 = 112 wide and max(32,
  // 24) = 32 high. The second has an empty name, which makes the lister fall back to its index.
  config.outputs = {
    {"DP-1", "Left screen", 0, 0, 64, 32, {{32, 16}}, {{128, 64}}},
    {"", "Right screen", 64, 0, 48, 24, {}, {}},
  };
  return config;
}

// The first byte of a DMA-BUF (a memory file here), read through a mapping.
int first_byte(int fd) {
  // A shared mapping shows what the other side wrote into the same memory file. A closed or
  // unmappable descriptor gives -1, which no byte can equal, so a comparison with an expected byte
  // then fails instead of crashing.
  void *map = mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    return -1;
  }
  const int value = *static_cast<const std::uint8_t *>(map);
  munmap(map, 1);
  return value;
}

// F_GETFD changes nothing and fails on a number that no open descriptor holds, which makes it a
// plain test of whether the descriptor was closed.
bool fd_open(int fd) {
  return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

// Gives each test a compositor of its own and points the client at it through WAYLAND_DISPLAY. A
// test calls start() before it makes any client object; the environment is put back afterwards.
class wlr_test : public ::testing::Test {
protected:
  // Runs before the members are destroyed. The environment outlives the fixture, so without this a
  // later test would look for the socket of a compositor that is gone. A variable that was unset
  // is removed again, not left as an empty string.
  void TearDown() override {
    wl::set_buffer_allocator_for_test({});
    if (saved_display_) {
      setenv("WAYLAND_DISPLAY", saved_display_->c_str(), 1);
    } else {
      unsetenv("WAYLAND_DISPLAY");
    }
  }

  // Starts a compositor and directs new clients to it. A test may call this again for its next
  // case, but the reference from the earlier call dies with the compositor it names.
  fake_compositor_t &start(fake_config_t config, wl::testing::memfd_options_t memory = {}) {
    memory_ = memory;
    wl::set_buffer_allocator_for_test(wl::testing::memfd_allocator(memory));
    compositor_.emplace(std::move(config));
    // The path exists only once the compositor does, hence this order. Clients read the variable
    // when they connect, so those already connected are not affected.
    setenv("WAYLAND_DISPLAY", compositor_->socket_path().c_str(), 1);
    return *compositor_;
  }

  // Runs the capture loop; on_push sees every push and says whether to go on.
  static platf::capture_e capture(platf::display_t &display,
                                  const std::function<bool(std::shared_ptr<platf::img_t> &&, bool)> &on_push,
                                  bool cursor = true) {
    // The flag is passed by address, and the parameter it points to lives until the loop has
    // returned.
    return display.capture(on_push,
                           [&](std::shared_ptr<platf::img_t> &img) {
                             // A new image for each pull, not a recycled one: tests keep earlier
                             // frames and look at their descriptors after later ones have arrived.
                             // Since this callback always answers true, the loop cannot end for
                             // lack of an image.
                             img = display.alloc_img();
                             return true;
                           },
                           &cursor);
  }

  // Read when the fixture object is made, before start() overwrites the variable. The null check
  // comes first because a std::string cannot be built from a null pointer.
  std::optional<std::string> saved_display_ =
    std::getenv("WAYLAND_DISPLAY") ? std::optional<std::string>(std::getenv("WAYLAND_DISPLAY")) : std::nullopt;
  wl::testing::memfd_options_t memory_;
  // Declared last and so destroyed first, while the memory options above still exist.
  std::optional<fake_compositor_t> compositor_;
};

// Characters count as their code minus that of '0', digit or not: "a" is 97 - 48 = 49, and "1a" is
// 1 * 10 + 49 = 59. A lone minus sign gives 0.
TEST(wlr_output_number, reads_any_text_as_a_number) {
  const struct {
    const char *text;
    std::int64_t number;
  } cases[] = {{"", 0}, {"0", 0}, {"1", 1}, {"12", 12}, {"-1", -1}, {"-", 0}, {"-12", -12}, {"a", 49}, {"1a", 59}};
  for (const auto &c : cases) {
    EXPECT_EQ(wl::output_number(c.text), c.number) << c.text;
  }
}

TEST_F(wlr_test, outputs_are_listed_with_current_modes_and_globals_bound_no_higher_than_known) {
  auto config = two_outputs();
  config.dmabuf_version = 6;  // a newer compositor than our bindings know
  auto &compositor = start(config);
  vt::test::log_capture_t log;
  // The first output goes by its name, the nameless second by its index. This call also records
  // the desktop size checked next.
  EXPECT_EQ(platf::wl_display_names(), (std::vector<std::string>{"DP-1", "1"}));
  EXPECT_EQ(wl::env_width, 112);
  EXPECT_EQ(wl::env_height, 32);
  EXPECT_TRUE(logged(log, info_level, "[wlgrab] Monitor 0 is DP-1: Left screen"));
  EXPECT_TRUE(logged(log, info_level, "[wlgrab] Monitor 1 is : Right screen"));
  EXPECT_TRUE(logged_prefix(log, info_level, "[wayland] Found interface: zwp_linux_dmabuf_v1("));

  const auto monitors = wl::list_monitors();
  ASSERT_EQ(monitors.size(), 2u);
  // The mode flagged current sets the size; the modes around it do not.
  EXPECT_EQ(monitors[0]->viewport.width, 64);
  EXPECT_EQ(monitors[0]->viewport.height, 32);
  EXPECT_EQ(monitors[1]->viewport.offset_x, 64);
  EXPECT_EQ(monitors[1]->name, "");
  EXPECT_EQ(monitors[1]->description, "Right screen");

  // Binding above the version the bindings were generated for could bring events they have no
  // handler for. The compositor offers linux-dmabuf 6 here, yet the client has to settle for 4.
  const auto bound = compositor.stats().bound_versions;
  EXPECT_EQ(bound.at("wl_output"), 2u);
  EXPECT_EQ(bound.at("zxdg_output_manager_v1"), 3u);
  EXPECT_EQ(bound.at("zwlr_screencopy_manager_v1"), 3u);
  EXPECT_EQ(bound.at("zwp_linux_dmabuf_v1"), 4u);
}

// The name and description events came with version 2 of xdg-output, so both stay empty here. The
// position is already part of version 1, and so the second output still lies at 64.
TEST_F(wlr_test, outputs_of_xdg_output_version_one_have_no_names_and_are_listed_by_index) {
  auto config = two_outputs();
  config.xdg_output_version = 1;
  start(config);
  EXPECT_EQ(platf::wl_display_names(), (std::vector<std::string>{"0", "1"}));
  const auto monitors = wl::list_monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0]->name, "");
  EXPECT_EQ(monitors[0]->description, "");
  EXPECT_EQ(monitors[1]->viewport.offset_x, 64);
}

TEST_F(wlr_test, compositors_without_what_capture_needs_are_refused) {
  // Lister and factory report the same lack differently: the lister warns and returns an empty
  // list, the factory logs an error and returns no display.
  const struct {
    const char *what;
    std::function<void(fake_config_t &)> change;
    const char *lister_warning;  // null: the lister finds no output and says nothing
    const char *init_error;
  } cases[] = {
    {"no xdg-output", [](fake_config_t &c) { c.xdg_output_version = 0; },
     "[wlgrab] Missing Wayland wire for xdg_output", "[wlgrab] Missing Wayland wire for xdg_output"},
    {"no screencopy", [](fake_config_t &c) { c.screencopy_version = 0; },
     "[wlgrab] Missing Wayland wire for wlr-export-dmabuf", "[wlgrab] Missing Wayland wire for wlr-export-dmabuf"},
    {"no output", [](fake_config_t &c) { c.outputs.clear(); }, nullptr, "[wlgrab] No monitors found"},
  };
  for (const auto &c : cases) {
    auto config = two_outputs();
    c.change(config);
    // The previous case's compositor goes first, so that nothing of it remains when the next one
    // is set up.
    compositor_.reset();
    start(config);
    {
      // In a scope of its own, so that the lister's messages and the factory's are captured and
      // checked apart.
      vt::test::log_capture_t log;
      EXPECT_TRUE(platf::wl_display_names().empty()) << c.what;
      if (c.lister_warning) {
        EXPECT_TRUE(logged(log, warning_level, c.lister_warning)) << c.what;
      }
    }
    vt::test::log_capture_t log;
    EXPECT_FALSE(platf::wl_display(platf::mem_type_e::vaapi, "", config_at(60))) << c.what;
    EXPECT_TRUE(logged(log, error_level, c.init_error)) << c.what;
  }
  vt::test::log_capture_t log;
  compositor_.reset();
  auto config = two_outputs();
  config.xdg_output_version = 0;
  start(config);
  // Listing the monitors directly has its own message for the missing global, logged as an error
  // where the name lister only warns.
  EXPECT_TRUE(wl::list_monitors().empty());
  EXPECT_TRUE(logged(log, error_level, "[wayland] Missing Wayland wire XDG_OUTPUT"));
}

// Outputs are chosen by name but reported by description. The last check shows that the refusal
// concerns the chosen output: a good one beside the two bad ones still gets its display.
TEST_F(wlr_test, an_output_of_no_usable_size_gets_no_display) {
  fake_config_t config;
  config.outputs = {{"NONE", "No mode", 0, 0, 0, 0, {}, {}},
                    {"HUGE", "Huge mode", 0, 0, 40000, 10, {}, {}},
                    {"FINE", "Fine mode", 0, 0, 32, 16, {}, {}}};
  start(config);
  vt::test::log_capture_t log;
  EXPECT_FALSE(platf::wl_display(platf::mem_type_e::vaapi, "NONE", config_at(60)));
  EXPECT_TRUE(logged(log, error_level, "[wlgrab] Monitor [No mode] has no usable size: 0x0"));
  EXPECT_FALSE(platf::wl_display(platf::mem_type_e::vaapi, "HUGE", config_at(60)));
  EXPECT_TRUE(logged(log, error_level, "[wlgrab] Monitor [Huge mode] has no usable size: 40000x10"));
  EXPECT_TRUE(platf::wl_display(platf::mem_type_e::vaapi, "FINE", config_at(60)));
}

TEST_F(wlr_test, the_factory_takes_four_memory_types_and_a_positive_frame_rate) {
  start(two_outputs());
  vt::test::log_capture_t log;
  for (int type : {2, 4, 5, 7, -1}) {
    EXPECT_FALSE(platf::wl_display(static_cast<platf::mem_type_e>(type), "", config_at(60))) << type;
  }
  // Each refused type must log the line once, so the five types tried give a count of exactly 5.
  const auto entries = log.entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto &e) {
                            return e.severity == error_level &&
                                   e.message == "[wlgrab] Could not initialize display with the given hw device type.";
                          }),
            5);
  EXPECT_FALSE(platf::wl_display(platf::mem_type_e::vaapi, "", config_at(0)));
  EXPECT_TRUE(logged(log, error_level, "[wlgrab] The frame rate must be above zero"));
  EXPECT_TRUE(platf::wl_display(platf::mem_type_e::cuda, "", config_at(60)));
  // A display made before any listing knows no desktop size.
  wl::env_width = wl::env_height = 0;
  // The second output has no name, so "1" finds it by index. Its offset and size come from the
  // output itself, while the desktop size stays 0 because making a display does not work it out.
  const auto display = platf::wl_display(platf::mem_type_e::vaapi, "1", config_at(60));
  ASSERT_TRUE(display);
  EXPECT_EQ(display->offset_x, 64);
  EXPECT_EQ(display->width, 48);
  EXPECT_EQ(display->env_width, 0);
}

TEST_F(wlr_test, dma_buf_frames_reach_the_gpu_memory_display) {
  const struct {
    std::uint32_t alignment;
    std::uint64_t modifier;
  } cases[] = {
    {256, 0},                           // linear, rows padded
    {64, egl::drm_format_mod_invalid},  // an implicit layout, sent unchanged
  };
  for (const auto &c : cases) {
    compositor_.reset();
    wl::testing::memfd_options_t memory;
    memory.stride_alignment = c.alignment;
    memory.modifier = c.modifier;
    auto &compositor = start(two_outputs(), memory);
    auto display = platf::wl_display(platf::mem_type_e::vaapi, "DP-1", config_at(1000));
    ASSERT_TRUE(display);

    std::vector<std::shared_ptr<platf::img_t>> frames;
    int missing = 0;
    // The third frame makes the callback answer false, which ends the loop with ok. Missed frames
    // are counted and let pass, so that the check below reports them instead of the loop stopping
    // short.
    EXPECT_EQ(capture(*display,
                      [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
                        if (!captured) {
                          ++missing;
                          return true;
                        }
                        frames.push_back(std::move(img));
                        return frames.size() < 3;
                      }),
              platf::capture_e::ok);
    EXPECT_EQ(missing, 0);
    ASSERT_EQ(frames.size(), 3u);
    // Rounds the row of 64 * 4 = 256 bytes up to the alignment: (256 + 255) / 256 * 256 = 256 in
    // the first case and (256 + 63) / 64 * 64 = 256 in the second.
    const std::uint32_t stride = (64 * 4 + c.alignment - 1) / c.alignment * c.alignment;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto &desc = static_cast<const egl::img_descriptor_t &>(*frames[i]);
      // Frames are numbered from 1 for each new display.
      EXPECT_EQ(desc.sequence, i + 1);
      EXPECT_EQ(desc.width, 64);
      EXPECT_EQ(desc.height, 32);
      EXPECT_EQ(desc.surface.width, 64);
      EXPECT_EQ(desc.surface.height, 32);
      EXPECT_EQ(desc.surface.fourcc, wl::testing::format_xrgb8888);
      EXPECT_EQ(desc.surface.modifier, c.modifier);
      EXPECT_EQ(desc.surface.pitches[0], stride);
      EXPECT_EQ(desc.surface.offsets[0], 0u);
      EXPECT_EQ(desc.surface.fds[1], -1);
      // The image owns its descriptor: still open after later frames, and it
      // shows the picture the compositor copied for that frame.
      ASSERT_TRUE(fd_open(desc.surface.fds[0])) << i;
      // The compositor fills its copies with 1, 2, 3 in turn, so a descriptor shared between two
      // images would show the wrong number here.
      EXPECT_EQ(first_byte(desc.surface.fds[0]), static_cast<int>(i + 1));
    }
    const auto stats = compositor.stats();
    ASSERT_EQ(stats.params.size(), 3u);
    for (const auto &p : stats.params) {
      EXPECT_EQ(p.plane, 0u);
      EXPECT_EQ(p.offset, 0u);
      EXPECT_EQ(p.stride, stride);
      // Wayland requests carry 32-bit integers, so the 64-bit modifier travels as two halves and
      // both have to arrive intact.
      EXPECT_EQ(p.modifier_hi, static_cast<std::uint32_t>(c.modifier >> 32));
      EXPECT_EQ(p.modifier_lo, static_cast<std::uint32_t>(c.modifier));
      EXPECT_EQ(p.width, 64);
      EXPECT_EQ(p.height, 32);
    }
    // One entry per capture request, all 1 because the capture helper asks for the cursor by
    // default.
    EXPECT_EQ(stats.overlay_cursor, (std::vector<int>{1, 1, 1}));
    // Every frame's buffer object went with its frame: only the descriptors live on.
    EXPECT_EQ(memory.live->load(), 0);
    display.reset();
    // The compositor handles the client's destroy requests in its own time, so the test waits for
    // the counts to fall instead of reading them once.
    EXPECT_TRUE(compositor.wait_for([](const auto &s) { return s.buffers_live == 0 && s.frames_live == 0; }, 10s));
  }
}

// Each case breaks one step between the request and the finished frame. All must end in reinit,
// leave no buffer behind and, where a line is given, log it.
TEST_F(wlr_test, a_frame_the_compositor_cannot_deliver_asks_for_a_new_display) {
  const struct {
    const char *what;
    std::function<void(fake_config_t &, wl::testing::memfd_options_t &)> change;
    answer_e answer;
    int severity;
    const char *line;  // empty: none expected
  } cases[] = {
    {"frame failed", {}, answer_e::failed, error_level, "[wayland] Frame capture failed"},
    {"params failed", {}, answer_e::reject_params, error_level, "[wayland] Failed to create buffer from params"},
    {"another size", {}, answer_e::wrong_size, error_level, ""},
    {"shared memory only", [](auto &c, auto &) { c.offer_shm = true, c.offer_dmabuf = false; }, answer_e::ready,
     warning_level, "[wayland] SHM capture not implemented"},
    {"no linux-dmabuf", [](auto &c, auto &) { c.dmabuf_version = 0; }, answer_e::ready, error_level,
     "[wayland] No supported buffer types"},
    {"no offer", [](auto &c, auto &) { c.offer_dmabuf = false; }, answer_e::ready, error_level,
     "[wayland] No supported buffer types"},
    {"no device", [](auto &, auto &m) { m.fail_open = true; }, answer_e::ready, error_level,
     "Failed to initialize GBM"},
    {"no buffer", [](auto &, auto &m) { m.fail_create = true; }, answer_e::ready, error_level,
     "Failed to create GBM buffer"},
    {"no export", [](auto &, auto &m) { m.fail_export = true; }, answer_e::ready, error_level,
     "Failed to get buffer FD"},
  };
  for (const auto &c : cases) {
    compositor_.reset();
    auto config = two_outputs();
    wl::testing::memfd_options_t memory;
    // Cases that differ only in the compositor's answer have an empty function here, and calling
    // one would throw.
    if (c.change) {
      c.change(config, memory);
    }
    auto &compositor = start(config, memory);
    // The first request is answered well, so a scripted failure strikes a display that has already
    // delivered a frame.
    compositor.script({answer_e::ready, c.answer});
    // The display is made in every case, even where no frame can ever come: the lack shows only
    // once capture asks for one.
    auto display = platf::wl_display(platf::mem_type_e::vaapi, "", config_at(1000));
    ASSERT_TRUE(display) << c.what;
    vt::test::log_capture_t log;
    int pushes = 0;
    // The limit of 10 keeps a display that wrongly goes on from looping forever: it would end with
    // ok and fail the comparison.
    EXPECT_EQ(capture(*display, [&](std::shared_ptr<platf::img_t> &&, bool) { return ++pushes < 10; }),
              platf::capture_e::reinit)
      << c.what;
    // Failures of the compositor's come on the second frame, the others on the first.
    EXPECT_LE(pushes, 1) << c.what;
    if (*c.line) {
      EXPECT_TRUE(logged(log, c.severity, c.line)) << c.what;
    }
    display.reset();
    EXPECT_EQ(memory.live->load(), 0) << c.what;
    EXPECT_TRUE(compositor.wait_for([](const auto &s) { return s.buffers_live == 0 && s.frames_live == 0; }, 10s))
      << c.what;
  }
}

TEST_F(wlr_test, a_failed_frame_leaves_the_last_one_in_place) {
  auto &compositor = start(two_outputs());
  wl::display_t display;
  ASSERT_EQ(display.init(), 0);
  wl::interface_t globals;
  globals.listen(display.registry());
  // The registry's announcements arrive during this round trip, and the globals are bound as they
  // come in.
  display.roundtrip();
  ASSERT_EQ(globals.monitors.size(), 2u);
  // Once the answers to the binds are in, nothing is left to read: a
  // dispatch without waiting comes back at once.
  display.roundtrip();
  EXPECT_FALSE(display.dispatch(0));
  wl::dmabuf_t grabber;
  EXPECT_EQ(grabber.status, wl::dmabuf_t::READY);
  EXPECT_EQ(grabber.current_frame->sd.fds, (std::array<int, 4>{-1, -1, -1, -1}));

  // One whole grab: listen() sends the request and sets WAITING, then events are handled until one
  // of them changes the status. If dispatch gives up first, WAITING is returned and the caller's
  // assertion fails.
  const auto grab = [&] {
    grabber.listen(globals.screencopy_manager, globals.dmabuf_interface, globals.monitors[0]->output, false);
    EXPECT_EQ(grabber.status, wl::dmabuf_t::WAITING);
    while (grabber.status == wl::dmabuf_t::WAITING && display.dispatch(10'000)) {
    }
    return grabber.status;
  };
  compositor.script({answer_e::ready, answer_e::failed, answer_e::ready});
  ASSERT_EQ(grab(), wl::dmabuf_t::READY);
  // The grabber keeps its frame records in place and moves current_frame between them, so this
  // pointer can still be read after later grabs.
  const auto *first = grabber.current_frame;
  const int fd = first->sd.fds[0];
  ASSERT_TRUE(fd_open(fd));
  EXPECT_EQ(first_byte(fd), 1);

  // A failure must not switch records: the current one, its descriptor number and the open file
  // behind it all stay as they were.
  ASSERT_EQ(grab(), wl::dmabuf_t::FAILED);
  EXPECT_EQ(grabber.current_frame, first);
  EXPECT_EQ(grabber.current_frame->sd.fds[0], fd);
  EXPECT_TRUE(fd_open(fd));

  // The next frame fills the other record and closes the one not taken.
  ASSERT_EQ(grab(), wl::dmabuf_t::READY);
  EXPECT_NE(grabber.current_frame, first);
  EXPECT_EQ(first->sd.fds[0], -1);
  // The cursor flag was false in all three requests, the failed one included.
  EXPECT_EQ(compositor.stats().overlay_cursor, (std::vector<int>{0, 0, 0}));
}

TEST_F(wlr_test, a_late_answer_after_the_deadline_leaves_the_next_request_intact) {
  auto &compositor = start(two_outputs());
  // The first request gets no answer until answer_held() is called; the second is answered at
  // once.
  compositor.script({answer_e::hold, answer_e::ready});
  auto display = platf::wl_display(platf::mem_type_e::vaapi, "", config_at(1000));
  ASSERT_TRUE(display);
  std::vector<std::shared_ptr<platf::img_t>> frames;
  int missing = 0;
  EXPECT_EQ(capture(*display,
                    [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
                      if (!captured) {
                        // The deadline passed: now the compositor answers the
                        // old request, while the client asks for the next one.
                        ++missing;
                        EXPECT_FALSE(img);
                        compositor.answer_held();
                        return true;
                      }
                      frames.push_back(std::move(img));
                      return false;
                    }),
            platf::capture_e::ok);
  EXPECT_EQ(missing, 1);
  ASSERT_EQ(frames.size(), 1u);
  const auto &desc = static_cast<const egl::img_descriptor_t &>(*frames[0]);
  // The missed frame took no sequence number, so the first delivered one is 1.
  EXPECT_EQ(desc.sequence, 1u);
  ASSERT_TRUE(fd_open(desc.surface.fds[0]));
  // The compositor's second ready, for the second request.
  EXPECT_EQ(first_byte(desc.surface.fds[0]), 2);
  const auto stats = compositor.stats();
  // The old request was indeed answered late, and the client made one new request after it, two in
  // all.
  EXPECT_EQ(stats.late_ready, 1);
  EXPECT_EQ(stats.captures, 2);
  EXPECT_EQ(memory_.live->load(), 0) << "the abandoned request's buffer went with it";
}

TEST_F(wlr_test, a_removed_output_is_only_logged) {
  auto &compositor = start(two_outputs());
  auto display = platf::wl_display(platf::mem_type_e::vaapi, "", config_at(1000));
  ASSERT_TRUE(display);
  vt::test::log_capture_t log;
  int frames = 0;
  EXPECT_EQ(capture(*display,
                    [&](std::shared_ptr<platf::img_t> &&, bool captured) {
                      EXPECT_TRUE(captured);
                      // The removed output is not the one being captured. Three more frames
                      // follow, which gives the client time to read the removal while the capture
                      // goes on.
                      if (++frames == 1) {
                        compositor.remove_output(1);
                      }
                      return frames < 4;
                    }),
            platf::capture_e::ok);
  EXPECT_TRUE(logged_prefix(log, info_level, "[wayland] Delete: "));
}

TEST_F(wlr_test, a_compositor_that_goes_away_ends_the_capture) {
  auto &compositor = start(two_outputs());
  auto display = platf::wl_display(platf::mem_type_e::vaapi, "", config_at(1000));
  ASSERT_TRUE(display);
  vt::test::log_capture_t log;
  int frames = 0;
  // The callback would go on for up to 100 frames, so the end has to come from the display. The
  // result is error, not reinit: with no compositor there is nothing to make a new display from.
  EXPECT_EQ(capture(*display,
                    [&](std::shared_ptr<platf::img_t> &&, bool) {
                      compositor.drop_clients();
                      return ++frames < 100;
                    }),
            platf::capture_e::error);
  EXPECT_EQ(frames, 1);
  EXPECT_TRUE(logged(log, error_level, "[wlgrab] The compositor went away: the capture ends"));
}

} // namespace
