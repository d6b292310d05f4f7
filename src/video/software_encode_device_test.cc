// The software encode device: letterboxing geometry, colour conversion with the
// session's matrix and range, and refusal of images it was not made for.
#include "src/platform/testing/fake_display.h"
#include "src/video/colorspace.h"
#include "src/video/software_encode_device.h"
#include "src/video/testing/video_test_util.h"

#include <gtest/gtest.h>

#include <cmath>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

using namespace vt::test;

// Feeds solid-colour images to the device and reads single samples back from the AVFrame it
// filled. make_device() sets a device up, fill_solid() writes the image, convert() fills the frame
// and sample() picks one code out of a plane. The raw frame pointer is kept beside the device that
// owns it, so it is valid only while that device lives. A null device means setup failed, which
// the tests using make_device() assert before going on.
struct device_t {
  std::unique_ptr<video::avcodec_software_encode_device_t> device;
  AVFrame *frame = nullptr;  // owned by the device once set
};

// Returns a null device when init() or set_frame() fails. The frame's format, size and range are
// filled in first because init() reads its geometry from the frame.
device_t make_device(int in_w, int in_h, int out_w, int out_h, AVPixelFormat fmt, video::colorspace_t cs) {
  device_t d;
  d.device = std::make_unique<video::avcodec_software_encode_device_t>();
  video::frame_t frame{av_frame_alloc()};
  frame->format = fmt;
  frame->width = out_w;
  frame->height = out_h;
  frame->color_range = cs.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  // init() leaves the frame with the caller and set_frame() hands it over, so the order matters.
  // On failure the local frame_t still frees it.
  if (d.device->init(in_w, in_h, frame.get(), fmt, false) != 0 || d.device->set_frame(frame.get(), nullptr) != 0) {
    d.device.reset();
    return d;
  }
  // Gives up the local ownership now that the device has the frame; with two owners it would be
  // freed twice.
  d.frame = frame.release();
  // apply_colorspace() takes no argument, so the colour space has to be in the device before the
  // call.
  d.device->colorspace = cs;
  d.device->apply_colorspace();
  return d;
}

// Writes blue, green, red and a zero byte per pixel, the BGR0 order convert() expects. Rows are
// stepped by row_pitch, which is in bytes, so padding behind a row is left alone.
void fill_solid(platf::img_t &img, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      auto *p = img.data + y * img.row_pitch + x * 4;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 0;
    }
  }
}

// A sample of plane `plane` at (x, y) in that plane's own coordinates.
int sample(const AVFrame *f, int plane, int x, int y) {
  const auto *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  // The step is in bytes: 1 for 8-bit planar, 2 for 10-bit planar. It is also 2 for NV12 chroma,
  // where plane 1 interleaves U and V and this reads the U of the pair.
  int step = desc->comp[plane].step;
  const std::uint8_t *p = f->data[plane] + y * f->linesize[plane] + x * step;
  // Deeper formats store a sample in two bytes, low byte first, as in YUV420P10LE.
  if (desc->comp[0].depth > 8) {
    return p[0] | (p[1] << 8);
  }
  return p[0];
}

