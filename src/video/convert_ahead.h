// The colour conversion of a software session on a thread of its own, one
// image ahead of the encoder (encode_session_t::start_converting_ahead).
#pragma once

#include "src/core/thread_annotations.h"
#include "src/video/capture.h"
#include "src/video/encode_session.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <thread>

namespace video {

// Whether a session's loop should start converting ahead. The hand-over
// between two threads costs every frame a wake-up, and gains only when
// converting and encoding one frame take most of a frame interval: the loop
// converts on its own thread until a window of its captured frames took on
// average more than three quarters of the interval, or held two frames that
// took longer than the interval.
class convert_ahead_policy_t {
public:
  static constexpr int window = 30;

  explicit convert_ahead_policy_t(std::chrono::nanoseconds frame_interval) : interval_(frame_interval) {}

  // After each frame converted from a capture, with the time converting and
  // encoding it took; true once converting ahead is due, and from then on.
  bool due(std::chrono::nanoseconds busy);

private:
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds total_{};
  int frames_ = 0;
  int late_ = 0;
  bool due_ = false;
};

// Converts the next captured image while the encoder encodes the current one:
// a frame that takes longer to convert and encode than a frame interval no
// longer keeps the next image waiting for the encoder. While the encoder has
// not yet taken the converted image in, the images captured meanwhile are
// kept (up to `kept_images`, the oldest let go first) rather than replaced
// one by the next in the event: a stall of the encoder of a few frame
// intervals, as a loaded machine gives, delays those frames instead of
// losing them. A kept image captured more than `kept_age` frame intervals
// before the converter comes to it is let go unless it is the newest, so that
// an encoder that stays too slow does not add the whole backlog to every
// frame's latency.
class convert_ahead_t {
public:
  using steady = std::chrono::steady_clock;
  static constexpr std::size_t kept_images = 3;
  static constexpr int kept_age = 2;

  struct converted_t {
    std::optional<steady::time_point> frame_timestamp;
    int result = 0;
    steady::duration took{};
  };

  // `poll` bounds each wait for an image, so that a stop is seen in time;
  // `frame_interval` is the time between two captures at the session's rate.
  convert_ahead_t(encode_session_t &session, image_event_t images, std::chrono::nanoseconds poll,
                  std::chrono::nanoseconds frame_interval);
  ~convert_ahead_t();
  convert_ahead_t(const convert_ahead_t &) = delete;
  convert_ahead_t &operator=(const convert_ahead_t &) = delete;

  // The next converted image, waiting at most `wait`; empty when none came in
  // time or the images ended. The converter waits until release().
  std::optional<converted_t> next(std::chrono::nanoseconds wait) VT_EXCLUDES(mutex_);

  // The encoder took the converted frame in; the one it gave back is free.
  void release() VT_EXCLUDES(mutex_);

private:
  void run() VT_EXCLUDES(mutex_);
  std::shared_ptr<platf::img_t> next_image();
  // True while the encoder has not taken the converted image in; waits up to
  // `wait` for it to, or for a stop.
  bool busy(std::chrono::nanoseconds wait) VT_EXCLUDES(mutex_);

  encode_session_t &session_;
  const image_event_t images_;
  const std::chrono::nanoseconds poll_;
  const std::chrono::nanoseconds keep_poll_;  // how often captures are looked for while busy
  const std::chrono::nanoseconds max_age_;    // of a kept image that is not the newest
  std::deque<std::shared_ptr<platf::img_t>> kept_;  // the converter thread's only, oldest first
  vt_sync::mutex_t mutex_;
  std::condition_variable changed_;
  bool stop_ VT_GUARDED_BY(mutex_) = false;
  bool full_ VT_GUARDED_BY(mutex_) = false;   // a converted image waits for the encoder
  bool ended_ VT_GUARDED_BY(mutex_) = false;  // the images ended
  converted_t ready_ VT_GUARDED_BY(mutex_);
  std::thread thread_;  // last: starts once the rest is made
};

} // namespace video
