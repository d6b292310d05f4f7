// A session's video: joining the capture thread, building an encoder for
// each display it publishes, and the loop that encodes captured images (or
// repeats the last picture on an idle desktop) into "video_packets".
#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/platform/touch_port.h"
#include "src/video/avcodec_session.h"
#include "src/video/capture.h"
#include "src/video/colorspace.h"
#include "src/video/convert_ahead.h"
#include "src/video/display_source.h"
#include "src/video/hdr.h"
#include "src/video/probe.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

namespace video {

using namespace std::chrono_literals;

namespace {

// The HDR state a session's control stream sends once the encoder exists.
std::unique_ptr<hdr_info_raw_t> make_hdr_info(platf::display_t &disp, const colorspace_t &colorspace) {
  auto info = std::make_unique<hdr_info_raw_t>();
  if (colorspace_is_hdr(colorspace)) {
    if (disp.get_hdr_metadata(info->metadata)) {
      info->enabled = true;
    } else {
      BOOST_LOG(logging::error)
        << "Couldn't get display hdr metadata when colorspace selection indicates it should have one";
      info->metadata = {};
    }
  }
  return info;
}

double fps_target(const config_t &config) {
  const double target = config::video.minimum_fps_target > 0 ? config::video.minimum_fps_target : config.framerate;
  // A client frame rate of 0 would make the wait endless.
  return std::max(target, 1.0);
}

} // namespace

std::chrono::nanoseconds image_wait(const config_t &config) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(1e9 / fps_target(config))));
}

input::touch_port_t make_touch_port(const platf::display_t &disp, const config_t &config) {
  // A back-end reporting no size maps one to one rather than dividing by zero.
  float scale = 1.0f;
  if (disp.width > 0 && disp.height > 0) {
    scale = std::min(static_cast<float>(config.width) / static_cast<float>(disp.width),
                     static_cast<float>(config.height) / static_cast<float>(disp.height));
  }
  if (!(scale > 0.0f)) {
    scale = 1.0f;
  }
  input::touch_port_t port;
  port.offset_x = disp.offset_x;
  port.offset_y = disp.offset_y;
  port.width = config.width;
  port.height = config.height;
  port.desktop_width = disp.env_width;
  port.desktop_height = disp.env_height;
  port.letterbox_x = (static_cast<float>(config.width) - scale * static_cast<float>(disp.width)) * 0.5f;
  port.letterbox_y = (static_cast<float>(config.height) - scale * static_cast<float>(disp.height)) * 0.5f;
  port.scale_inverse = 1.0f / scale;
  return port;
}

namespace {
std::atomic<bool> frame_rate_warned{false};
} // namespace

frame_rate_watch_t::frame_rate_watch_t(const encoder_t &encoder, const config_t &config)
    : active_(encoder.name == "software" && !frame_rate_warned.load()), framerate_(std::max(config.framerate, 1)),
      size_(std::to_string(config.width) + "x" + std::to_string(config.height)) {}

void frame_rate_watch_t::frame_done(std::chrono::nanoseconds busy) {
  if (!active_ || ++frames_ <= skipped) {
    return;
  }
  total_ += busy;
  if (frames_ < skipped + measured) {
    return;
  }
  active_ = false;
  const double per_frame_s = std::chrono::duration<double>(total_).count() / measured;
  const double kept = per_frame_s > 0 ? 1 / per_frame_s : framerate_;
  BOOST_LOG(logging::debug) << "Software encoding at " << size_ << ": " << per_frame_s * 1000
                            << " ms per frame, up to " << kept << " frames per second";
  if (kept < 0.97 * framerate_ && !frame_rate_warned.exchange(true)) {
    BOOST_LOG(logging::warning) << "Software encoding keeps about " << static_cast<int>(kept) << " of the "
                                << static_cast<int>(framerate_) << " frames per second asked for at " << size_
                                << " with min_threads = " << config::video.min_threads
                                << ": raise min_threads (the README says how far)";
  }
}

void frame_rate_watch_t::reset_for_test() {
  frame_rate_warned = false;
}

