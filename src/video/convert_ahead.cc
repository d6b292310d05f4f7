#include "src/video/convert_ahead.h"

#include "src/core/host_threads.h"
#include "src/platform/display.h"

#include <algorithm>

namespace video {

using namespace std::chrono_literals;

bool convert_ahead_policy_t::due(std::chrono::nanoseconds busy) {
  if (due_) {
    return true;
  }
  total_ += busy;
  late_ += busy > interval_ ? 1 : 0;
  if (late_ >= 2) {
    return due_ = true;
  }
  if (++frames_ < window) {
    return false;
  }
  due_ = total_ * 4 > interval_ * 3 * window;
  total_ = {};
  frames_ = 0;
  late_ = 0;
  return due_;
}

convert_ahead_t::convert_ahead_t(encode_session_t &session, image_event_t images, std::chrono::nanoseconds poll,
                                 std::chrono::nanoseconds frame_interval)
    : session_(session), images_(std::move(images)), poll_(poll),
      // Four looks per frame interval: a capture is taken out of the event
      // well before the next one would replace it.
      keep_poll_(std::max<std::chrono::nanoseconds>(frame_interval / 4, 1ms)), max_age_(frame_interval * kept_age),
      thread_([this] { run(); }) {}

convert_ahead_t::~convert_ahead_t() {
  {
    vt_sync::lock_t lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::optional<convert_ahead_t::converted_t> convert_ahead_t::next(std::chrono::nanoseconds wait) {
  const auto deadline = steady::now() + wait;
  vt_sync::lock_t lock(mutex_);
  while (!full_ && !ended_) {
    if (changed_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
      break;
    }
  }
  if (!full_) {
    return std::nullopt;
  }
  return ready_;
}

void convert_ahead_t::release() {
  {
    vt_sync::lock_t lock(mutex_);
    full_ = false;
  }
  changed_.notify_all();
}

bool convert_ahead_t::busy(std::chrono::nanoseconds wait) {
  vt_sync::lock_t lock(mutex_);
  if (full_ && !stop_) {
    changed_.wait_for(lock.native(), wait);
  }
  return full_ || stop_;
}

// The oldest kept capture that is recent enough (or the newest), else the
// next one from the event (waiting at most the poll); empty when none came.
std::shared_ptr<platf::img_t> convert_ahead_t::next_image() {
  const auto oldest = steady::now() - max_age_;
  while (kept_.size() > 1 && kept_.front()->frame_timestamp.value_or(oldest) < oldest) {
    kept_.pop_front();
  }
  if (!kept_.empty()) {
    auto img = std::move(kept_.front());
    kept_.pop_front();
    return img;
  }
  return images_->pop(poll_);
}

void convert_ahead_t::run() {
  host_threads::name_this_thread("vt-sconvert");
  while (true) {
    if (busy(keep_poll_)) {
      {
        vt_sync::lock_t lock(mutex_);
        if (stop_) {
          return;
        }
      }
      if (auto img = images_->pop(0ms)) {
        if (kept_.size() == kept_images) {
          kept_.pop_front();
        }
        kept_.push_back(std::move(img));
      }
      continue;
    }
    auto img = next_image();
    if (!img) {
      if (!images_->running()) {
        vt_sync::lock_t lock(mutex_);
        ended_ = true;
        changed_.notify_all();
        return;
      }
      continue;
    }
    converted_t converted;
    converted.frame_timestamp = img->frame_timestamp;
    const auto start = steady::now();
    converted.result = session_.convert_ahead(*img);
    converted.took = steady::now() - start;
    img.reset();  // back to the capture thread's pool
    {
      vt_sync::lock_t lock(mutex_);
      ready_ = converted;
      full_ = true;
    }
    changed_.notify_all();
    if (converted.result != 0) {
      return;  // the encoder reports it and ends the run
    }
  }
}

} // namespace video