TEST(SoftwareEncodeDevice, Letterboxing) {
  struct case_t {
    const char *name;
    int in_w, in_h, out_w, out_h;
    AVPixelFormat fmt;
    int offset_x, offset_y, picture_w, picture_h;
  };
  // The smaller of the two size ratios scales the picture, and half of what is left over becomes
  // the offset. For "wider", min(1920/2560, 1080/1080) is 0.75, giving 1920x810 and (1080 - 810) /
  // 2 = 135. For 1280x1024 the height decides: 1280 * 1080 / 1024 = 1350, and (1920 - 1350) / 2 =
  // 285.
  const case_t cases[] = {
    {"same_size", 1920, 1080, 1920, 1080, AV_PIX_FMT_YUV420P, 0, 0, 1920, 1080},
    {"wider", 2560, 1080, 1920, 1080, AV_PIX_FMT_YUV420P, 0, 135, 1920, 810},
    {"taller_odd_offset_nv12", 1280, 1024, 1920, 1080, AV_PIX_FMT_NV12, 285, 0, 1350, 1080},
    {"taller_444", 1280, 1024, 1920, 1080, AV_PIX_FMT_YUV444P, 285, 0, 1350, 1080},
    {"downscale_10bit", 640, 480, 320, 180, AV_PIX_FMT_YUV420P10LE, 40, 0, 240, 180},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto d = make_device(c.in_w, c.in_h, c.out_w, c.out_h, c.fmt, {video::colorspace_e::rec709, false, 8});
    ASSERT_TRUE(d.device);
    EXPECT_EQ(d.device->picture_offset_x, c.offset_x);
    EXPECT_EQ(d.device->picture_offset_y, c.offset_y);
    EXPECT_EQ(d.device->sws_output_frame->width, c.picture_w);
    EXPECT_EQ(d.device->sws_output_frame->height, c.picture_h);

    fake_img_t img(c.in_w, c.in_h);
    fill_solid(img, 255, 255, 255);
    ASSERT_EQ(d.device->convert(img), 0);
    const auto *desc = av_pix_fmt_desc_get(c.fmt);
    // White is 940 and black 64 in 10 bits; divided by 4 they give 235 and 16, so the same
    // expectations serve both depths.
    int scale = desc->comp[0].depth > 8 ? 4 : 1;  // limited-range codes of 10 bits are 4 times those of 8
    // Luma: white inside the picture, black in the bars, sharp at the edge.
    auto luma = [&](int x, int y) { return sample(d.frame, 0, x, y) / scale; };
    // The first and last picture pixels have to be full white: a picture shifted by one pixel, or
    // blended with the bar, fails here or in the bar checks below.
    EXPECT_EQ(luma(c.offset_x, c.offset_y), 235);
    EXPECT_EQ(luma(c.offset_x + c.picture_w - 1, c.offset_y + c.picture_h - 1), 235);
    EXPECT_EQ(luma(c.out_w / 2, c.out_h / 2), 235);
    if (c.offset_x > 0) {
      EXPECT_EQ(luma(c.offset_x - 1, c.out_h / 2), 16);
      EXPECT_EQ(luma(0, 0), 16);
      EXPECT_EQ(luma(c.offset_x + c.picture_w, c.out_h / 2), 16);
    }
    if (c.offset_y > 0) {
      EXPECT_EQ(luma(c.out_w / 2, c.offset_y - 1), 16);
      EXPECT_EQ(luma(c.out_w / 2, c.offset_y + c.picture_h), 16);
    }
    // Chroma stays neutral everywhere, and the picture's chroma starts at the
    // halved offset (the remainder dropped) for subsampled formats.
    int cx = c.offset_x >> desc->log2_chroma_w;
    // With offset 285, NV12 chroma starts at 285 >> 1 = 142, while YUV444P has a shift of 0 and
    // keeps 285.
    int cy = c.offset_y >> desc->log2_chroma_h;
    EXPECT_EQ(sample(d.frame, 1, cx, cy) / scale, 128);
    EXPECT_EQ(sample(d.frame, 1, 0, 0) / scale, 128);
  }
}

// Solid colours come out as the GPU converters' constants say, for each
// matrix and range.
TEST(SoftwareEncodeDevice, ColourMatrixAndRange) {
  const std::array<std::uint8_t, 3> colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {200, 100, 50}};
  for (auto cs : {video::colorspace_e::rec601, video::colorspace_e::rec709, video::colorspace_e::bt2020_sdr}) {
    for (bool full : {false, true}) {
      // The expected values come from the project's own colour vectors, so a mismatch means the
      // two conversion paths would show different colours.
      const auto *k = video::color_vectors_from_colorspace(cs, full);
      for (auto rgb : colours) {
        SCOPED_TRACE(testing::Message() << "cs " << static_cast<int>(cs) << " full " << full << " rgb "
                                        << int(rgb[0]) << "," << int(rgb[1]) << "," << int(rgb[2]));
        // Equal sizes leave out scaling and bars, and 4:4:4 gives each pixel its own chroma, so
        // only the colour conversion affects the sample.
        auto d = make_device(64, 64, 64, 64, AV_PIX_FMT_YUV444P, {cs, full, 8});
        ASSERT_TRUE(d.device);
        fake_img_t img(64, 64);
        fill_solid(img, rgb[0], rgb[1], rgb[2]);
        ASSERT_EQ(d.device->convert(img), 0);
        float r = rgb[0] / 255.0f, g = rgb[1] / 255.0f, b = rgb[2] / 255.0f;
        auto expect = [&](const float *vec, const float *range) {
          // The dot product plus vec[3] is the full-scale value between 0 and 1; range then scales
          // and shifts it, and 255 turns it into an 8-bit code. It stays unrounded, hence the
          // tolerance of one code below.
          float v = vec[0] * r + vec[1] * g + vec[2] * b + vec[3];
          return (v * range[0] + range[1]) * 255.0f;
        };
        EXPECT_NEAR(sample(d.frame, 0, 32, 32), expect(k->color_vec_y, k->range_y), 1.0);
        EXPECT_NEAR(sample(d.frame, 1, 32, 32), expect(k->color_vec_u, k->range_uv), 1.0);
        EXPECT_NEAR(sample(d.frame, 2, 32, 32), expect(k->color_vec_v, k->range_uv), 1.0);
      }
    }
  }
}

