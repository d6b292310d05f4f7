// Sessions' video on test displays through the real capture thread and
// libx264: encoders rebuilt on reinitialisation and display switches while
// frame numbers run on, repeated pictures on an idle desktop, key frames on
// request, the input mapping and HDR state each build posts, and the ways a
// session's video ends (capture over, no display, no images, no encoder).
#include "src/platform/touch_port.h"
#include "src/video/hdr.h"
#include "src/video/packet.h"
#include "src/video/testing/capture_fixture.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>

namespace {

using namespace vt::test;
using namespace std::chrono_literals;

// One streaming session's video thread, as the streaming session runs it.
class session_t {
public:
  session_t() = default;
  session_t(const session_t &) = delete;
  session_t &operator=(const session_t &) = delete;
  // Joins here too, because a failed ASSERT returns from the test before its own stop() call, and
  // destroying a std::thread that is still joinable ends the process.
  ~session_t() { stop(); }

  // The configuration is copied into the thread, so the caller's copy may go out of scope. The
  // done flag is set after video::capture has returned, when its clean-up has already run.
  void start(video::config_t config = small_stream()) {
    thread_ = std::thread([this, config] {
      video::capture(mail, config, token);
      done = true;
    });
  }
  // May be called more than once: the join is skipped when the thread was not started or is
  // already joined. The encode loop looks at shutdown before each frame, so a session waiting for
  // a capture ends after at most about one image wait.
  void stop() {
    shutdown->raise(true);
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // Waits without asking for the end, so a test can tell a session that ended by itself from one
  // that was stopped.
  bool wait_done() { return wait_until([this] { return done.load(); }); }

  std::shared_ptr<safe::mail_raw_t> mail = mail::make_hub();
  // Held from the start, so that what the video path raises stays visible.
  safe::mail_raw_t::event_t<bool> shutdown = mail->event(mail::shutdown);
  // The video path gets this as a weak pointer and attaches it to its packets. Its address tells
  // the sessions apart; the number it holds is not used.
  std::shared_ptr<int> token = std::make_shared<int>(0);
  std::atomic<bool> done{false};

private:
  std::thread thread_;
};

// Every packet on "video_packets", as the video broadcast thread takes them.
class collector_t {
public:
  // The session field is the address of the session's token, kept for comparison and not
  // dereferenced. A packet without a capture time (stamped false) is a repeated or blank picture
  // rather than a new capture.
  struct record_t {
    const void *session;
    std::int64_t frame;
    bool idr;
    bool stamped;
  };

  // The thread starts in the last initialiser. The members are initialised in the order they are
  // declared, so thread_ has to stay the last one: run() uses the queue, the mutex, the records
  // and the stop flag at once.
  collector_t() : queue_(mail::hub->queue(mail::video_packets)), thread_([this] { run(); }) {}
  // The join comes before any member is destroyed, and takes little more than the 5 ms that run()
  // waits for a packet.
  ~collector_t() {
    stop_ = true;
    thread_.join();
  }

  // Returns a copy made under the lock, in the order the packets were taken, so a test can go
  // through it while the collector thread goes on adding. Two calls in a row may therefore give
  // different lengths.
  std::vector<record_t> of(const session_t &s) {
    std::lock_guard lock(mutex_);
    std::vector<record_t> mine;
    for (const auto &r : records_) {
      if (r.session == s.token.get()) {
        mine.push_back(r);
      }
    }
    return mine;
  }
  std::size_t count(const session_t &s) { return of(s).size(); }
  std::size_t idrs(const session_t &s) {
    const auto mine = of(s);
    return std::count_if(mine.begin(), mine.end(), [](const record_t &r) { return r.idr; });
  }

private:
  void run() {
    while (!stop_) {
      // The time limit lets the loop see stop_ even when no more packets come.
      if (auto packet = queue_->pop(5ms)) {
        std::lock_guard lock(mutex_);
        // The locked pointer is a temporary, so the record does not keep the token alive. A packet
        // whose session has already gone is recorded with a null address and matches no session.
        records_.push_back({packet->channel_data.lock().get(), packet->frame_index(), packet->is_idr(),
                            packet->frame_timestamp.has_value()});
      }
    }
  }

