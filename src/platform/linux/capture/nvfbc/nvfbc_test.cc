// The NvFBC back-end over a fake of the library's function list (the one
// NvFBCCreateInstance fills) and a fake CUDA side: names, tracking, the
// capture loop's sessions, direct-capture test and results.
#include "src/platform/linux/capture/nvfbc/api_nvfbc.h"
#include "src/platform/linux/capture/nvfbc/cuda.h"
#include "src/platform/linux/capture/nvfbc/cuda_driver.h"
#include "src/platform/linux/capture/nvfbc/display_nvfbc.h"
#include "src/platform/linux/capture/nvfbc/nvfbc.h"
#include "src/testing/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using namespace cuda::nvfbc;

// The severities under which the log capture files its entries.
constexpr int debug_level = 1;
constexpr int info_level = 2;
constexpr int warning_level = 3;
constexpr int error_level = 4;

// Messages of one severity in the order logged, without the other levels in between.
std::vector<std::string> lines_at(const vt::test::log_capture_t &log, int severity) {
  std::vector<std::string> out;
  for (const auto &e : log.entries()) {
    if (e.severity == severity) {
      out.push_back(e.message);
    }
  }
  return out;
}

// The library's side: a status to report, scripted grabs, and a record of
// every call.
struct fake_library_t {
  // Copied out whole by get_status, so a test changes what the library reports by editing this
  // before the call.
  status_t status{};
  std::vector<std::string> calls;
  std::vector<create_capture_session_params_t> sessions;
  std::vector<to_cuda_grab_frame_params_t> grabs;
  // One result is taken per grab, including the grabs that test for direct capture.
  std::deque<result_t> grab_results;   // then success
  // Taken only by grabs that succeed, so a scripted failure does not use up an entry.
  std::deque<bool> direct;             // then false
  result_t bind_result = success;
  // Incremented before use, so the first handle is 42. Handles are thus never 0, which
  // create_session treats as no handle.
  int next_handle = 41;
  // Handles made less handles destroyed; tests expect 0 once a listing or a capture run is over.
  int live_handles = 0;
  std::uint32_t list_version = 0;
  // A made-up address that is compared but not read; the fake copy_frame just records it.
  void *frame_buffer = reinterpret_cast<void *>(0x1000);

  // The library's functions take no user pointer, so the static functions below find the fake
  // through this.
  static inline fake_library_t *current = nullptr;

  static const char *last_error(session_handle_t) { return "fake failure"; }
  // The EXPECT calls inside these functions check the version field in the caller's parameters, so
  // a wrong one fails whichever test is running.
  static result_t create_handle(session_handle_t *h, create_handle_params_t *p) {
    current->calls.push_back("create_handle");
    EXPECT_EQ(p->version, create_handle_version);
    *h = static_cast<session_handle_t>(++current->next_handle);
    ++current->live_handles;
    return success;
  }
  static result_t destroy_handle(session_handle_t, version_only_params_t *p) {
    current->calls.push_back("destroy_handle");
    EXPECT_EQ(p->version, version_only_version);
    --current->live_handles;
    return success;
  }
  static result_t get_status(session_handle_t, status_t *p) {
    current->calls.push_back("status");
    EXPECT_EQ(p->version, status_version);
    *p = current->status;
    return success;
  }
  static result_t create_session(session_handle_t h, create_capture_session_params_t *p) {
    current->calls.push_back("create_session");
    // Makes a session on a destroyed handle fail, provided the display resets its handle to 0.
    // a_display_serves_one_capture_run depends on this.
    if (h == 0) {
      return 2;  // no such handle
    }
    // Stored by value, so the parameters can be examined after the capture loop has ended.
    current->sessions.push_back(*p);
    return success;
  }
  static result_t destroy_session(session_handle_t, version_only_params_t *) {
    current->calls.push_back("destroy_session");
    return success;
  }
  static result_t setup(session_handle_t, to_cuda_setup_params_t *p) {
    current->calls.push_back("setup");
    EXPECT_EQ(p->version, to_cuda_setup_version);
    EXPECT_EQ(p->buffer_format, 5u);
    return success;
  }
  static result_t grab(session_handle_t, to_cuda_grab_frame_params_t *p) {
    auto &self = *current;
    self.calls.push_back("grab");
    // Recorded before the result is chosen, so failed grabs count too.
    self.grabs.push_back(*p);
    EXPECT_EQ(p->version, to_cuda_grab_frame_version);
    const result_t rc = self.grab_results.empty() ? success : self.grab_results.front();
    if (!self.grab_results.empty()) {
      self.grab_results.pop_front();
    }
    // The outputs are written only on success; a failed grab leaves the caller's buffer pointer
    // and frame information as they were.
    if (rc == success) {
      *p->cuda_frame_buffer = self.frame_buffer;
      // An empty queue reads as false, meaning the picture did not come by direct capture.
      p->frame_grab_info->direct_capture = !self.direct.empty() && self.direct.front();
      if (!self.direct.empty()) {
        self.direct.pop_front();
      }
    }
    return rc;
  }
  static result_t bind(session_handle_t, version_only_params_t *) {
    current->calls.push_back("bind");
    return current->bind_result;
  }
  static result_t release(session_handle_t, version_only_params_t *) {
    current->calls.push_back("release");
    return success;
  }
  // Plays the part of the library's entry point: notes the version the caller asked for, then
  // fills in the function list.
  static result_t create_instance(api_function_list_t *list) {
    current->list_version = list->version;
    list->get_last_error_str = &last_error;
    list->create_handle = &create_handle;
    list->destroy_handle = &destroy_handle;
    list->get_status = &get_status;
    list->create_capture_session = &create_session;
    list->destroy_capture_session = &destroy_session;
    list->to_cuda_setup = &setup;
    list->to_cuda_grab_frame = &grab;
    list->bind_context = &bind;
    list->release_context = &release;
    return success;
  }

