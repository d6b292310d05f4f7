// The shared capture thread: the display it owns, its image pool, the
// sessions it feeds, and the reinitialisation that rebuilds the display when
// the back-end or the user asks for it.
#include "src/video/capture.h"

#include "src/config/config.h"
#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/video/display_source.h"
#include "src/video/encoder.h"
#include "src/video/probe.h"

#include <algorithm>
#include <system_error>

namespace video {

using namespace std::chrono_literals;

// Starts one worker for the sessions that hold a reference and joins it when the last one lets go.
// The worker blocks on the session queue, makes a display for the first arrival, then alternates
// between the back-end's capture loop and a rebuild until one of them says to end. During capture
// the back-end gets a free image through pull and hands the filled one to push, which shares it
// with the joined sessions by pointer. Stopping the queue tells the worker to end: push, pull and
// the waits for a session look at it. A stopped image event means that its session left or that
// capture is over.
safe::shared_ctx_t<capture_thread_async_ctx_t> capture_thread_async{start_capture_async, end_capture_async};

// ---- image pool -----------------------------------------------------------------

image_pool_t::image_pool_t(clock_fn now) : now_(std::move(now)), slots_(capacity) {}

// Searches from the front, so the free image handed out last is reused first and older ones stay
// idle at the back, where trim frees them. A count of 1 means that just the pool's own reference
// is left.
std::shared_ptr<platf::img_t> image_pool_t::take(const alloc_fn &alloc) {
  auto it = std::find_if(slots_.begin(), slots_.end(), [](const auto &img) { return img && img.use_count() == 1; });
  if (it == slots_.end()) {
    it = std::find_if(slots_.begin(), slots_.end(), [](const auto &img) { return !img; });
    if (it == slots_.end()) {
      return nullptr;
    }
    *it = alloc();
    // A failed allocation leaves the slot empty, so a later call can try it again.
    if (!*it) {
      return nullptr;
    }
  }
  slots_.splice(slots_.begin(), slots_, it);
  // This copy brings the count to 2 before trim runs, so the image being handed out counts as in
  // use and cannot be freed there.
  auto img = slots_.front();
  trim();
  return img;
}

// history_[n] holds the last time a hand-out saw n images in use. Three in use at 0 s, then one at
// 1 s: entry 3 is 1 s old, so three stay. One in use at 3 s: entry 3 is no longer under 3 s old,
// the peak is 1 and two images go.
void image_pool_t::trim() {
  const auto now = now_();
  std::size_t allocated = 0, in_use = 0;
  for (const auto &img : slots_) {
    allocated += img ? 1 : 0;
    in_use += (img && img.use_count() > 1) ? 1 : 0;
  }
  if (history_.size() < in_use + 1) {
    history_.resize(in_use + 1);
  }
  history_[in_use] = {now, true};
  std::size_t peak = in_use;
  for (std::size_t i = in_use; i < history_.size(); ++i) {
    if (history_[i].valid && now - history_[i].at < window) {
      peak = i;
    }
  }
  if (peak >= allocated) {
    return;
  }
  // The peak is at least in_use, so the surplus is at most the number of free images and held ones
  // can be skipped.
  std::size_t surplus = allocated - peak;
  for (auto it = slots_.rbegin(); it != slots_.rend() && surplus > 0; ++it) {
    if (*it && it->use_count() == 1) {
      it->reset();
      --surplus;
    }
  }
  history_.resize(peak + 1);
}

void image_pool_t::clear() {
  for (auto &img : slots_) {
    img.reset();
  }
}

std::size_t image_pool_t::allocated() const {
  return std::count_if(slots_.begin(), slots_.end(), [](const auto &img) { return img != nullptr; });
}

// ---- output names -------------------------------------------------------------------

void refresh_displays(platf::mem_type_e type, std::vector<std::string> &names, int &index) {
  const auto wanted = map_output_name(config::video.output_name);
  const bool had_current = index >= 0 && index < static_cast<int>(names.size());
  // A copy, because names is moved from and replaced below, while the lookup by name needs the old
  // entry.
  const auto current = had_current ? names[index] : std::string();

  auto old = std::move(names);
  names = display_names(type);
  if (names.empty()) {
    if (!old.empty()) {
      BOOST_LOG(logging::error) << "No displays were found after reenumeration!";
      // The old list returns with index untouched, so the caller keeps its output through an
      // enumeration that finds nothing.
      names = std::move(old);
      return;
    }
    // Keeps the list from being empty, even if the entry is an empty name; the clamp in
    // reinitialise relies on size() being at least 1.
    names = {wanted};
  }

  index = 0;
  if (!current.empty()) {
    if (auto it = std::find(names.begin(), names.end(), current); it != names.end()) {
      index = static_cast<int>(it - names.begin());
      return;
    }
    BOOST_LOG(logging::warning) << "Previous active display " << logging::bracket(current) << " is no longer present";
  }
  if (wanted.empty()) {
    return;
  }
  if (auto it = std::find(names.begin(), names.end(), wanted); it != names.end()) {
    index = static_cast<int>(it - names.begin());
  } else {
    // A configured output that was not enumerated becomes the whole list, with index still 0:
    // {"A", "B"} and a wanted "C" give {"C"}.
    names = {wanted};
  }
}

// ---- the capture thread ---------------------------------------------------------------

namespace {

class capture_loop_t {
public:
  capture_loop_t(std::shared_ptr<safe::queue_t<capture_ctx_t>> queue,
                 sync_util::sync_t<std::weak_ptr<platf::display_t>> &published, safe::event_t<bool> &reinit,
                 const encoder_t &encoder)
      : queue_(std::move(queue)), published_(published), reinit_(reinit),
        mem_type_(encoder.platform_formats->mem_type), switch_display_(mail::hub->event(mail::switch_display)) {}