  safe::mail_raw_t::queue_t<mail::video_packet_t> queue_;
  std::mutex mutex_;
  std::vector<record_t> records_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::int64_t> frames_of(const std::vector<collector_t::record_t> &records) {
  std::vector<std::int64_t> frames;
  for (const auto &r : records) {
    frames.push_back(r.frame);
  }
  return frames;
}

// The numbers 1 to n, as a session counts its frames from 1. Comparing them with frames_of() finds
// a gap, a duplicate and a wrong order in one check: frames 1, 2, 4 differ from the expected 1, 2,
// 3.
std::vector<std::int64_t> one_to(std::size_t n) {
  std::vector<std::int64_t> v(n);
  std::iota(v.begin(), v.end(), 1);
  return v;
}

class encode_loop_test : public capture_fixture_t {};

TEST_F(encode_loop_test, reinitialisation_and_a_display_switch_rebuild_both_encoders_while_frame_numbers_run_on) {
  fake_platform_t platform;
  platform.set_names({"one", "two"});
  std::atomic<bool> reinit{false};
  std::atomic<int> made{0};
  platform.set_make([&](const std::string &, const video::config_t &) -> std::shared_ptr<platf::display_t> {
    fake_display_options_t options;
    options.frame_interval = 2ms;
    // The reinit flag stays true once set, so only the first display may react to it. If the later
    // ones did too, they would end at once and the capture would ask for displays over and over.
    if (made++ == 0) {
      options.end_now = [&] { return reinit.load(); };
      options.end_status = platf::capture_e::reinit;
    }
    return std::make_shared<fake_display_t>(options);
  });
  collector_t packets;
  log_capture_t log;
  session_t a, b;
  a.start();
  b.start();
  // Each encoder starts with one key frame, so the number of key frames tells how many encoders a
  // session has been through. The packet count makes sure that the newest one also goes on
  // streaming.
  auto both_have = [&](std::size_t idrs, std::size_t count) {
    return wait_until([&] {
      return packets.idrs(a) >= idrs && packets.idrs(b) >= idrs && packets.count(a) >= count && packets.count(b) >= count;
    });
  };
  ASSERT_TRUE(both_have(1, 5));
  reinit = true;  // the back-end asks for a new display
  ASSERT_TRUE(both_have(2, 15));
  mail::hub->event(mail::switch_display)->raise(1);  // the user asks for the second output
  ASSERT_TRUE(both_have(3, 25));
  a.stop();
  b.stop();

  // The reinitialisation asks for the same output again, and the switch to index 1 then picks the
  // second name of the list.
  EXPECT_EQ(platform.requested_names(), (std::vector<std::string>{"one", "one", "two"}));
  // Two sessions times three displays (the first, the reinitialised and the switched one) make six
  // encoders.
  EXPECT_EQ(lines_starting(log, sev_info, "Creating encoder [libx264]").size(), 6u) << "one per session and display";
  for (auto *s : {&a, &b}) {
    const auto mine = packets.of(*s);
    // The frame counter belongs to capture_async, which passes it by reference to each encoder
    // run, so a new encoder continues the numbering.
    EXPECT_EQ(frames_of(mine), one_to(mine.size())) << "numbered on across encoders, none lost";
    EXPECT_TRUE(mine.front().idr);
    EXPECT_EQ(packets.idrs(*s), 3u) << "each new encoder starts with a key frame, and only then";
    EXPECT_TRUE(s->shutdown->peek());
  }
}

TEST(EncodeLoop, TheImageWaitIsOneFrameOfTheTargetRate) {
  // The wait is one second over the target, rounded up: 1e9 / 60 = 16666666.7 gives 16666667 ns. A
  // minimum above 0 replaces the client's rate, whether lower (10 instead of 60) or higher (1000
  // instead of 120). With both at 0 the target is raised to 1, which gives one second.
  struct case_t {
    int framerate;
    double minimum_fps_target;
    std::int64_t wait_ns;
  } cases[] = {
    {60, 0, 16666667}, {30, 0, 33333334}, {60, 10, 100000000}, {120, 1000, 1000000}, {0, 0, 1000000000},
  };
  video_state_guard_t guard;
  for (const auto &c : cases) {
    config::video.minimum_fps_target = c.minimum_fps_target;
    EXPECT_EQ(video::image_wait(small_stream(c.framerate)).count(), c.wait_ns) << c.framerate << " " << c.minimum_fps_target;
  }
}

// The software encoder's time per frame, after its first frames, against the
// client's frame rate: too slow, it says once per process which rate it keeps.
TEST(EncodeLoop, ASoftwareEncoderTooSlowForTheFrameRateSaysSoOnce) {
  // The order of the cases matters, as the warning is given once per process: the last one is slow
  // enough to warn but follows the case that did. The limit is 97 % of 60, or 58.2 frames per
  // second, so 16.8 ms per frame (59.5) passes and 20 ms (50) does not.
  struct case_t {
    std::string_view encoder;
    std::chrono::microseconds busy;  // per measured frame
    bool warns;
  } cases[] = {
    {"software", 10000us, false},  // 100 frames per second
    {"software", 16800us, false},  // 59.5: within 3 %
    {"nvenc", 40000us, false},     // not watched
    {"software", 20000us, true},   // 50
    {"software", 40000us, false},  // said once already
  };
  video_state_guard_t guard;
  config::video.min_threads = 3;
  // A watch reads the process-wide flag when it is constructed, so the flag is cleared before the
  // first one is made. An earlier test with the software encoder may have set it.
  video::frame_rate_watch_t::reset_for_test();
  const std::string warning = "Software encoding keeps about 50 of the 60 frames per second asked for at 1920x1080 "
                              "with min_threads = 3: raise min_threads (the README says how far)";
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.encoder << " " << c.busy.count() << " us");
    video::encoder_t encoder;
    encoder.name = c.encoder;
    auto config = small_stream(60);
    config.width = 1920;
    config.height = 1080;
    log_capture_t log;
    video::frame_rate_watch_t watch(encoder, config);
    // The first frames' set-up is left out, however long it takes.
    for (int i = 0; i < video::frame_rate_watch_t::skipped; ++i) {
      watch.frame_done(1s);
    }
    for (int i = 0; i < video::frame_rate_watch_t::measured; ++i) {
      // Checked ahead of every measured frame, because the average is formed, and the warning
      // given, at the last one.
      EXPECT_FALSE(logged(log, sev_warning, warning)) << "before the last measured frame, frame " << i;
      watch.frame_done(c.busy);
    }
    // The watch is inactive by now, so even a very slow frame neither warns nor repeats the
    // message.
    watch.frame_done(1s);  // after the window
    EXPECT_EQ(lines_starting(log, sev_warning, "Software encoding keeps about").size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_TRUE(logged(log, sev_warning, warning));
    }
  }
  video::frame_rate_watch_t::reset_for_test();
}

TEST_F(encode_loop_test, an_idle_desktop_repeats_the_last_picture_without_a_capture_time) {
  fake_display_options_t options;
  // One capture and then none: the encode loop's waits run out, and it encodes its previous input
  // again.
  options.frames = 1;
  options.idle_after_frames = true;
  options.frame_interval = 1ms;
  fake_platform_t platform(options);
  collector_t packets;
  log_capture_t log;
  session_t s;
  s.start();
  // At most one of the six can come from the single capture, so at least five were sent without a
  // new image.
  ASSERT_TRUE(wait_until([&] { return packets.count(s) >= 6; }));
  s.stop();
  const auto mine = packets.of(s);
  EXPECT_EQ(frames_of(mine), one_to(mine.size()));
  EXPECT_EQ(std::count_if(mine.begin(), mine.end(), [](const auto &r) { return r.stamped; }), 1)
    << "only the one captured frame carries a capture time";
  // The message gives half the target rate and twice its interval: a target of 60 makes 30 fps and
  // 2 * 1000 / 60 = 33.3333 ms.
  EXPECT_TRUE(logged(log, sev_info, "Minimum FPS target set to ~30fps (33.3333ms)"));
}

// Looks for the converter by its thread name, across the whole process. It therefore tells whether
// some session converts ahead, not which one.
bool converting_ahead() {
  return vt::test::threads_named("vt-sconvert") > 0;
}

// Frames that take longer than the interval of the client's rate (here a rate
// of 10,000 a second, captures every 2 ms) start converting ahead, and go
// out numbered in order with their capture times.
TEST_F(encode_loop_test, frames_slower_than_their_interval_start_converting_ahead_and_keep_their_order) {
  config::video.minimum_fps_target = 30;  // no repeated pictures between the captures
  fake_display_options_t options;
  options.frame_interval = 2ms;
  fake_platform_t platform(options);
  collector_t packets;
  session_t s;
  // At 10,000 frames a second the interval is 100 microseconds, which converting and encoding a
  // picture are expected to exceed. The captures still come every 2 ms, well within the 33 ms wait
  // that the minimum of 30 gives.
  s.start(small_stream(10000));
  ASSERT_TRUE(wait_until(converting_ahead)) << packets.count(s) << " frames";
  // A slow machine may repeat a picture when no capture came in time: what
  // counts is that captures go on out through the converter.
  const auto before = static_cast<std::ptrdiff_t>(packets.count(s));
  // Records are only ever appended, so skipping the first ones by count leaves those that came
  // after the converter was seen.
  auto captures_since = [&] {
    const auto mine = packets.of(s);
    return std::count_if(mine.begin() + before, mine.end(), [](const auto &r) { return r.stamped; });
  };
  ASSERT_TRUE(wait_until([&] { return captures_since() >= 10; })) << captures_since() << " captures went out";
  s.stop();
  ASSERT_TRUE(wait_until([] { return !converting_ahead(); })) << "the converter ends with the session";
  const auto mine = packets.of(s);
  EXPECT_EQ(frames_of(mine), one_to(mine.size()));
}

TEST_F(encode_loop_test, a_key_frame_request_makes_the_next_frame_a_key_frame) {
  fake_display_options_t options;
  options.frame_interval = 2ms;
  fake_platform_t platform(options);
  collector_t packets;
  log_capture_t log;
  session_t s;
  s.start();
  ASSERT_TRUE(wait_until([&] { return packets.count(s) >= 8; }));
  // The one key frame comes from the request that video::capture raises before the encode loop
  // starts. The loop takes a request off the event when it serves it, so later frames are normal
  // ones.
  EXPECT_EQ(packets.idrs(s), 1u) << "only the first frame so far";
  const auto asked_after = packets.of(s).back().frame;
  s.mail->event(mail::idr)->raise(true);
  ASSERT_TRUE(wait_until([&] { return packets.idrs(s) == 2; }));
  const auto mine = packets.of(s);
  // The search starts after the first record, which is itself a key frame. The wait above has seen
  // a second one, so the result is not the end iterator.
  const auto key = std::find_if(mine.begin() + 1, mine.end(), [](const auto &r) { return r.idr; });
  // At most the frame being encoded when the request came (and the one
  // converted meanwhile) precedes it.
  EXPECT_LE(key->frame, asked_after + 2);
  s.stop();
  // Only the frames asked to be key frames were marked as such (the encoder
  // has two input frames that take turns).
  EXPECT_FALSE(logged(log, sev_error, "Encoder did not produce IDR frame when requested!"));
}

TEST_F(encode_loop_test, when_the_capture_thread_ends_every_session_ends) {
  std::atomic<bool> fail{false};
  fake_display_options_t options;
  options.frame_interval = 2ms;
  options.end_now = [&] { return fail.load(); };
  options.end_status = platf::capture_e::error;
  fake_platform_t platform(options);
  collector_t packets;
  session_t a, b;
  a.start();
  b.start();
  ASSERT_TRUE(wait_until([&] { return packets.count(a) >= 3 && packets.count(b) >= 3; }));
  fail = true;
  // Nobody calls stop() here. The sessions must notice by themselves that their image events no
  // longer run, and raise shutdown on their way out.
  ASSERT_TRUE(a.wait_done());
  ASSERT_TRUE(b.wait_done());
  EXPECT_TRUE(a.shutdown->peek());
  EXPECT_TRUE(b.shutdown->peek());
  // Both sessions are served by one capture thread and one display, and an error, unlike a
  // reinitialisation, does not ask for another display.
  EXPECT_EQ(platform.factory_calls.load(), 1);
}

TEST_F(encode_loop_test, a_session_whose_video_cannot_start_ends_and_asks_nothing_more) {
  // The display without images still logs an encoder per attempt, because encode_run creates the
  // session before it allocates the blank picture. No frame number is used up, so every attempt
  // counts as failed until the limit ends the stream.
  struct case_t {
    const char *what;
    bool factory_fails;
    bool alloc_fails;
    bool no_encoder;
    std::size_t encoders;  // "Creating encoder" lines
    std::string error;
  } cases[] = {
    {"a display factory that always fails", true, false, false, 0, ""},
    {"a display without images", false, true, false, video::encoder_attempts,
     "Could not start the stream's encoder in 5 attempts: ending the stream"},
    {"no encoder selected", false, false, true, 0, "No video encoder is selected: the stream cannot start"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_display_options_t options;
    options.alloc_fails = c.alloc_fails;
    fake_platform_t platform(options);
    if (c.factory_fails) {
      platform.fail_factory();
    }
    video::selected_encoder = c.no_encoder ? nullptr : &video::software;
    log_capture_t log;
    session_t s;
    s.start();
    ASSERT_TRUE(s.wait_done());
    EXPECT_TRUE(s.shutdown->peek());
    const int calls = platform.factory_calls;
    // Without an encoder, video::capture returns before it joins the capture thread, so no display
    // is asked for. In the display-without-images case the encoder attempts share the one
    // published display.
    EXPECT_EQ(calls, c.no_encoder ? 0 : 1);
    // Over a stretch of time nothing retries in the background.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(platform.factory_calls.load(), calls);
    // No session may still hold the shared capture context, whichever way its video ended.
    EXPECT_EQ(video::capture_thread_async.count_for_test(), 0);
    EXPECT_EQ(lines_starting(log, sev_info, "Creating encoder ").size(), c.encoders);
    if (!c.error.empty()) {
      EXPECT_TRUE(logged(log, sev_error, c.error));
    }
  }
}

TEST(EncodeLoop, TheTouchPortMapsTheStreamOntoTheCapturedMonitor) {
  // The smaller of the two ratios is the scale, and half of the space left over is the bar. For
  // the taller monitor that is min(1920 / 1920, 1080 / 1200) = 0.9: the picture is 1728 wide, with
  // (1920 - 1728) / 2 = 96 on either side. A display without a size counts as 0 by 0 at scale 1,
  // so its bars are half the stream, 640 and 360.
  struct case_t {
    const char *what;
    int offset_x, offset_y, env_width, env_height, width, height;
    int stream_width, stream_height;
    float letterbox_x, letterbox_y, scale_inverse;
  } cases[] = {
    {"right monitor, scaled down", 1920, 0, 3840, 1080, 1920, 1080, 1280, 720, 0, 0, 1.5f},
    {"taller monitor: bars left and right", 0, 0, 1920, 1200, 1920, 1200, 1920, 1080, 96, 0, 1920.0f / 1728.0f * 1.0f},
    {"wider monitor: bars above and below", 0, 0, 2560, 1080, 2560, 1080, 1920, 1080, 0, 135, 2560.0f / 1920.0f},
    {"no size reported", 0, 0, 0, 0, 0, 0, 1280, 720, 640, 360, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_display_t disp;
    disp.offset_x = c.offset_x;
    disp.offset_y = c.offset_y;
    disp.env_width = c.env_width;
    disp.env_height = c.env_height;
    disp.width = c.width;
    disp.height = c.height;
    auto config = small_stream();
    config.width = c.stream_width;
    config.height = c.stream_height;
    const auto port = video::make_touch_port(disp, config);
    EXPECT_EQ(port.offset_x, c.offset_x);
    EXPECT_EQ(port.offset_y, c.offset_y);
    EXPECT_EQ(port.width, c.stream_width);
    EXPECT_EQ(port.height, c.stream_height);
    EXPECT_EQ(port.desktop_width, c.env_width);
    EXPECT_EQ(port.desktop_height, c.env_height);
    EXPECT_NEAR(port.letterbox_x, c.letterbox_x, 0.01);
    EXPECT_NEAR(port.letterbox_y, c.letterbox_y, 0.01);
    EXPECT_NEAR(port.scale_inverse, c.scale_inverse, 1e-4);
  }
}

TEST_F(encode_loop_test, each_encoder_build_posts_the_touch_port_and_the_hdr_state) {
  video::hdr_metadata_t metadata{};
  metadata.display_primaries[0] = {34000, 16000};
  metadata.max_display_luminance = 1000;
  // HDR is enabled when the chosen colorspace is HDR and the display also has metadata. An HDR
  // colorspace without metadata is the one case that logs an error; with an SDR colorspace the
  // display is not asked for any.
  struct case_t {
    const char *what;
    bool hdr_display;
    bool has_metadata;
    int dynamic_range;
    bool enabled;
    bool error;
  } cases[] = {
    {"HDR stream on an HDR display", true, true, 1, true, false},
    {"HDR display without metadata", true, false, 1, false, true},
    {"HDR asked of an SDR display", false, false, 1, false, false},
    {"SDR stream on an HDR display", true, true, 0, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_display_options_t options;
    options.hdr = c.hdr_display;
    if (c.has_metadata) {
      options.hdr_metadata = metadata;
    }
    options.frame_interval = 2ms;
    fake_platform_t platform(options);
    log_capture_t log;
    session_t s;
    auto config = small_stream();
    config.dynamic_range = c.dynamic_range;
    // Both events are taken before the session starts, so that what its first encoder build posts
    // is still there to be read.
    auto hdr = s.mail->event(mail::hdr);
    auto touch = s.mail->event(mail::touch_port);
    s.start(config);
    // The two are posted one after the other before the encoder runs, so the test waits for both
    // before it takes either.
    ASSERT_TRUE(wait_until([&] { return hdr->peek() && touch->peek(); }));
    const auto info = hdr->pop();
    EXPECT_EQ(info->enabled, c.enabled);
    // When HDR is not enabled the metadata must be all zero, even if the display has some, as in
    // the last case.
    const auto expected = c.enabled ? metadata : video::hdr_metadata_t{};
    EXPECT_EQ(std::memcmp(&info->metadata, &expected, sizeof(expected)), 0);
    const auto port = touch->pop();
    EXPECT_EQ(port->width, 320);
    EXPECT_EQ(port->desktop_width, 640);
    // The 320 wide stream shows a 640 wide desktop, so one stream pixel covers two desktop pixels.
    EXPECT_NEAR(port->scale_inverse, 2.0f, 1e-4);
    s.stop();
    EXPECT_EQ(logged(log, sev_error,
                     "Couldn't get display hdr metadata when colorspace selection indicates it should have one"),
              c.error);
  }
}

TEST_F(encode_loop_test, kms_capture_with_the_vaapi_family_streams_8_bit_and_says_so_once) {
  config::video.capture = "kms";
  video::selected_encoder = &video::vaapi;
  fake_platform_t platform;
  platform.fail_factory();  // the session ends at once; the factory shows what it was asked for
  std::vector<std::size_t> warnings;
  for (int i = 0; i < 2; ++i) {
    log_capture_t log;
    session_t s;
    auto config = small_stream();
    config.dynamic_range = 1;
    s.start(config);
    ASSERT_TRUE(s.wait_done());
    warnings.push_back(lines_starting(log, sev_warning, "KMS+VAAPI: forcing 8-bit streaming").size());
  }
  const auto configs = platform.requested_configs();
  // One display request per session, as a factory that fails ends the session's video.
  ASSERT_EQ(configs.size(), 2u);
  // The session asked for 1. video::capture sets its own copy to 0 before handing it to the
  // capture thread, so the display is already requested as 8-bit.
  EXPECT_EQ(configs[0].dynamic_range, 0);
  EXPECT_EQ(configs[1].dynamic_range, 0);
  // Once in the life of the process (a repeated run of this test finds it said).
  static bool first_in_process = true;
  EXPECT_EQ(warnings, (std::vector<std::size_t>{first_in_process ? 1u : 0u, 0u}));
  first_in_process = false;
}

} // namespace