  // The matching calls themselves; tests use the size as a count.
  std::vector<std::string> calls_named(const std::string &name) const {
    std::vector<std::string> out;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out), [&](const auto &c) { return c == name; });
    return out;
  }
};

// Fills the next free slot and then advances the count. The caller must keep within the record's
// five slots. A name too long for its field is cut and still terminated by snprintf.
void add_output(status_t &s, std::uint32_t id, const char *name, box_t box) {
  output_t &o = s.outputs[s.output_count];
  o.id = id;
  std::snprintf(o.name, sizeof(o.name), "%s", name);
  o.tracked_box = box;
  ++s.output_count;
}

// Installs three fakes: the CUDA driver table, the GPU functions and the NvFBC library. The
// display under test is made through the public factory, so tests steer it by editing lib, driver
// or copy_result and then read what was recorded.
class nvfbc_test : public testing::Test {
protected:
  void SetUp() override {
    // Set first, because init_for_test() below calls create_instance, which writes through it.
    fake_library_t::current = &lib;
    driver.cuInit = [](unsigned int) { return CUDA_SUCCESS; };
    cuda::set_driver_for_test(&driver);
    // Four bytes per pixel without padding: a 1920 wide image has a row pitch of 7680.
    gpu.alloc_img = [](int w, int h) {
      auto img = std::make_shared<platf::img_t>();
      img->width = w;
      img->height = h;
      img->pixel_pitch = 4;
      img->row_pitch = w * 4;
      return img;
    };
    // Keeps the buffer address it was given, and returns a result a test can set to make the copy
    // fail.
    gpu.copy_frame = [this](platf::img_t &, void *frame_buffer) {
      copied.push_back(frame_buffer);
      return copy_result;
    };
    gpu.make_encode_device = [](int, int) { return std::make_unique<platf::avcodec_encode_device_t>(); };
    set_gpu_for_test(&gpu);
    lib.status.capture_possible = 1;
    // Two 1920x1080 outputs side by side: 1920 + 1920 = 3840 wide, with the second starting at x =
    // 1920.
    lib.status.screen_width = 3840;
    lib.status.screen_height = 1080;
    lib.status.xrandr_available = 1;
    add_output(lib.status, 0x101, "DP-0", {0, 0, 1920, 1080});
    add_output(lib.status, 0x202, "HDMI-0", {1920, 0, 1920, 1080});
    // An assertion that fails in SetUp keeps the test body from running without a function list.
    ASSERT_EQ(init_for_test(&fake_library_t::create_instance), 0);
  }
  // The library, GPU and driver are global state, so each is put back to null; they would
  // otherwise point into this fixture after it is gone.
  void TearDown() override {
    init_for_test(nullptr);
    set_gpu_for_test(nullptr);
    cuda::set_driver_for_test(nullptr);
    fake_library_t::current = nullptr;
  }