namespace {

using steady = std::chrono::steady_clock;

// The time between two captures at the session's own rate.
std::chrono::nanoseconds frame_interval(const config_t &config) {
  return std::chrono::nanoseconds(1'000'000'000 / std::max(config.framerate, 1));
}

} // namespace

bool encode_run(int &frame_nr, const safe::mail_t &mail, const image_event_t &images, config_t config,
                std::shared_ptr<platf::display_t> disp, std::unique_ptr<platf::encode_device_t> device,
                safe::event_t<bool> &reinit_signal, const encoder_t &encoder,
                const std::weak_ptr<void> &channel_data) {
  auto session = make_encode_session(*disp, encoder, config, disp->width, disp->height, std::move(device));
  if (!session) {
    return false;
  }
  const double target = fps_target(config);
  const auto wait = image_wait(config);
  BOOST_LOG(logging::info) << "Minimum FPS target set to ~" << target * 0.5 << "fps (" << 2 * 1000 / target << "ms)";

  auto shutdown = mail->event(mail::shutdown);
  auto idr = mail->event(mail::idr);
  auto invalidate = mail->event(mail::invalidate_ref_frames);
  auto packets = mail::hub->queue(mail::video_packets);
  frame_rate_watch_t watch(encoder, config);

  // The blank picture is the encoder's input until the first capture arrives.
  {
    auto img = disp->alloc_img();
    if (!img || disp->dummy_img(img.get()) != 0 || session->convert(*img) != 0) {
      return false;
    }
  }
  // After the session, so that it stops before the session goes. Started
  // only once the frames show that converting ahead pays.
  std::optional<convert_ahead_t> converter;
  const auto interval = frame_interval(config);
  convert_ahead_policy_t ahead(interval);
  bool ahead_tried = false;

  while (true) {
    if (shutdown->peek() || !images->running() || (reinit_signal.peek() && frame_nr > 1)) {
      return true;
    }

    // The next captured image converted into the encoder's input; when none
    // comes within the wait, the previous input again, without a capture time.
    std::optional<steady::time_point> frame_timestamp;
    steady::duration converting{};
    if (converter) {
      if (auto converted = converter->next(wait)) {
        if (converted->result != 0) {
          BOOST_LOG(logging::error) << "Could not convert image";
          return false;
        }
        session->take_converted();
        converter->release();
        frame_timestamp = converted->frame_timestamp;
        converting = converted->took;
      } else if (!images->running()) {
        return true;
      }
    } else if (auto img = images->pop(wait)) {
      const auto start = steady::now();
      frame_timestamp = img->frame_timestamp;
      if (session->convert(*img) != 0) {
        BOOST_LOG(logging::error) << "Could not convert image";
        return false;
      }
      converting = steady::now() - start;
    } else if (!images->running()) {
      return true;
    }

    // Requests apply to the input about to be sent.
    while (auto range = invalidate->pop(0ms)) {
      session->invalidate_ref_frames(range->first, range->second);
    }
    if (idr->peek()) {
      idr->pop(0ms);
      session->request_idr_frame();
    }

    const auto encoding_from = steady::now();
    const int index = frame_nr++;
    if (encode(index, *session, packets, channel_data, frame_timestamp) != 0) {
      BOOST_LOG(logging::error) << "Could not encode video packet";
      return false;
    }
    session->request_normal_frame();
    // Converting ahead overlaps the two; otherwise one follows the other.
    const auto encoding = steady::now() - encoding_from;
    const auto busy = std::chrono::duration_cast<std::chrono::nanoseconds>(
      converter ? std::max(converting, encoding) : converting + encoding);
    watch.frame_done(busy);
    if (!ahead_tried && frame_timestamp && ahead.due(busy)) {
      ahead_tried = true;
      if (session->start_converting_ahead()) {
        BOOST_LOG(logging::debug) << "Converting ahead of the encoder: a frame takes about "
                                  << std::chrono::duration<double, std::milli>(busy).count() << " ms of the "
                                  << std::chrono::duration<double, std::milli>(interval).count()
                                  << " ms between two";
        converter.emplace(*session, images, wait, interval);
      }
    }
  }
}

void capture_async(safe::mail_t mail, config_t &config, std::weak_ptr<void> channel_data) {
  auto shutdown = mail->event(mail::shutdown);
  auto images = std::make_shared<safe::event_t<std::shared_ptr<platf::img_t>>>();
  // Every way out, an exception's too: the capture context first (the last
  // one joins the capture thread), then the image event, then the session
  // learns its video ended.
  struct leave_t {
    safe::shared_ctx_t<capture_thread_async_ctx_t>::ptr_t ref;
    const image_event_t &images;
    const safe::mail_raw_t::event_t<bool> &shutdown;
    ~leave_t() {
      ref.reset();
      images->stop();
      shutdown->raise(true);
    }
  } leave{capture_thread_async.ref(), images, shutdown};
  auto &ref = leave.ref;
  if (!ref) {
    return;
  }
  ref->ctx_queue->raise(capture_ctx_t{images, config});
  if (!ref->ctx_queue->running()) {
    return;
  }

  int frame_nr = 1;
  auto touch_port = mail->event(mail::touch_port);
  auto hdr = mail->event(mail::hdr);
  const encoder_t &encoder = *ref->encoder_in_use;
  int failed_runs = 0;
  while (!shutdown->peek() && images->running()) {
    if (ref->reinit_signal.peek()) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    auto disp = ref->published_display.load().lock();
    if (!disp) {
      // Not published yet, or the capture thread is ending: wait, do not spin.
      std::this_thread::sleep_for(20ms);
      continue;
    }
    auto device = make_encode_device(*disp, encoder, config);
    if (!device) {
      BOOST_LOG(logging::error) << "Could not make an encode device for the stream's display";
      break;
    }
    touch_port->raise(make_touch_port(*disp, config));
    hdr->raise(make_hdr_info(*disp, device->colorspace));

    const int first = frame_nr;
    const bool clean = encode_run(frame_nr, mail, images, config, std::move(disp), std::move(device),
                                  ref->reinit_signal, encoder, channel_data);
    if (clean || frame_nr != first) {
      failed_runs = 0;
      continue;
    }
    if (++failed_runs >= encoder_attempts) {
      BOOST_LOG(logging::error) << "Could not start the stream's encoder in " << encoder_attempts
                                << " attempts: ending the stream";
      break;
    }
    // A short pause lets a busy encoder free up; a shutdown cuts it short.
    shutdown->view(100ms);
  }
}

void capture(safe::mail_t mail, config_t config, std::weak_ptr<void> channel_data) {
  const encoder_t *encoder = selected_encoder;
  if (!encoder) {
    BOOST_LOG(logging::error) << "No video encoder is selected: the stream cannot start";
    mail->event(mail::shutdown)->raise(true);
    return;
  }
  if (config.dynamic_range > 0 && kms_vaapi_workaround_active(encoder->name)) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      BOOST_LOG(logging::warning) << "KMS+VAAPI: forcing 8-bit streaming (disabling 10-bit/HDR) due to a stability "
                                     "workaround for some AMD systems";
    });
    config.dynamic_range = 0;
  }
  mail->event(mail::idr)->raise(true);
  capture_async(std::move(mail), config, std::move(channel_data));
}

} // namespace video
