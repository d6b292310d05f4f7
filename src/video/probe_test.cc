// Encoder probing on this GPU-less machine, on a test display: the software
// family is chosen and the configured HEVC and AV1 modes decide what it
// offers; refused discovery, failing displays and busy streaming leave their
// states; test encodes give up on an encoder that never outputs.
#include "src/platform/testing/fake_display.h"
#include "src/video/avcodec_session.h"
#include "src/video/display_source.h"
#include "src/video/probe.h"
#include "src/video/testing/fake_platform.h"
#include "src/video/testing/video_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

using namespace vt::test;
using namespace std::chrono_literals;
using video::probe_state_e;

// Puts back what a probe changes: the selection, the offered modes, the status
// and the settings the test set.
class probe_test : public ::testing::Test {
protected:
  // A fresh hub takes the place of the global one, so the last test can look at the global packet
  // queue and know that nothing from earlier work lies in it. Both codec modes start at 0, which
  // lets the capabilities decide, and no family, output or adapter is chosen, so a test states
  // only the settings it differs in.
  void SetUp() override {
    hub_ = mail::hub;
    mail::hub = mail::make_hub();
    flags_ = config::core.flags;
    config::video.hevc_mode = 0;
    config::video.av1_mode = 0;
    config::video.encoder.clear();
    config::video.output_name.clear();
    config::video.adapter_name.clear();
  }
  // The neighbour calls go first because the busy test installs a lambda that refers to a local
  // variable of its body, and that variable is already gone when this runs. The status returns to
  // its defaults because the same test expects not_started from a process in which other tests may
  // have probed.
  void TearDown() override {
    video::set_neighbour_calls({});
    video::selected_encoder = nullptr;
    video::set_probe_status_for_test({});
    config::core.flags = flags_;
    mail::hub = hub_;
  }

  // As a member it is constructed before SetUp and destroyed after TearDown, so it brackets the
  // changes both of them make.
  video_state_guard_t guard_;
  std::shared_ptr<safe::mail_raw_t> hub_;
  std::uint64_t flags_ = 0;
};

// Tests compare the whole list, so its order and its repeats count: a second walk over the
// families shows up as a family named twice.
std::vector<std::string> trying_lines(const log_capture_t &log) {
  return lines_starting(log, sev_info, "Trying encoder ");
}