  std::shared_ptr<display_t> make(const std::string &name, int framerate = 1000) {
    video::config_t config;
    config.framerate = framerate;
    // The factory returns the base type, while the tests need the NvFBC display's own members. The
    // cast keeps a null pointer null, so the callers can still assert on it.
    return std::static_pointer_cast<display_t>(platf::nvfbc_display(platf::mem_type_e::cuda, name, config));
  }

  fake_library_t lib;
  cuda::driver_table_t driver;
  gpu_t gpu;
  std::vector<void *> copied;
  int copy_result = 0;
};

TEST_F(nvfbc_test, the_function_list_is_asked_for_api_1_7) {
  // The high part holds the 1 and the low byte the 7: 0x100 + 7 = 0x107.
  EXPECT_EQ(lib.list_version, 0x107u);
  EXPECT_TRUE(initialised());
}

TEST_F(nvfbc_test, names_are_the_output_indexes) {
  vt::test::log_capture_t log;
  EXPECT_EQ(platf::nvfbc_display_names(), (std::vector<std::string>{"0", "1"}));
  const auto info = lines_at(log, info_level);
  // Compares just the first three lines, so details of the single outputs may follow; one of them
  // is looked up below.
  EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 3),
            (std::vector<std::string>{"Found [2] outputs", "Virtual Desktop: 3840x1080", "XrandR: available"}));
  EXPECT_NE(std::find(info.begin(), info.end(), "  Offset: 1920x0"), info.end());
  const auto debug = lines_at(log, debug_level);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "  Name: HDMI-0"), debug.end());
  EXPECT_TRUE(lines_at(log, error_level).empty());
  // The listing's own handle is gone again.
  EXPECT_EQ(lib.live_handles, 0);
}