  // Whatever ends the capture, an exception included (a back-end that cannot
  // allocate, a thread it cannot start), every session learns of it.
  void run() {
    try {
      if (start()) {
        while (capture_once() && reinitialise()) {
        }
      }
    } catch (const std::exception &e) {
      BOOST_LOG(logging::error) << "Capture ended on an error: " << e.what();
    } catch (...) {
      BOOST_LOG(logging::error) << "Capture ended on an error: unknown exception";
    }
    finish();
  }

private:
  // Waits for the first session and makes the display with its configuration.
  bool start() {
    // Blocks until a session joins; an empty result means the queue was stopped first, and no
    // display is made.
    auto first = queue_->pop();
    if (!first) {
      return false;
    }
    joined_.push_back(std::move(*first));
    refresh_displays(mem_type_, names_, index_);
    disp_ = make_display(mem_type_, current_name(), joined_.front().session_config);
    if (!disp_) {
      return false;
    }
    // Published as a weak pointer, so publishing adds nothing to the use count that reinitialise
    // waits on.
    published_.store(std::weak_ptr<platf::display_t>(disp_));
    // The platform's thread priority levels do nothing on Linux.
    return true;
  }

  // Runs the back-end's loop once; true when a reinitialisation is to follow.
  bool capture_once() {
    if (!queue_->running()) {
      return false;
    }
    switch_requested_ = false;
    // The back-end reads its own copy on this thread; the push refreshes it
    // every frame, so the input hotkey's toggle shows at the next frame.
    cursor_ = show_cursor.load(std::memory_order_relaxed);
    const auto status = disp_->capture([this](std::shared_ptr<platf::img_t> &&img, bool captured) { return push(std::move(img), captured); },
                                       [this](std::shared_ptr<platf::img_t> &img) { return pull(img); }, &cursor_);
    // Looked at before the status: push stopped the loop for the switch, and a status such as ok
    // would otherwise end the thread. An error still ends it.
    if (switch_requested_) {
      return status != platf::capture_e::error;
    }
    switch (status) {
      case platf::capture_e::reinit: return true;
      case platf::capture_e::ok:
      case platf::capture_e::timeout:
      case platf::capture_e::interrupted:
      case platf::capture_e::error: return false;
    }
    BOOST_LOG(logging::error) << "Unrecognized capture status " << logging::bracket(std::to_string(int(status)));
    return false;
  }

  bool push(std::shared_ptr<platf::img_t> &&img, bool captured) {
    cursor_ = show_cursor.load(std::memory_order_relaxed);
    drop_departed();
    // A push without a new frame still does the upkeep around this block, so departures, joins,
    // switches and the stop are noticed while the picture stands still.
    if (captured) {
      for (auto &ctx : joined_) {
        ctx.image_event->raise(img);
      }
    }
    if (!queue_->running()) {
      return false;
    }
    // After the raise, so a session admitted here starts with the next frame.
    admit_waiting();
    // Peeks and leaves the request in place, because reinitialise takes its value once the outputs
    // have been enumerated again.
    if (switch_display_->peek()) {
      switch_requested_ = true;
      return false;
    }
    return true;
  }