// A configured mode of 2 or 3 is a demand: the first walk accepts only a family that meets it.
// When none does, an error is logged and a plain walk takes what works. With HEVC 3 on a display
// without HDR, nvenc, vaapi and software are tried, then software once more, and the offer drops
// from 3 to 2. A configured name that matches no family also falls back, but there software is
// tried only once.
TEST_F(probe_test, software_is_chosen_and_the_configured_modes_decide_what_it_offers) {
  using supported_fn = std::function<bool(std::string_view, const video::config_t &)>;
  // Refuses by dynamic range and not by codec, so 8-bit HEVC still passes while Main10 fails.
  const supported_fn no_hdr = [](std::string_view, const video::config_t &c) { return c.dynamic_range == 0; };
  // Refuses by encoder name, so H.264 keeps working and the HEVC offer falls all the way to 1.
  const supported_fn no_hevc = [](std::string_view name, const video::config_t &) { return name != "libx265"; };
  struct case_t {
    const char *what;
    int hevc_mode, av1_mode;
    std::string encoder;
    bool force_headers;
    int expect_hevc, expect_av1;
    bool hevc_444 = false;
    std::vector<std::string> tried;
    std::vector<std::pair<int, std::string>> lines;   // logged
    std::vector<std::pair<int, std::string>> absent;  // not logged
    supported_fn supported = {};                      // what the display can feed; empty: all
  } cases[] = {
    {"automatic modes test only H.264", 0, 0, "", false, 1, 1, false,
     {"Trying encoder [nvenc]", "Trying encoder [vaapi]", "Trying encoder [software]"},
     {{sev_info, "Found H.264 encoder: libx264 [software]"}},
     {{sev_info, "Found HEVC encoder: libx265 [software]"}, {sev_warning, "software: h264 missing sps->vui parameters"}}},
    {"HEVC 8-bit asked for", 2, 0, "", false, 2, 1, true,
     {"Trying encoder [nvenc]", "Trying encoder [vaapi]", "Trying encoder [software]"},
     {{sev_info, "Found HEVC encoder: libx265 [software]"}},
     {{sev_error, "Couldn't find any working encoder that meets HEVC/AV1 requirements"}}},
    {"HEVC never offered", 1, 0, "", false, 1, 1, false, {"Trying encoder [nvenc]", "Trying encoder [vaapi]", "Trying encoder [software]"},
     {}, {{sev_info, "Found HEVC encoder: libx265 [software]"}}},
    // libx265 here encodes Main10 and 4:4:4.
    {"HEVC 10-bit asked for", 3, 0, "", false, 3, 1, true,
     {"Trying encoder [nvenc]", "Trying encoder [vaapi]", "Trying encoder [software]"},
     {{sev_info, "Found HEVC encoder: libx265 [software]"}},
     {{sev_warning, "Encoder [software] does not support HEVC Main10 on this system"}}},
    {"HEVC 10-bit on a display without HDR", 3, 0, "", false, 2, 1, false,
     {"Trying encoder [nvenc]", "Trying encoder [vaapi]", "Trying encoder [software]", "Trying encoder [software]"},
     {{sev_error, "Couldn't find any working encoder that meets HEVC/AV1 requirements"},
      {sev_warning, "Encoder [software] does not support HEVC Main10 on this system"}},
     {}, no_hdr},
    {"HEVC 10-bit on a display without HEVC", 3, 0, "", false, 1, 1, false,
     {"Trying encoder [nvenc]", "Trying encoder [vaapi]", "Trying encoder [software]", "Trying encoder [software]"},
     {{sev_info, "Encoder [libx265] is not supported on this GPU"},
      {sev_warning, "Encoder [software] does not support HEVC Main10 on this system"}},
     {{sev_info, "Found HEVC encoder: libx265 [software]"}}, no_hevc},
    // The AV1 test fails at the encoder lookup; the mode-driven walk finds no
    // family, the plain walk takes software and warns.
    {"AV1 asked for", 0, 2, "", false, 1, 1, false,
     {"Trying encoder [nvenc]", "Trying encoder [vaapi]", "Trying encoder [software]", "Trying encoder [software]"},
     {{sev_error, "Couldn't find any working encoder that meets HEVC/AV1 requirements"},
      {sev_warning, "Encoder [software] does not support AV1 on this system"},
      {sev_error, "Couldn't open []"}},
     {}},
    {"a family name in upper case", 0, 0, "NVENC", false, 1, 1, false,
     {"Trying encoder [nvenc]", "Trying encoder [vaapi]", "Trying encoder [software]"},
     {{sev_error, "Couldn't find any working encoder matching [NVENC]"}}, {}},
    {"software configured", 0, 0, "software", false, 1, 1, false, {"Trying encoder [software]"}, {},
     {{sev_error, "Couldn't find any working encoder matching [software]"}}},
    {"-2 forces header replacement", 2, 0, "software", true, 2, 1, true, {"Trying encoder [software]"},
     {{sev_warning, "software: h264 missing sps->vui parameters"},
      {sev_warning, "software: hevc missing sps->vui parameters"}},
     {}},
  };
  // The software family is a global, so its capability bits carry over from row to row and each
  // probe has to write them anew. The row that never offers HEVC relies on this: the row before it
  // leaves HEVC passed, and this one expects the bit cleared.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_display_options_t options;
    options.codec_supported = c.supported;
    fake_platform_t capture(options);
    config::video.hevc_mode = c.hevc_mode;
    config::video.av1_mode = c.av1_mode;
    config::video.encoder = c.encoder;
    // The flags are assigned in every row, not only in the forcing one, so no row inherits the
    // header replacement.
    config::core.flags = c.force_headers ? std::uint64_t{config::force_video_header_replace} : 0;
    log_capture_t log;
    // Even the rows whose demand cannot be met return 0, because a family is selected in the end;
    // the log and the offered modes tell the difference.
    ASSERT_EQ(video::run_encoder_probe(), 0);

    ASSERT_EQ(video::selected_encoder, &video::software);
    const auto status = video::get_probe_status();
    EXPECT_EQ(status.state, probe_state_e::succeeded);
    EXPECT_EQ(status.hevc_mode, c.expect_hevc);
    EXPECT_EQ(status.av1_mode, c.expect_av1);
    EXPECT_FALSE(status.ref_invalidation);
    // libx264 encodes 4:4:4; the HEVC and AV1 flags follow their codecs.
    EXPECT_TRUE(status.yuv444[0]);
    EXPECT_EQ(status.yuv444[1], c.hevc_444);
    EXPECT_FALSE(status.yuv444[2]);
    // PASSED has to agree with the offer: a mode above 1 means that HEVC test encodes worked, and
    // 1 means that the codec was not tested or failed.
    EXPECT_EQ(video::software.hevc.has(video::PASSED), c.expect_hevc > 1);
    EXPECT_EQ(video::software.hevc.has(video::DYNAMIC_RANGE), c.hevc_444) << "both come from the HDR tests";
    EXPECT_FALSE(video::software.av1.has(video::PASSED));
    EXPECT_TRUE(video::software.h264.has(video::REF_FRAMES_RESTRICT));
    EXPECT_FALSE(video::software.h264.has(video::DYNAMIC_RANGE));
    // libx264 and libx265 write their own VUI unless -2 says to rewrite it.
    EXPECT_EQ(video::software.h264.has(video::VUI_PARAMETERS), !c.force_headers);
    // Besides the order, this shows that a configured family which works ends the search at once:
    // the row with software configured lists a single line.
    EXPECT_EQ(trying_lines(log), c.tried);
    for (const auto &[severity, line] : c.lines) {
      EXPECT_TRUE(logged(log, severity, line)) << line;
    }
    for (const auto &[severity, line] : c.absent) {
      EXPECT_FALSE(logged(log, severity, line)) << line;
    }
    EXPECT_TRUE(logged(log, sev_debug, "------  h264 ------"));
    EXPECT_TRUE(logged(log, sev_debug, "YUV444: supported"));
  }
}

