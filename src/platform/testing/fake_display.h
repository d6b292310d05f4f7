// An in-memory display for tests: it captures BGR0 test patterns into images
// it allocates itself and hands out an encode device that delivers them in
// system memory (so an FFmpeg session converts them itself). What a real
// back-end would report (HDR state, metadata, codec support, the status its
// loop ends with) is set through its options.
#pragma once

#include "src/platform/display.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace vt::test {

// An image that owns its pixels: width x height BGR0, rows packed.
struct fake_img_t : platf::img_t {
  fake_img_t(int width, int height);
  std::vector<std::uint8_t> pixels;
};

// The pattern of frame n: red rises to the right, green downwards, blue is a
// diagonal triangle wave that moves with n. Smooth, so a lossy round trip
// stays close to it.
void fill_pattern(platf::img_t &img, int n);
// The BGR0 bytes fill_pattern writes at (x, y) of a width x height image.
std::uint8_t pattern_value(int x, int y, int width, int height, int n, int channel);

// The encode device of the fake: system memory, so it carries no handle and
// converts nothing itself.
struct fake_encode_device_t : platf::avcodec_encode_device_t {};

struct fake_display_options_t {
  int width = 640;
  int height = 360;
  bool hdr = false;
  std::optional<video::hdr_metadata_t> hdr_metadata;  // what get_hdr_metadata reports
  // Encoders the display can feed; empty: all.
  std::function<bool(std::string_view ffmpeg_name, const video::config_t &)> codec_supported;
  bool makes_encode_device = true;
  int frames = -1;  // frames capture() delivers before it returns end_status; -1: until push says stop
  platf::capture_e end_status = platf::capture_e::timeout;
  // After `frames`, go on pushing "nothing new" (frame_captured false) until
  // push says stop, as an idle desktop does, instead of returning end_status.
  bool idle_after_frames = false;
  std::chrono::microseconds frame_interval{0};  // pause after each turn of the loop
  bool alloc_fails = false;                     // alloc_img gives no image
  // Asked before each turn of the loop; true ends it with end_status.
  std::function<bool()> end_now;
};

class fake_display_t : public platf::display_t {
public:
  explicit fake_display_t(fake_display_options_t options = {});

  platf::capture_e capture(const platf::push_image_fn &push, const platf::pull_image_fn &pull, bool *cursor) override;
  std::shared_ptr<platf::img_t> alloc_img() override;
  int dummy_img(platf::img_t *img) override;
  std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(platf::pix_fmt_e pix_fmt) override;
  bool is_hdr() override { return options_.hdr; }
  bool get_hdr_metadata(video::hdr_metadata_t &metadata) override;
  bool is_codec_supported(std::string_view ffmpeg_name, const video::config_t &config) override;

  // The pixel formats asked of make_avcodec_encode_device, in order (sessions
  // ask from their own threads; read it once they are done).
  std::vector<platf::pix_fmt_e> requested_pix_fmts;
  // Read by tests while the capture thread runs the display.
  std::atomic<int> captured_frames{0};
  std::atomic<int> alloc_calls{0};
  std::atomic<int> pushes{0};  // with or without a new frame

private:
  fake_display_options_t options_;
  std::mutex requested_mutex_;
};

} // namespace vt::test