// One device serves the whole test, which also shows that a refused image does not stop a later
// good one from converting.
TEST(SoftwareEncodeDevice, RefusesImagesOfAnotherSize) {
  auto d = make_device(640, 360, 640, 360, AV_PIX_FMT_YUV420P, {});
  ASSERT_TRUE(d.device);
  struct case_t {
    const char *name;
    int w, h;
    int row_pitch_delta;
    bool null_data;
  };
  // Each case breaks one condition: a column too many, a row too few, a pitch 4 bytes (one pixel)
  // short, or no pixel pointer.
  const case_t cases[] = {
    {"wider", 641, 360, 0, false},
    {"shorter", 640, 359, 0, false},
    {"rows_too_short", 640, 360, -4, false},
    {"no_pixels", 640, 360, 0, true},
  };
  for (const auto &c : cases) {
    // Made anew for each case, so the count below covers this refusal alone: exactly one error
    // line.
    log_capture_t log;
    fake_img_t img(c.w, c.h);
    img.row_pitch += c.row_pitch_delta;
    if (c.null_data) {
      img.data = nullptr;
    }
    EXPECT_EQ(d.device->convert(img), -1) << c.name;
    EXPECT_EQ(lines_starting(log, sev_error, "Captured image of ").size(), 1u) << c.name;
  }
  fake_img_t good(640, 360);
  fill_pattern(good, 0);
  EXPECT_EQ(d.device->convert(good), 0);
  // A wider row pitch than needed is fine.
  fake_img_t padded(640, 360);
  // 64 extra bytes for each of 360 rows. The resize may move the storage, so data has to be set
  // again before use.
  padded.pixels.resize(padded.pixels.size() + 360 * 64);
  padded.data = padded.pixels.data();
  padded.row_pitch += 64;
  EXPECT_EQ(d.device->convert(padded), 0);
}

// The spare input: the next image goes into it, letterbox bars and all,
// while the encoder's frame keeps the current picture; taking it swaps the
// two, and the frame that was the input becomes the next spare.
TEST(SoftwareEncodeDevice, TheSpareFrameTakesTheNextImageAndTakesTurns) {
  // This size leaves bars of 135 rows above and below, so row 100 is in the top bar and row 540 in
  // the picture.
  auto d = make_device(2560, 1080, 1920, 1080, AV_PIX_FMT_YUV420P, {video::colorspace_e::rec709, false, 8});
  ASSERT_TRUE(d.device);
  ASSERT_TRUE(d.device->make_spare());
  fake_img_t white(2560, 1080), black(2560, 1080);
  fill_solid(white, 255, 255, 255);
  fill_solid(black, 0, 0, 0);
  ASSERT_EQ(d.device->convert(white), 0);
  // Remembered before the swap: the later checks compare addresses to tell which of the two frames
  // is the input.
  AVFrame *first = d.device->frame;
  ASSERT_EQ(d.device->convert_into_spare(black), 0);
  EXPECT_EQ(sample(first, 0, 960, 540), 235) << "the encoder's input is untouched";
  d.device->take_spare();
  AVFrame *second = d.device->frame;
  ASSERT_NE(second, first);
  // take_spare() has to move both the frame pointer and sw_frame, or the device would encode one
  // frame and convert into the other.
  EXPECT_EQ(second, d.device->sw_frame.get());
  EXPECT_EQ(sample(second, 0, 960, 540), 16);
  EXPECT_EQ(sample(second, 0, 960, 100), 16) << "the bars are black in the spare too";
  EXPECT_EQ(sample(second, 1, 480, 270), 128);
  // The spare is now the frame that was the input first, so the black picture in `second` has to
  // survive this conversion.
  ASSERT_EQ(d.device->convert_into_spare(white), 0);
  EXPECT_EQ(sample(second, 0, 960, 540), 16);
  d.device->take_spare();
  EXPECT_EQ(d.device->frame, first);
  EXPECT_EQ(sample(first, 0, 960, 540), 235);
  EXPECT_EQ(sample(first, 0, 960, 100), 16);

  // An encoder that takes hardware frames converts through its upload only.
  video::avcodec_software_encode_device_t hardware;
  // init() does not take the frame over and set_frame() is not called here, so this frame_t
  // remains the owner.
  video::frame_t frame{av_frame_alloc()};
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 64;
  frame->height = 64;
  ASSERT_EQ(hardware.init(64, 64, frame.get(), AV_PIX_FMT_YUV420P, true), 0);
  // The refusal leaves no spare behind, so convert_into_spare() has nothing to fill and returns
  // -1.
  EXPECT_FALSE(hardware.make_spare());
  fake_img_t img(64, 64);
  EXPECT_EQ(hardware.convert_into_spare(img), -1);
}

TEST(SoftwareEncodeDevice, InvalidSizesAndMissingFrame) {
  video::avcodec_software_encode_device_t device;
  fake_img_t img(4, 4);
  // The image itself is valid; the missing init() is what makes this fail.
  EXPECT_EQ(device.convert(img), -1);  // never initialised
  video::frame_t frame{av_frame_alloc()};
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 64;
  frame->height = 64;
  // Zero and negative sizes and a null frame are each tried with the other arguments valid, so
  // each -1 has a single cause.
  EXPECT_EQ(device.init(0, 64, frame.get(), AV_PIX_FMT_YUV420P, false), -1);
  EXPECT_EQ(device.init(64, -1, frame.get(), AV_PIX_FMT_YUV420P, false), -1);
  EXPECT_EQ(device.init(64, 64, nullptr, AV_PIX_FMT_YUV420P, false), -1);
}

} // namespace