// Every row starts from a selected family and ends with a null selection, so a failed probe must
// clear the old result and not leave it for sessions to use. Discovery results 1 and 2 both
// refuse, but only 2 ends as paused_for_vm.
TEST_F(probe_test, refused_discovery_missing_displays_and_unusable_encoders_leave_no_encoder) {
  struct case_t {
    const char *what;
    int discovery;
    bool factory_fails;
    bool h264_supported;
    std::string output_name;
    probe_state_e state;
    bool display_found;  // what tells the owner a missing display from a missing encoder
    std::vector<std::string> fatal;
  } cases[] = {
    {"no capture method", 1, false, true, "", probe_state_e::failed, false, {}},
    {"GPU reserved for VMs", 2, false, true, "", probe_state_e::paused_for_vm, false, {}},
    {"no display", 0, true, true, "", probe_state_e::failed, false,
     {"Unable to find display or encoder during startup.", "Please check that a display is connected and powered on."}},
    {"no display, output chosen", 0, true, true, "HDMI-9", probe_state_e::failed, false,
     {"Unable to find display or encoder during startup.",
      "Please ensure your manually chosen GPU and monitor are connected and powered on."}},
    {"a display, but no encoder takes its frames", 0, false, false, "", probe_state_e::failed, true,
     {"Unable to find display or encoder during startup.", "Please check that a display is connected and powered on."}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    {
      // This platform lives in its own block, so it is gone before the failing one below is built.
      fake_platform_t working;
      ASSERT_EQ(video::run_encoder_probe(), 0);  // an earlier success, to be undone
      EXPECT_TRUE(video::get_probe_status().display_found);
    }
    fake_display_options_t options;
    // The display opens but refuses every codec, H.264 included. That separates a missing encoder
    // from a missing display: both end as failed, and display_found is true only here.
    if (!c.h264_supported) {
      options.codec_supported = [](std::string_view, const video::config_t &) { return false; };
    }
    fake_platform_t capture(options);
    capture.discover_result = c.discovery;
    if (c.factory_fails) {
      capture.fail_factory();
    }
    config::video.output_name = c.output_name;
    log_capture_t log;
    EXPECT_EQ(video::run_encoder_probe(), -1);
    EXPECT_EQ(video::selected_encoder, nullptr);
    const auto status = video::get_probe_status();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.display_found, c.display_found);
    EXPECT_EQ(status.hevc_mode, 1);
    EXPECT_EQ(status.av1_mode, 1);
    EXPECT_FALSE(status.yuv444[0]);
    // The list must match exactly. For refused discovery it is empty, so those rows also prove
    // that no advice about displays is given when the display was not the cause.
    EXPECT_EQ(lines_starting(log, 5, ""), c.fatal);
    // A refusal comes before the walk over the families, so none of them may have been tried.
    if (c.discovery != 0) {
      EXPECT_TRUE(trying_lines(log).empty());
    }
  }
}

