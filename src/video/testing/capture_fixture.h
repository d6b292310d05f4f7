// What the capture-thread and encode-loop tests share: a fresh process mail
// hub, the software family selected with its codecs passed (as a probe on this
// machine leaves it), a test platform, and bounded waits.
#pragma once

#include "src/video/capture.h"
#include "src/video/probe.h"
#include "src/video/testing/fake_platform.h"
#include "src/video/testing/video_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace vt::test {

// Polls `done` every millisecond until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline video::config_t small_stream(int framerate = 60) {
  video::config_t c;
  c.width = 320;
  c.height = 180;
  c.framerate = framerate;
  c.bitrate = 1000;
  c.slices_per_frame = 1;
  return c;
}

class capture_fixture_t : public ::testing::Test {
protected:
  void SetUp() override {
    saved_hub_ = mail::hub;
    mail::hub = mail::make_hub();
    config::video.output_name.clear();
    config::video.minimum_fps_target = 0;
    video::software.h264.caps = video::PASSED | video::REF_FRAMES_RESTRICT | video::VUI_PARAMETERS;
    video::selected_encoder = &video::software;
  }
  void TearDown() override {
    ASSERT_EQ(video::capture_thread_async.count_for_test(), 0) << "a capture context was left referenced";
    video::selected_encoder = nullptr;
    mail::hub = saved_hub_;
  }

  // Joins a session of the test's own to the capture thread.
  static video::image_event_t join(const video::capture_thread_async_ctx_t &ctx, const video::config_t &config = small_stream()) {
    auto images = std::make_shared<safe::event_t<std::shared_ptr<platf::img_t>>>();
    ctx.ctx_queue->raise(video::capture_ctx_t{images, config});
    return images;
  }

  video_state_guard_t guard_;
  std::shared_ptr<safe::mail_raw_t> saved_hub_;
};

} // namespace vt::test
