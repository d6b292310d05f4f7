// The shared capture thread and each session's encode loop.
//
// One capture thread serves every streaming session: it owns the display,
// runs the back-end's capture loop, keeps a small pool of images and hands
// each captured image to every joined session. Each session converts and
// encodes on its own video thread and posts the packets on "video_packets"
// of mail::hub.
//
//   video::capture(session_mail, config, session);  // on the session's video thread;
//                                                   // returns when its video ends
//
// A session's video ends when its mail's "shutdown" is raised, when the
// capture thread ends (no display, a capture error) or when its encoder
// cannot be made; in every case capture() raises "shutdown" on the session
// mail before it returns. No FFmpeg type shows here.
#pragma once

#include "src/core/mail.h"
#include "src/core/safe.h"
#include "src/platform/display.h"
#include "src/video/config.h"
#include "src/video/cursor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace input {
struct touch_port_t;
} // namespace input

namespace video {

struct encoder_t;
struct hdr_info_raw_t;

// Runs the session's video until it ends (see above). `channel_data` names
// the session in every packet. Without a selected encoder the session is
// refused: logged, "shutdown" raised.
void capture(safe::mail_t mail, config_t config, std::weak_ptr<void> channel_data);

// ---- between the capture thread and the sessions --------------------------------

using image_event_t = std::shared_ptr<safe::event_t<std::shared_ptr<platf::img_t>>>;

// One session's membership: the capture thread raises every captured image
// on image_event; a stopped event means the session left or capture ended.
struct capture_ctx_t {
  image_event_t image_event;
  config_t session_config;
};

struct capture_thread_async_ctx_t {
  // Sessions join by raising their context; stopping it ends the thread.
  std::shared_ptr<safe::queue_t<capture_ctx_t>> ctx_queue;
  std::thread worker;
  // Raised while a reinitialisation runs; sessions keep off the display then.
  safe::event_t<bool> reinit_signal;
  const encoder_t *encoder_in_use = nullptr;
  // Stored only by the capture thread; sessions take strong references.
  sync_util::sync_t<std::weak_ptr<platf::display_t>> published_display;
};

// The first reference starts the capture thread for the selected encoder (or
// refuses when none is selected); the last one stops and joins it.
extern safe::shared_ctx_t<capture_thread_async_ctx_t> capture_thread_async;
int start_capture_async(capture_thread_async_ctx_t &ctx);
void end_capture_async(capture_thread_async_ctx_t &ctx);

// The capture thread's body.
void captureThread(std::shared_ptr<safe::queue_t<capture_ctx_t>> ctx_queue,
                   sync_util::sync_t<std::weak_ptr<platf::display_t>> &published_display,
                   safe::event_t<bool> &reinit_signal, const encoder_t &encoder);

// Re-enumerates the outputs of a memory type and keeps the current one when
// it is still there, else picks the configured one (or the first).
void refresh_displays(platf::mem_type_e type, std::vector<std::string> &names, int &index);

// The capture thread's images: 12 slots, allocated on demand, reused once no
// one else holds them, and trimmed to the most that were in use at once at a
// hand-out during the last 3 seconds, least recently handed out first.
class image_pool_t {
public:
  using clock_fn = std::function<std::chrono::steady_clock::time_point()>;
  using alloc_fn = std::function<std::shared_ptr<platf::img_t>()>;
  static constexpr std::size_t capacity = 12;
  static constexpr std::chrono::seconds window{3};

  explicit image_pool_t(clock_fn now = [] { return std::chrono::steady_clock::now(); });

  // One try: a pooled image nobody else holds, else a new one from `alloc` in
  // an empty slot; empty when all 12 are in use or `alloc` gave nothing.
  std::shared_ptr<platf::img_t> take(const alloc_fn &alloc);
  // Empties every slot (their images may keep the display alive).
  void clear();
  // Slots that hold an image.
  std::size_t allocated() const;

private:
  void trim();

  struct seen_t {
    std::chrono::steady_clock::time_point at;
    bool valid = false;
  };
  clock_fn now_;
  std::list<std::shared_ptr<platf::img_t>> slots_;  // front: handed out last
  std::vector<seen_t> history_;                      // by images in use at a hand-out
};

// ---- one session ------------------------------------------------------------------

// Joins the capture thread and runs an encoder on each display it publishes.
void capture_async(safe::mail_t mail, config_t &config, std::weak_ptr<void> channel_data);

// One encoder on one display: encodes captured images (the previous one again
// when none came within the frame interval) until shutdown, the capture's
// end, a reinitialisation (once a frame is out) or an error. frame_nr runs on
// across runs. False when it ended on an error (no session, priming,
// conversion or encoding failed).
bool encode_run(int &frame_nr, const safe::mail_t &mail, const image_event_t &images, config_t config,
                std::shared_ptr<platf::display_t> disp, std::unique_ptr<platf::encode_device_t> device,
                safe::event_t<bool> &reinit_signal, const encoder_t &encoder,
                const std::weak_ptr<void> &channel_data);

// The longest wait for a new image: 1000 / K ms, rounded up to whole
// nanoseconds, K being "minimum_fps_target" when set, else the client's
// frame rate (at least 1).
std::chrono::nanoseconds image_wait(const config_t &config);

// Whether a software encoder keeps the client's frame rate: the encode
// loop's own time per frame (conversion and encoding, without the waits for
// images) over frames 31 to 150 of each run, the first frames' set-up left
// out. When the frames it could turn out per second fall below 97 % of the
// rate asked for, it logs once per process which rate it keeps and that
// min_threads should be raised. Idle for other encoders.
class frame_rate_watch_t {
public:
  static constexpr int skipped = 30;
  static constexpr int measured = 120;

  frame_rate_watch_t(const encoder_t &encoder, const config_t &config);
  void frame_done(std::chrono::nanoseconds busy);

  // Lets the next watch that falls short log again.
  static void reset_for_test();

private:
  bool active_;
  double framerate_;
  std::string size_;
  int frames_ = 0;
  std::chrono::nanoseconds total_{0};
};

// The mapping of absolute input onto the display's picture in the stream.
input::touch_port_t make_touch_port(const platf::display_t &disp, const config_t &config);

// Tries of a session to make and prime an encoder before its video ends.
inline constexpr int encoder_attempts = 5;

} // namespace video