TEST_F(nvfbc_test, at_most_five_outputs_are_read) {
  // SetUp added two outputs, so these three fill the five slots.
  for (std::uint32_t i = 2; i < 5; ++i) {
    add_output(lib.status, 0x300 + i, "X", {0, 0, 640, 480});
  }
  // Raises the count alone, with no record written past the fifth slot.
  lib.status.output_count = 7;  // more than the record holds
  // The driver's refusal is logged as an error, yet the names are still listed.
  lib.status.capture_possible = 0;
  vt::test::log_capture_t log;
  EXPECT_EQ(platf::nvfbc_display_names(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(lines_at(log, error_level), std::vector<std::string>{"NVidia driver doesn't support NvFBC screencasting"});
  const auto warnings = lines_at(log, warning_level);
  EXPECT_EQ(warnings, std::vector<std::string>{"NvFBC reports [7] outputs; only the first [5] are read"});

  // Index 5 is below the reported 7 but past the five outputs read, so the display falls back to
  // the whole desktop.
  auto disp = make("5");
  ASSERT_TRUE(disp);
  EXPECT_EQ(lines_at(log, warning_level).back(),
            "Can't stream monitor [5], it needs to be between [0] and [4], defaulting to virtual desktop");
}

// An index selects an output only if the whole name is a number in range and XrandR is there; "1x"
// is refused although it begins with a digit. An empty name takes the whole desktop without a
// warning. Other refusals warn and take the desktop too.
TEST_F(nvfbc_test, tracking_follows_the_name) {
  const std::string screen = "defaulting to virtual desktop";
  // Name, XrandR flag and output count go in; tracking type, output id, capture box and warning
  // text are expected back.
  const struct {
    std::string name;
    bool xrandr;
    std::uint32_t outputs;
    std::uint32_t tracking;
    std::uint32_t id;
    box_t box;
    std::string warning;
  } cases[] = {
    {"", true, 2, tracking_screen, 0, {0, 0, 3840, 1080}, ""},
    {"", false, 2, tracking_screen, 0, {0, 0, 3840, 1080}, ""},
    {"1", true, 2, tracking_output, 0x202, {1920, 0, 1920, 1080}, ""},
    {"0", true, 2, tracking_output, 0x101, {0, 0, 1920, 1080}, ""},
    {"1", false, 2, tracking_screen, 0, {0, 0, 3840, 1080}, "XrandR not available, streaming entire virtual desktop"},
    {"2", true, 2, tracking_screen, 0, {0, 0, 3840, 1080},
     "Can't stream monitor [2], it needs to be between [0] and [1], " + screen},
    {"-1", true, 2, tracking_screen, 0, {0, 0, 3840, 1080},
     "Can't stream monitor [-1], it needs to be between [0] and [1], " + screen},
    {"x", true, 2, tracking_screen, 0, {0, 0, 3840, 1080},
     "Can't stream monitor [x], it needs to be between [0] and [1], " + screen},
    {"1x", true, 2, tracking_screen, 0, {0, 0, 3840, 1080},
     "Can't stream monitor [1x], it needs to be between [0] and [1], " + screen},
    {"0", true, 0, tracking_screen, 0, {0, 0, 3840, 1080},
     "Can't stream monitor [0], it needs to be between [0] and [4294967295], " + screen},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("name '" + c.name + "'");
    // Set before the display is made, because its box and tracking are settled at that point, as
    // the checks before the capture run show.
    lib.status.xrandr_available = c.xrandr;
    lib.status.output_count = c.outputs;
    vt::test::log_capture_t log;
    auto disp = make(c.name);
    ASSERT_TRUE(disp);
    EXPECT_EQ(lines_at(log, warning_level),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    EXPECT_EQ(disp->offset_x, static_cast<int>(c.box.x));
    EXPECT_EQ(disp->offset_y, static_cast<int>(c.box.y));
    EXPECT_EQ(disp->width, static_cast<int>(c.box.width));
    EXPECT_EQ(disp->height, static_cast<int>(c.box.height));
    // The size of the surrounding desktop stays the same even when a single output is tracked.
    EXPECT_EQ(disp->env_width, 3840);
    EXPECT_EQ(disp->env_height, 1080);

    // The tracking goes into the session the capture loop makes.
    lib.sessions.clear();
    // A visible cursor skips the direct-capture test, and the push callback returns false, so the
    // run makes one session and ends after one frame.
    bool cursor = true;
    disp->capture([](std::shared_ptr<platf::img_t> &&, bool) { return false; },
                  [&](std::shared_ptr<platf::img_t> &img) {
                    img = disp->alloc_img();
                    return true;
                  },
                  &cursor);
    ASSERT_FALSE(lib.sessions.empty());
    EXPECT_EQ(lib.sessions[0].tracking_type, c.tracking);
    EXPECT_EQ(lib.sessions[0].output_id, c.id);
  }
}

TEST_F(nvfbc_test, frame_rate_sets_the_delay_and_the_sampling_rate) {
  // The fractions are cut: 1000000000 / 60 gives 16666666 ns and 1000 / 60 gives 16 ms; for 120
  // they are 8333333 ns and 8 ms.
  for (auto [rate, delay_ns, sampling] : {std::tuple{60, 16666666, 16u}, std::tuple{120, 8333333, 8u}}) {
    auto disp = make("", rate);
    ASSERT_TRUE(disp);
    EXPECT_EQ(disp->delay().count(), delay_ns);
    lib.sessions.clear();
    bool cursor = true;
    disp->capture([](std::shared_ptr<platf::img_t> &&, bool) { return false; },
                  [&](std::shared_ptr<platf::img_t> &img) {
                    img = disp->alloc_img();
                    return true;
                  },
                  &cursor);
    // The cursor is visible, so no second session replaces a failed direct-capture attempt.
    ASSERT_EQ(lib.sessions.size(), 1u);
    const auto &s = lib.sessions[0];
    EXPECT_EQ(s.version, create_capture_session_version);
    EXPECT_EQ(s.capture_type, 1u);
    EXPECT_EQ(s.sampling_rate_ms, sampling);
    EXPECT_EQ(s.disable_auto_modeset_recovery, 1u);
    EXPECT_EQ(s.frame_width, 0u);
    EXPECT_EQ(s.round_frame_size, 0u);
  }
}

// The same message is expected twice, once for each refused memory type, so it is not held back
// after the first time.
TEST_F(nvfbc_test, only_cuda_memory_is_served) {
  vt::test::log_capture_t log;
  EXPECT_FALSE(platf::nvfbc_display(platf::mem_type_e::system, "", video::config_t{}));
  EXPECT_FALSE(platf::nvfbc_display(platf::mem_type_e::vaapi, "", video::config_t{}));
  EXPECT_EQ(lines_at(log, error_level),
            (std::vector<std::string>{"Could not initialize nvfbc display with the given hw device type",
                                      "Could not initialize nvfbc display with the given hw device type"}));
}

// Pushes `frames` frames, flipping the cursor after the frame numbered in
// `flip_after` (if any), then stops.
struct run_t {
  int frames = 3;
  // Counted from 0 like pushed, so -1 matches no frame.
  int flip_after = -1;
  bool cursor = false;
  // Belongs to the caller and is not reset by run(); a second run with the same object has to set
  // it back to 0.
  int pushed = 0;
};

platf::capture_e run(display_t &disp, run_t &r) {
  return disp.capture(
    [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
      EXPECT_TRUE(captured);
      EXPECT_TRUE(img && img->frame_timestamp);
      // Compares the number before this frame was counted: with flip_after at 0 the cursor changes
      // during the first push, before the loop goes on to the next frame.
      if (r.pushed++ == r.flip_after) {
        r.cursor = !r.cursor;
      }
      // False ends the capture. With frames at 3, the answers are true, true, false.
      return r.pushed < r.frames;
    },
    [&](std::shared_ptr<platf::img_t> &img) {
      img = disp.alloc_img();
      return true;
    },
    &r.cursor);
}

// The script holds no direct grabs, so the three test grabs fail and the first session is replaced
// by one without push model or direct capture. A run ended by the push callback counts as ok.
TEST_F(nvfbc_test, a_hidden_cursor_asks_for_direct_capture_and_falls_back_after_three_tries) {
  auto disp = make("");
  ASSERT_TRUE(disp);
  // Drops the calls made while the display was created, leaving those of the run.
  lib.calls.clear();
  vt::test::log_capture_t log;
  run_t r;
  EXPECT_EQ(run(*disp, r), platf::capture_e::ok);
  ASSERT_EQ(lib.sessions.size(), 2u);
  EXPECT_EQ(lib.sessions[0].with_cursor, 0u);
  EXPECT_EQ(lib.sessions[0].push_model, 1u);
  EXPECT_EQ(lib.sessions[0].allow_direct_capture, 1u);
  EXPECT_EQ(lib.sessions[1].push_model, 0u);
  EXPECT_EQ(lib.sessions[1].allow_direct_capture, 0u);
  EXPECT_EQ(lines_at(log, debug_level),
            (std::vector<std::string>{"Direct capture failed attempt [0]", "Direct capture failed attempt [1]",
                                      "Direct capture failed attempt [2]",
                                      "Direct capture failed, trying the extra copy method"}));
  // Three test grabs that wait for nothing, then the frames at 150 ms.
  ASSERT_EQ(lib.grabs.size(), 6u);
  // Six grabs are three tests and three frames. The timeout tells them apart: 0 for the tests, 150
  // for the frames.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(lib.grabs[i].timeout_ms, i < 3 ? 0u : 150u) << i;
    EXPECT_EQ(lib.grabs[i].flags, 1u);
  }
  // Only the three frames are handed on.
  EXPECT_EQ(copied, (std::vector<void *>(3, lib.frame_buffer)));
  // The run ends with the session and the handle destroyed.
  EXPECT_EQ(lib.live_handles, 0);
  EXPECT_EQ(lib.calls_named("destroy_session").size(), 2u);
  EXPECT_TRUE(lines_at(log, error_level).empty());
}

TEST_F(nvfbc_test, direct_capture_found_on_a_test_grab_keeps_the_session) {
  // The first test grab fails and the second succeeds, so no third one is made.
  lib.direct = {false, true};
  auto disp = make("");
  ASSERT_TRUE(disp);
  vt::test::log_capture_t log;
  run_t r;
  r.frames = 1;
  EXPECT_EQ(run(*disp, r), platf::capture_e::ok);
  EXPECT_EQ(lib.sessions.size(), 1u);
  EXPECT_EQ(lines_at(log, debug_level), std::vector<std::string>{"Direct capture failed attempt [0]"});
  // Two test grabs and one frame. That frame reports no direct capture, as the script is used up,
  // and still the session is kept.
  EXPECT_EQ(lib.grabs.size(), 3u);
}

TEST_F(nvfbc_test, a_cursor_change_makes_the_session_again) {
  // The first test grab succeeds, so the first session stays until the cursor changes.
  lib.direct = {true};
  auto disp = make("");
  ASSERT_TRUE(disp);
  run_t r;
  r.frames = 3;
  r.flip_after = 0;  // the cursor turns on after the first frame
  EXPECT_EQ(run(*disp, r), platf::capture_e::ok);
  ASSERT_EQ(lib.sessions.size(), 2u);
  // The new session shows the cursor, and push model and direct capture are turned off with it.
  EXPECT_EQ(lib.sessions[1].with_cursor, 1u);
  EXPECT_EQ(lib.sessions[1].push_model, 0u);
  EXPECT_EQ(lib.sessions[1].allow_direct_capture, 0u);
  // One test grab for the first session, none after the change: 1 + 3 frames.
  EXPECT_EQ(lib.grabs.size(), 4u);
  const auto first_destroy = std::find(lib.calls.begin(), lib.calls.end(), "destroy_session");
  // The search restarts one past the first create_session to find the second. The old session must
  // be destroyed before the new one is made on the same handle.
  const auto second_create = std::find(std::next(std::find(lib.calls.begin(), lib.calls.end(), "create_session")),
                                       lib.calls.end(), "create_session");
  EXPECT_LT(first_destroy, second_create);
}

// Covers the ways a run ends other than through the push callback: a library request to recreate
// gives reinit with no error line, another failed grab gives error with the library's text, a
// refused image gives interrupted, and a failed copy gives error.
TEST_F(nvfbc_test, grab_results_end_the_loop) {
  const struct {
    result_t grab;
    bool pull;
    int copy;
    platf::capture_e result;
    std::vector<std::string> errors;
  } cases[] = {
    {must_recreate, true, 0, platf::capture_e::reinit, {}},
    {3, true, 0, platf::capture_e::error, {"Couldn't capture nvFramebuffer: fake failure"}},
    {success, false, 0, platf::capture_e::interrupted, {}},
    {success, true, -1, platf::capture_e::error, {}},
  };
  for (const auto &c : cases) {
    // Lets the one test grab pass, so that the second result, the case's own, meets the first real
    // frame.
    lib.direct = {true};
    lib.grab_results = {success, c.grab};  // the first is the direct-capture test
    copy_result = c.copy;
    auto disp = make("");
    ASSERT_TRUE(disp);
    vt::test::log_capture_t log;
    bool cursor = false;
    const auto result =
      disp->capture([](std::shared_ptr<platf::img_t> &&, bool) { return true; },
                    [&](std::shared_ptr<platf::img_t> &img) {
                      img = disp->alloc_img();
                      // The image is set even when the answer is false, so the answer alone stops
                      // the run.
                      return c.pull;
                    },
                    &cursor);
    EXPECT_EQ(result, c.result) << c.grab;
    EXPECT_EQ(lines_at(log, error_level), c.errors);
    EXPECT_EQ(lib.live_handles, 0) << "every return destroys the handle";
  }
}

TEST_F(nvfbc_test, a_display_serves_one_capture_run) {
  lib.direct = {true};
  auto disp = make("");
  ASSERT_TRUE(disp);
  run_t r;
  r.frames = 1;
  EXPECT_EQ(run(*disp, r), platf::capture_e::ok);
  // The first run destroyed the handle. The fake now refuses the binding, and create_session fails
  // as well if it is given handle 0.
  lib.bind_result = 1;  // the handle is gone
  vt::test::log_capture_t log;
  // Back to 0, so that a stale count doesn't end the second run by itself.
  r.pushed = 0;
  EXPECT_EQ(run(*disp, r), platf::capture_e::error);
  const auto errors = lines_at(log, error_level);
  // Further errors may follow; the first two and their order are checked. The session is attempted
  // even though the binding failed.
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Couldn't bind NvFBC context to current thread: fake failure");
  EXPECT_EQ(errors[1], "Failed to start capture session: fake failure");
}

// Uses no fixture, so no fake library or driver is installed here; clearing the function list is
// enough for the factory to answer null.
TEST(nvfbc_unavailable, without_the_library_nothing_is_listed) {
  init_for_test(nullptr);
  EXPECT_FALSE(initialised());
  video::config_t config;
  config.framerate = 60;
  EXPECT_FALSE(platf::nvfbc_display(platf::mem_type_e::cuda, "", config));
}

#if !VT_HAVE_CUDA
TEST(nvfbc_unavailable, a_build_without_the_toolkit_says_why_once) {
  vt::test::log_capture_t log;
  // Listing twice and asking for both encode devices should leave one info line in total, so the
  // notice is shared between these functions rather than kept by each.
  EXPECT_TRUE(platf::nvfbc_display_names().empty());
  EXPECT_TRUE(platf::nvfbc_display_names().empty());
  EXPECT_FALSE(cuda::make_avcodec_encode_device(1920, 1080, false));
  EXPECT_FALSE(cuda::make_avcodec_gl_encode_device(1920, 1080, 0, 0));
  EXPECT_EQ(lines_at(log, info_level),
            std::vector<std::string>{"Built without the CUDA toolkit: no NvFBC capture and no CUDA encode devices"});
}
#endif

} // namespace
