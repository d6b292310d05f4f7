/*
 * Draws a test pattern that moves with the frame number and runs it through a pull/push capture
 * loop. Each turn of capture takes an image from pull, fills it if a new frame is due and hands it
 * to push, until the options, a failed pull or push end the loop. Pattern bytes depend only on
 * position, size, frame number and channel, so a test can compute what it should receive.
 */
#include "src/platform/testing/fake_display.h"

#include <cstring>
#include <thread>

namespace vt::test {

fake_img_t::fake_img_t(int w, int h) : pixels(static_cast<std::size_t>(w) * h * 4) {
  // data points into the vector, so pixels must not be resized once the image exists.
  data = pixels.data();
  width = w;
  height = h;
  pixel_pitch = 4;
  row_pitch = w * 4;
}

std::uint8_t pattern_value(int x, int y, int w, int h, int n, int channel) {
  switch (channel) {
    case 0: {  // blue, in coordinates relative to the size so that a scaled copy matches
      // With w = 640, y = 0 and n = 0, t is 0 at x = 0 and 256 at x = 320, where the wave peaks at
      // 511 - 256 = 255. Each frame adds 8, so the pattern repeats after 64 frames.
      int t = (x * 512 / w + y * 512 / h + 8 * n) % 512;
      return static_cast<std::uint8_t>(t < 256 ? t : 511 - t);
    }
    case 1: return static_cast<std::uint8_t>(h > 1 ? y * 255 / (h - 1) : 0);  // green
    case 2: return static_cast<std::uint8_t>(w > 1 ? x * 255 / (w - 1) : 0);  // red
    default: return 0;
  }
}

void fill_pattern(platf::img_t &img, int n) {
  for (int y = 0; y < img.height; ++y) {
    std::uint8_t *row = img.data + static_cast<std::ptrdiff_t>(y) * img.row_pitch;
    for (int x = 0; x < img.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        row[x * 4 + c] = pattern_value(x, y, img.width, img.height, n, c);
      }
    }
  }
}

fake_display_t::fake_display_t(fake_display_options_t options) : options_(std::move(options)) {
  width = env_width = options_.width;
  height = env_height = options_.height;
}

platf::capture_e fake_display_t::capture(const platf::push_image_fn &push, const platf::pull_image_fn &pull, bool *) {
  while (true) {
    const bool more = options_.frames < 0 || captured_frames < options_.frames;
    // Decided before pull, so a turn that ends the loop takes no image.
    if ((!more && !options_.idle_after_frames) || (options_.end_now && options_.end_now())) {
      return options_.end_status;
    }
    std::shared_ptr<platf::img_t> img;
    if (!pull(img) || !img) {
      return platf::capture_e::interrupted;
    }
    if (more) {
      // The count before the increment is the frame number, so the first image gets pattern 0.
      fill_pattern(*img, captured_frames++);
      img->frame_timestamp = std::chrono::steady_clock::now();
    }
    ++pushes;
    if (!push(std::move(img), more)) {
      return platf::capture_e::ok;
    }
    if (options_.frame_interval.count() > 0) {
      std::this_thread::sleep_for(options_.frame_interval);
    }
  }
}

std::shared_ptr<platf::img_t> fake_display_t::alloc_img() {
  ++alloc_calls;
  if (options_.alloc_fails) {
    return nullptr;
  }
  return std::make_shared<fake_img_t>(width, height);
}

int fake_display_t::dummy_img(platf::img_t *img) {
  if (!img || !img->data) {
    return -1;
  }
  std::memset(img->data, 0, static_cast<std::size_t>(img->row_pitch) * img->height);
  return 0;
}

std::unique_ptr<platf::avcodec_encode_device_t> fake_display_t::make_avcodec_encode_device(platf::pix_fmt_e pix_fmt) {
  {
    // Noted before the refusal below, so refused requests are listed too.
    std::lock_guard lock(requested_mutex_);
    requested_pix_fmts.push_back(pix_fmt);
  }
  if (!options_.makes_encode_device) {
    return nullptr;
  }
  return std::make_unique<fake_encode_device_t>();
}

bool fake_display_t::get_hdr_metadata(video::hdr_metadata_t &metadata) {
  if (!options_.hdr_metadata) {
    return display_t::get_hdr_metadata(metadata);
  }
  metadata = *options_.hdr_metadata;
  return true;
}

bool fake_display_t::is_codec_supported(std::string_view ffmpeg_name, const video::config_t &config) {
  // Calling an empty std::function would throw, hence the test first.
  return options_.codec_supported ? options_.codec_supported(ffmpeg_name, config) : true;
}

} // namespace vt::test