TEST_F(probe_test, with_no_active_display_device_probing_stops_at_the_gate) {
  fake_platform_t capture;
  // The platform itself would work here, so the answer of this call is the only cause of the
  // failure. The factory count of 0 shows that the gate stands before the first display is opened.
  video::set_neighbour_calls({.no_active_display = [] { return true; }});
  log_capture_t log;
  EXPECT_EQ(video::run_encoder_probe(), -1);
  EXPECT_TRUE(logged(log, sev_error, "No display devices are active at the moment! Cannot probe the encoders."));
  EXPECT_EQ(video::get_probe_status().state, probe_state_e::failed);
  EXPECT_EQ(capture.factory_calls.load(), 0);
}

TEST_F(probe_test, while_streaming_is_busy_a_probe_changes_nothing) {
  fake_platform_t capture;
  bool busy = false;
  // The lambda reads busy by reference, so the test can switch streaming on and off without
  // installing the calls again.
  video::set_neighbour_calls({.streaming_busy = [&] { return busy; }});
  busy = true;
  EXPECT_EQ(video::run_encoder_probe(), -1) << "nothing was ever selected";
  EXPECT_EQ(video::get_probe_status().state, probe_state_e::not_started);
  EXPECT_EQ(capture.factory_calls.load(), 0);

  busy = false;
  ASSERT_EQ(video::run_encoder_probe(), 0);
  const auto before = video::get_probe_status();
  // Taken after the successful probe, this count must not move during the busy call; one more
  // display opened would mean that a probe ran.
  const int calls = capture.factory_calls;
  capture.discover_result = 1;  // a probe now would fail
  busy = true;
  EXPECT_EQ(video::run_encoder_probe(), 0) << "the earlier selection stands";
  const auto after = video::get_probe_status();
  EXPECT_EQ(after.state, probe_state_e::succeeded);
  EXPECT_GE(after.elapsed_ms, before.elapsed_ms) << "the clock runs from the earlier probe's start";
  EXPECT_EQ(capture.factory_calls.load(), calls);
  EXPECT_EQ(video::selected_encoder, &video::software);
}