  bool pull(std::shared_ptr<platf::img_t> &out) {
    // Drops what the caller still holds first; if that was a pooled image, its count would stay
    // above 1 and the wait below could not get it.
    out.reset();
    while (queue_->running()) {
      if (auto img = pool_.take([this] { return disp_->alloc_img(); })) {
        // A reused image still carries the timestamp of its previous frame.
        img->frame_timestamp.reset();
        out = std::move(img);
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Makes the sessions let go of the display, then makes and publishes a new
  // one. False when the thread is to end.
  bool reinitialise() {
    // Raised before the wait, since the sessions give up their references to the display in answer
    // to it.
    reinit_.raise(true);
    pool_.clear();
    while (disp_.use_count() > 1) {
      drop_departed();
      for (auto &ctx : joined_) {
        // An image left in a session's event may itself keep the display alive, so it is thrown
        // away, again on each round in case another has arrived.
        ctx.image_event->pop(0ms);
      }
      std::this_thread::sleep_for(20ms);
    }
    while (queue_->running()) {
      // The old display is gone before the outputs are enumerated and the next display is made.
      // After a failed try it is already empty.
      disp_.reset();
      refresh_displays(mem_type_, names_, index_);
      if (switch_display_->peek()) {
        const int wanted = switch_display_->pop().value_or(0);
        // With three names, a request for 7 gives index 2 and one for -3 gives index 0.
        index_ = std::clamp(wanted, 0, static_cast<int>(names_.size()) - 1);
      }
      // Every session may have left meanwhile: wait for the next one rather
      // than make a display for no one.
      const auto config = first_session_config();
      if (!config) {
        break;
      }
      reset_display(disp_, mem_type_, current_name(), *config);
      // Without a display the loop starts over with a fresh enumeration, for as long as the queue
      // runs.
      if (disp_) {
        break;
      }
    }
    if (disp_) {
      published_.store(std::weak_ptr<platf::display_t>(disp_));
    }
    // Withdrawn after the new display is published, so a session that sees the signal gone finds
    // the new one. When the queue was stopped, the signal goes too.
    reinit_.pop(0ms);
    return queue_->running();
  }

  std::optional<config_t> first_session_config() {
    drop_departed();
    admit_waiting();
    if (joined_.empty()) {
      // Blocks with no display held; a session joining or the queue being stopped ends the wait.
      auto next = queue_->pop();
      if (!next) {
        return std::nullopt;
      }
      joined_.push_back(std::move(*next));
    }
    return joined_.front().session_config;
  }

  std::string current_name() const {
    return index_ >= 0 && index_ < static_cast<int>(names_.size()) ? names_[index_] : std::string();
  }

  void drop_departed() {
    std::erase_if(joined_, [](const capture_ctx_t &ctx) { return !ctx.image_event->running(); });
  }

  void admit_waiting() {
    while (auto ctx = queue_->pop(0ms)) {
      joined_.push_back(std::move(*ctx));
    }
  }

  // Whatever the path: no session waits on this thread any more.
  void finish() {
    // Contexts still in the queue never reached joined_, so their sessions have to be told
    // separately.
    for (auto &ctx : queue_->stop_and_take()) {
      ctx.image_event->stop();
    }
    for (auto &ctx : joined_) {
      ctx.image_event->stop();
    }
    // Before the display, because pooled images may keep it alive.
    pool_.clear();
    disp_.reset();
  }

  std::shared_ptr<safe::queue_t<capture_ctx_t>> queue_;
  sync_util::sync_t<std::weak_ptr<platf::display_t>> &published_;
  safe::event_t<bool> &reinit_;
  const platf::mem_type_e mem_type_;
  const safe::mail_raw_t::event_t<int> switch_display_;

  // In order of joining; the front one's configuration is used to make the display.
  std::vector<capture_ctx_t> joined_;
  std::vector<std::string> names_;
  // -1 until the first refresh, which marks that there is no current output to keep.
  int index_ = -1;
  std::shared_ptr<platf::display_t> disp_;
  image_pool_t pool_;
  bool switch_requested_ = false;
  bool cursor_ = true;
};

} // namespace

void captureThread(std::shared_ptr<safe::queue_t<capture_ctx_t>> ctx_queue,
                   sync_util::sync_t<std::weak_ptr<platf::display_t>> &published_display,
                   safe::event_t<bool> &reinit_signal, const encoder_t &encoder) {
  host_threads::name_this_thread("vt-capture");
  try {
    capture_loop_t loop(ctx_queue, published_display, reinit_signal, encoder);
    loop.run();
  } catch (const std::exception &e) {
    // The loop could not even be set up: no session may wait for it.
    BOOST_LOG(logging::error) << "Capture ended on an error: " << e.what();
    for (auto &ctx : ctx_queue->stop_and_take()) {
      ctx.image_event->stop();
    }
  }
}

int start_capture_async(capture_thread_async_ctx_t &ctx) {
  if (!selected_encoder) {
    BOOST_LOG(logging::error) << "No video encoder is selected: capture cannot start";
    return -1;
  }
  ctx.encoder_in_use = selected_encoder;
  // A new queue for each start, because a worker that ends leaves its queue stopped.
  ctx.ctx_queue = std::make_shared<safe::queue_t<capture_ctx_t>>(30);
  try {
    // The thread works on references into ctx, so ctx must outlive it; the join in
    // end_capture_async sees to that.
    ctx.worker = std::thread(captureThread, ctx.ctx_queue, std::ref(ctx.published_display),
                             std::ref(ctx.reinit_signal), std::cref(*ctx.encoder_in_use));
  } catch (const std::system_error &e) {
    BOOST_LOG(logging::error) << "Couldn't start the capture thread: " << e.what();
    return -1;
  }
  return 0;
}

void end_capture_async(capture_thread_async_ctx_t &ctx) {
  // Must come before the join: it wakes a worker waiting for a session and makes push and pull
  // return false, without which the join could wait for ever.
  ctx.ctx_queue->stop();
  if (ctx.worker.joinable()) {
    ctx.worker.join();
  }
}

} // namespace video