TEST_F(probe_test, the_status_shows_a_running_probe_and_a_guard_holder_may_probe_itself) {
  fake_platform_t capture;
  {
    video::probe_guard_t guard;
    ASSERT_TRUE(guard.locked);
    // The try has to come from another thread: the mutex is recursive, so the thread that holds
    // the guard would simply lock it again. The temporary guard lives until its flag has been read
    // and then goes.
    EXPECT_FALSE(std::async(std::launch::async, [] { return video::probe_guard_t().locked; }).get())
      << "another thread's try-lock fails at once";
    EXPECT_EQ(video::run_encoder_probe(), 0) << "the recursive mutex lets the holder probe on its own thread";
  }

  // A factory that holds the probe until the test has looked at the status.
  std::promise<void> entered, release;
  // The factory below waits on this future, which becomes ready when the test fulfils release.
  std::shared_future<void> released = release.get_future().share();
  // A probe may call the factory more than once. Only the first call may signal and wait, since
  // setting the value of a promise twice throws.
  std::atomic<bool> first{true};
  capture.set_make([&](const std::string &, const video::config_t &) -> std::shared_ptr<platf::display_t> {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return std::make_shared<fake_display_t>();
  });
  // The async policy is needed: a deferred call would not start until get, and the wait on the
  // next line would never end.
  auto probe = std::async(std::launch::async, [] { return video::run_encoder_probe(); });
  entered.get_future().wait();
  const auto during = video::get_probe_status();
  // These checks must not leave the test early. The future from std::async waits in its
  // destructor, and the probe cannot finish until release is set, so a return before that would
  // hang.
  EXPECT_EQ(during.state, probe_state_e::probing);
  EXPECT_GE(during.elapsed_ms, 0);
  EXPECT_FALSE(video::probe_guard_t().locked) << "a running probe holds the mutex";
  release.set_value();
  EXPECT_EQ(probe.get(), 0);
  EXPECT_EQ(video::get_probe_status().state, probe_state_e::succeeded);
}

// A family like the software one whose libx264 holds every frame back longer
// than a probe waits.
video::encoder_t delaying_family() {
  // The lookahead of 250 frames is longer than the 100 frames a probe feeds, so libx264 is still
  // filling it when the limit is reached and no packet has come out.
  video::encoder_t e;
  e.name = "software";
  e.platform_formats = std::make_unique<video::encoder_platform_formats_avcodec>(
    AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_NONE,
    AV_PIX_FMT_NONE, nullptr);
  e.h264.ffmpeg_name = "libx264";
  e.h264.base_options = {{"preset", std::string("ultrafast")},
                         {"x264-params", std::string("rc-lookahead=250:sync-lookahead=250:keyint=1000")}};
  // No probe has run on this family, so the test sets the bit itself; without it the session would
  // be refused before the first frame and the give-up path would not be reached.
  e.h264.caps = video::PASSED;
  e.flags = video::encoder_t::ASYNC_CAPTURE;
  return e;
}

video::config_t probe_config() {
  video::config_t c;
  c.width = 1920;
  c.height = 1080;
  c.framerate = 60;
  c.bitrate = 1000;
  c.slices_per_frame = 1;
  c.encoder_csc_mode = 1;
  return c;
}

TEST_F(probe_test, a_test_encode_gives_up_on_no_output_and_on_a_display_without_images) {
  // The queue is taken from the global hub before the first test encode, so the final peek covers
  // all three of them.
  auto shared = mail::hub->queue(mail::video_packets);
  {
    log_capture_t log;
    const auto family = delaying_family();
    EXPECT_EQ(video::validate_config(std::make_shared<fake_display_t>(), family, probe_config()), -1);
    EXPECT_TRUE(logged(log, sev_error,
                       "Encoder [libx264] gave no packet for " + std::to_string(video::probe_frame_limit) +
                         " test frames"));
  }
  {
    fake_display_options_t options;
    options.alloc_fails = true;
    auto disp = std::make_shared<fake_display_t>(options);
    video::software.h264.caps = video::PASSED;
    EXPECT_EQ(video::validate_config(disp, video::software, probe_config()), -1);
    // One allocation and no more: a display that cannot give an image ends the test encode at once
    // instead of using up the 100 frames.
    EXPECT_EQ(disp->alloc_calls.load(), 1);
  }
  {
    // A working test encode: its packet stays off the streams' queue.
    video::software.h264.caps = video::PASSED;
    // The 1 is a set of flags and not a count: bit 0 says that the sequence parameter set of
    // libx264 carries VUI parameters.
    EXPECT_EQ(video::validate_config(std::make_shared<fake_display_t>(), video::software, probe_config()), 1);
  }
  EXPECT_FALSE(shared->peek());
}

} // namespace
