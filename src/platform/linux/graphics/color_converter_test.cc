// The colour converter on llvmpipe with the installed shaders: test cards
// converted into NV12 and P010 against a CPU reference of the conversion,
// the letterbox geometry, cursor blending, the per-frame work of each
// load_vram case, and the refusals of broken shaders and formats.
#include "src/platform/linux/graphics/color_converter.h"
#include "src/platform/linux/graphics/testing/egl_seam.h"
#include "src/platform/linux/graphics/testing/gl_test_env.h"
#include "src/testing/log_capture.h"
#include "support/temp_dir.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using egl::testing::bgra_picture_t;
using egl::testing::error_level;
using egl::testing::lines_at;

// The trailing slash is needed because the converter appends bare file names.
const std::string source_shaders = VT_TEST_SOURCE_DIR "/src/platform/linux/graphics/shaders/";

// Channels run from 0 to 1, the way a shader sees a normalised texture.
struct rgb_t {
  double r, g, b;
};

// A byte of the picture as the converter's input texture holds it: 8-bit
// encoders keep it as it is, 10-bit ones in 10 bits.
double stored(std::uint8_t byte, int input_bits) {
  if (input_bits == 8) {
    return byte / 255.0;
  }
  // The rounding repeats what the upload into a 10-bit texture does. Byte 200 becomes 802 of 1023,
  // about 0.78397, where the 8-bit value would be 0.78431.
  const double top = (1 << input_bits) - 1;
  return std::round(byte * top / 255.0) / top;
}

// Coordinates outside the picture are clamped, so column -1 reads column 0. Pixels are stored as
// B, G, R, A, which is why red is taken from index 2.
rgb_t rgb_at(const bgra_picture_t &p, int x, int y, int input_bits) {
  x = std::clamp(x, 0, p.width - 1);
  y = std::clamp(y, 0, p.height - 1);
  const auto *px = &p.pixels[(static_cast<std::size_t>(y) * p.width + x) * 4];
  return {stored(px[2], input_bits), stored(px[1], input_bits), stored(px[0], input_bits)};
}

// The fourth element of the vector is an offset added before the range is applied. The range then
// scales by its first value and shifts by its second.
double apply(const float (&vec)[4], const float (&range)[2], const rgb_t &c) {
  return ((vec[0] * c.r + vec[1] * c.g + vec[2] * c.b) + vec[3]) * range[0] + range[1];
}

// What the planes must hold: luma per pixel; chroma per 2x2 block, filtered
// [1 2 1] / 4 across the columns around the block's left one (the edge
// column repeated) and averaged over its two rows.
struct reference_t {
  // The uv vector holds U and V in turn, two values per block, which is the order in which the
  // two-channel texture is read back.
  std::vector<double> y, uv;
};

// Works the conversion out on the CPU for a target of the same size as the picture, so it covers
// no scaling and no bars. Width and height should be even, since the chroma loops drop an odd last
// row or column.
reference_t reference(const bgra_picture_t &p, const video::colorspace_t &cs, int input_bits = 8) {
  const video::color_t &c = *video::color_vectors_from_colorspace(cs);
  reference_t ref;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      ref.y.push_back(apply(c.color_vec_y, c.range_y, rgb_at(p, x, y, input_bits)));
    }
  }
  for (int j = 0; j < p.height / 2; ++j) {
    for (int i = 0; i < p.width / 2; ++i) {
      // The weights add up to 1 over both rows, so a flat area keeps its colour. In the first
      // block column -1 repeats column 0, which then counts 0.75 against 0.25 for column 1.
      // Filtering before the matrix gives the same result as filtering after it, because the
      // matrix is linear.
      rgb_t sum{0, 0, 0};
      for (int row : {2 * j, 2 * j + 1}) {
        for (const auto &[dx, weight] : {std::pair{-1, 0.25}, std::pair{0, 0.5}, std::pair{1, 0.25}}) {
          const rgb_t v = rgb_at(p, 2 * i + dx, row, input_bits);
          sum.r += v.r * weight / 2;
          sum.g += v.g * weight / 2;
          sum.b += v.b * weight / 2;
        }
      }
      ref.uv.push_back(apply(c.color_vec_u, c.range_uv, sum));
      ref.uv.push_back(apply(c.color_vec_v, c.range_uv, sum));
    }
  }
  return ref;
}

// The first value off by more than `tolerance` steps of the plane, or "".
std::string compare(const std::vector<std::uint16_t> &got, const std::vector<double> &want, bool wide, int tolerance,
                    int row_values) {
  // Checked first, as the loop below indexes both vectors with the same counter.
  if (got.size() != want.size()) {
    return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
  }
  // Wide planes are compared as 16-bit values, so one step is 1/65535 instead of 1/255.
  const double scale = wide ? 65535.0 : 255.0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Clamped like a normalised texture, which can't hold results below 0 or above 1.
    const long expected = std::lround(std::clamp(want[i], 0.0, 1.0) * scale);
    if (std::abs(static_cast<long>(got[i]) - expected) > tolerance) {
      std::ostringstream out;
      // row_values serves only to turn the index into a position. At 64 values per row, index 130
      // is reported as value 2 of row 2.
      out << "value " << i % row_values << " of row " << i / row_values << ": " << got[i] << " instead of " << expected;
      return out.str();
    }
  }
  return "";
}

struct card_t {
  const char *name;
  std::shared_ptr<bgra_picture_t> picture;
};

// Each card strains another part of the conversion: saturated colours, gradual changes, and detail
// one pixel wide. Both sides have to be larger than 1, because the ramps divide by w - 1 and h -
// 1.
std::vector<card_t> test_cards(int w, int h) {
  std::vector<card_t> cards;
  // Eight full-intensity bars: white, yellow, cyan, green, magenta, red, blue, black.
  card_t bars{"bars", std::make_shared<bgra_picture_t>(w, h)};
  const std::uint8_t colors[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                     {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Splits the width into eight equal bars. At a width of 64 each has 8 columns, and column 15
      // gives 15 * 8 / 64 = 1, still yellow.
      const auto *c = colors[x * 8 / w];
      bars.picture->set(x, y, c[0], c[1], c[2]);
    }
  }
  cards.push_back(std::move(bars));
  // Red rising to the right, green rising downwards, blue falling to the right.
  card_t ramps{"ramps", std::make_shared<bgra_picture_t>(w, h)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Dividing by w - 1 makes the ramp reach both ends: column 0 gives 0 and the last column
      // gives 255.
      const auto r = static_cast<std::uint8_t>(x * 255 / (w - 1));
      ramps.picture->set(x, y, r, static_cast<std::uint8_t>(y * 255 / (h - 1)), static_cast<std::uint8_t>(255 - r));
    }
  }
  cards.push_back(std::move(ramps));
  // Single pixels of two colours in turn, in both directions.
  card_t checker{"checkerboard", std::make_shared<bgra_picture_t>(w, h)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Neighbours differ everywhere, so luma read one pixel off shows at once. The chroma filter
      // should yield an even mix of both colours in every block: each inner row is half and half,
      // and at the left edge the two rows are 3 to 1 and 1 to 3. Sampling a single pixel would
      // give one of the colours instead.
      if ((x + y) & 1) {
        checker.picture->set(x, y, 255, 32, 128);
      } else {
        checker.picture->set(x, y, 16, 240, 64);
      }
    }
  }
  cards.push_back(std::move(checker));
  return cards;
}

// A texture of 16-bit storage holding the 8-bit picture exactly (v * 257).
egl::gl_textures_t wide_texture_of(const bgra_picture_t &p) {
  // Multiplying by 257 maps 255 to 65535, so v * 257 / 65535 equals v / 255 exactly. That is why
  // the reference treats this texture as 8-bit input.
  std::vector<std::uint16_t> rgba;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const auto *px = &p.pixels[(static_cast<std::size_t>(y) * p.width + x) * 4];
      // Reorders B, G, R, A into the R, G, B, A layout passed to the upload.
      for (int c : {2, 1, 0, 3}) {
        rgba.push_back(static_cast<std::uint16_t>(px[c] * 257));
      }
    }
  }
  auto textures = egl::gl_textures_t::make(1);
  egl::gl.glBindTexture(GL_TEXTURE_2D, textures[0]);
  egl::gl.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA16, p.width, p.height);
  egl::gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, p.width, p.height, GL_RGBA, GL_UNSIGNED_SHORT, rgba.data());
  egl::gl.glBindTexture(GL_TEXTURE_2D, 0);
  return textures;
}

// An image whose surface matches a picture of that size, with no cursor.
std::shared_ptr<egl::img_descriptor_t> frame_of_size(int w, int h) {
  // The width and height set here are those of the cursor, apart from the surface size. Tests with
  // a cursor overwrite them and leave the surface alone, as load_vram compares the surface with
  // the input size.
  auto img = std::make_shared<egl::img_descriptor_t>();
  img->surface.width = w;
  img->surface.height = h;
  img->width = w;
  img->height = h;
  img->sequence = 1;
  return img;
}

// The shader directory is shared by the whole process. It is therefore set before each test and
// reset after it, or a test that points it elsewhere would affect the tests that follow.
class color_converter_test : public ::testing::Test {
protected:
  void SetUp() override {
    VT_REQUIRE_GL(env_);
    egl::set_shader_dir_for_test(source_shaders);
  }
  void TearDown() override { egl::set_shader_dir_for_test(""); }

  std::optional<egl::testing::gl_env_t> env_;
};

// Runs 4 formats with 3 cards, 3 matrices and 2 ranges, which makes 72 conversions. Each format
// keeps one converter and one target throughout, so stale matrix values or leftovers from an
// earlier picture would show up as differences.
TEST_F(color_converter_test, test_cards_match_the_reference_in_every_colour_space) {
  constexpr int w = 64;
  constexpr int h = 32;
  const auto cards = test_cards(w, h);
  const struct {
    const char *name;
    int pix_fmt;
    bool wide;
    bool from_memory;  // load_ram into the input texture, else load_vram sampling the source directly
    int input_bits;    // what the sampled picture holds
  } formats[] = {
    {"NV12 from memory", AV_PIX_FMT_NV12, false, true, 8},
    {"NV12 from a texture", AV_PIX_FMT_NV12, false, false, 8},
    {"P010 from memory", AV_PIX_FMT_P010, true, true, 10},
    // Imported pictures of 8 and of 16 bits.
    {"P010 from a texture", AV_PIX_FMT_P010, true, false, 8},
  };
  for (const auto &format : formats) {
    auto target = egl::create_target(w, h, format.pix_fmt);
    ASSERT_TRUE(target);
    // Input and output have the same size, so the scale is 1, there are no bars, and each output
    // pixel can be compared with its own source pixel.
    auto cc = egl::color_converter_t::make_for_format(w, h, w, h, format.pix_fmt);
    ASSERT_TRUE(cc);
    for (const auto &card : cards) {
      const auto source = format.wide ? wide_texture_of(*card.picture) : egl::testing::texture_of(*card.picture);
      for (auto matrix : {video::colorspace_e::rec601, video::colorspace_e::rec709, video::colorspace_e::bt2020_sdr}) {
        for (bool full_range : {false, true}) {
          const video::colorspace_t cs{matrix, full_range, format.wide ? 10 : 8};
          // Names the failing combination, which the comparison message alone would not reveal.
          SCOPED_TRACE(std::string(format.name) + ", " + card.name + ", matrix " +
                       std::to_string(static_cast<int>(matrix)) + (full_range ? ", full" : ", limited"));
          cc->apply_colorspace(cs);
          if (format.from_memory) {
            cc->load_ram(*card.picture);
          } else {
            // The surface matches the input size at offset 0 and there is no cursor, so convert
            // samples the source itself. The picture skips the converter's 10-bit texture, hence 8
            // input bits even for P010.
            cc->load_vram(*frame_of_size(w, h), 0, 0, source[0]);
          }
          EXPECT_EQ(cc->convert(target->framebuffers), 0);
          const auto ref = reference(*card.picture, cs, format.input_bits);
          // Four steps of 65535 are far stricter than one step of 255. Both leave room for
          // rounding in the shader and in the write to the plane.
          const int tolerance = format.wide ? 4 : 1;
          EXPECT_EQ(compare(egl::testing::read_texture(target->textures[0], 1, format.wide), ref.y, format.wide,
                            tolerance, w),
                    "")
            << "Y plane";
          // A chroma row has w / 2 blocks of two values, so it holds w values just like a luma
          // row.
          EXPECT_EQ(compare(egl::testing::read_texture(target->textures[1], 2, format.wide), ref.uv, format.wide,
                            tolerance, w),
                    "")
            << "UV plane";
        }
      }
    }
  }
  // GL holds on to an error until it is asked for, so one query at the end also catches errors
  // raised by the conversions above. The capture starts here so that the log contains just this
  // answer.
  vt::test::log_capture_t log;
  egl::check_gl_errors("test");
  EXPECT_TRUE(lines_at(log, error_level).empty());
}

// Until a colour space is applied the converter uses Rec. 601, limited range.
TEST_F(color_converter_test, starts_in_rec601_limited_range) {
  bgra_picture_t white{16, 16};
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // The left half is white and the right half cyan. White alone has neutral chroma, so without
      // the cyan a wrong chroma matrix could go unnoticed.
      white.set(x, y, x < 8 ? 255 : 0, 255, 255);
    }
  }
  auto target = egl::create_target(16, 16, AV_PIX_FMT_NV12);
  auto cc = egl::color_converter_t::make_for_format(16, 16, 16, 16, AV_PIX_FMT_NV12);
  ASSERT_TRUE(target && cc);
  cc->load_ram(white);
  cc->convert(target->framebuffers);
  // The reference uses a default colorspace_t, so this check also needs those defaults to be Rec.
  // 601 with limited range.
  const auto ref = reference(white, video::colorspace_t{});
  EXPECT_EQ(compare(egl::testing::read_texture(target->textures[0], 1, false), ref.y, false, 1, 16), "");
  EXPECT_EQ(compare(egl::testing::read_texture(target->textures[1], 2, false), ref.uv, false, 1, 16), "");
  // Limited range puts white at 16 + 219 = 235. The fixed number guards against the converter and
  // the reference being wrong in the same way.
  EXPECT_EQ(egl::testing::read_texture(target->textures[0], 1, false)[0], 235);
}

// A wider picture is scaled to the frame's width and centred between bars
// that hold exactly the black a fresh target holds.
TEST_F(color_converter_test, wider_picture_is_letterboxed) {
  // The width ratio is 1920 / 2560 = 0.75 and the height ratio is 1, so the width decides and the
  // bars lie above and below.
  constexpr int in_w = 2560, in_h = 1080, out_w = 1920, out_h = 1080;
  bgra_picture_t picture{in_w, in_h};
  for (int y = 0; y < in_h; ++y) {
    for (int x = 0; x < in_w; ++x) {
      // A single flat colour, because scaling mixes neighbouring pixels and a mix of equal pixels
      // stays the same. One expected value per plane is then enough for the whole picture.
      picture.set(x, y, 200, 50, 100);
    }
  }
  const video::colorspace_t cs{video::colorspace_e::rec709, false, 8};
  const video::color_t &c = *video::color_vectors_from_colorspace(cs);
  for (const auto &[pix_fmt, wide] : {std::pair{AV_PIX_FMT_NV12, false}, std::pair{AV_PIX_FMT_P010, true}}) {
    SCOPED_TRACE(wide ? "P010" : "NV12");
    const int bits = wide ? 10 : 8;
    const rgb_t color{stored(200, bits), stored(50, bits), stored(100, bits)};
    const double scale = wide ? 65535.0 : 255.0;
    auto target = egl::create_target(out_w, out_h, pix_fmt);
    ASSERT_TRUE(target);
    // Read before anything is converted. Comparing the bars with this value avoids having to
    // assume how 0.5 is rounded in the plane's format.
    const auto fresh_uv = egl::testing::read_texture(target->textures[1], 2, wide)[0];
    auto cc = egl::color_converter_t::make_for_format(in_w, in_h, out_w, out_h, pix_fmt);
    ASSERT_TRUE(cc);
    cc->apply_colorspace(cs);
    cc->load_ram(picture);
    cc->convert(target->framebuffers);

    const auto y_plane = egl::testing::read_texture(target->textures[0], 1, wide);
    const long y_in = std::lround(apply(c.color_vec_y, c.range_y, color) * scale);
    // The picture is 1920 x 810 at (0, 135).
    for (int row = 0; row < out_h; ++row) {
      // The rows end at 135 + 810 = 945, which is already part of the lower bar.
      const bool inside = row >= 135 && row < 945;
      for (int col = 0; col < out_w; ++col) {
        const long v = y_plane[static_cast<std::size_t>(row) * out_w + col];
        // Inside the picture the usual tolerance applies, while in the bars luma has to be exactly
        // 0.
        if (inside ? std::abs(v - y_in) > (wide ? 4 : 1) : v != 0) {
          // FAIL leaves the test at the first wrong pixel, which keeps a broken plane from
          // printing millions of lines.
          FAIL() << "Y at row " << row << ", column " << col << ": " << v;
        }
      }
    }
    // Its chroma is 960 x 405 at (0, 67).
    const auto uv_plane = egl::testing::read_texture(target->textures[1], 2, wide);
    const long u_in = std::lround(apply(c.color_vec_u, c.range_uv, color) * scale);
    const long v_in = std::lround(apply(c.color_vec_v, c.range_uv, color) * scale);
    for (int row = 0; row < out_h / 2; ++row) {
      // 135 / 2 is cut to 67 and 810 / 2 is 405, so the chroma rows run up to 472.
      const bool inside = row >= 67 && row < 472;
      for (int col = 0; col < out_w / 2; ++col) {
        // Two values per chroma pixel, and 960 pixels per row. Row 1, column 0 is therefore found
        // at index 1920.
        const auto *uv = &uv_plane[(static_cast<std::size_t>(row) * out_w / 2 + col) * 2];
        const bool ok = inside ? std::abs(uv[0] - u_in) <= (wide ? 4 : 1) && std::abs(uv[1] - v_in) <= (wide ? 4 : 1)
                               : uv[0] == fresh_uv && uv[1] == fresh_uv;
        if (!ok) {
          FAIL() << "UV at row " << row << ", column " << col << ": " << uv[0] << ", " << uv[1];
        }
      }
    }
  }
}

// A cursor half transparent, scaled from 4 x 2 pixels into 16 x 8, blended
// into a blank picture (direct) and into a cropped one.
TEST_F(color_converter_test, cursor_is_blended_at_its_place) {
  constexpr int w = 64, h = 64;
  bgra_picture_t wide_source{2 * w, h};  // left half black, right half grey 64
  for (int y = 0; y < h; ++y) {
    for (int x = w; x < 2 * w; ++x) {
      wide_source.set(x, y, 64, 64, 64);
    }
  }
  const auto cropped_source = egl::testing::texture_of(wide_source);
  bgra_picture_t blank_size{w, h};
  const auto blank = egl::create_blank_texture(blank_size);

  // One case for each branch of load_vram. The direct one has a surface of the input size and is
  // copied by drawing, the other is twice as wide and is copied from column 64 on, so only the
  // grey half may appear.
  const struct {
    const char *name;
    GLuint texture;
    int surface_width, offset_x;
    int background;  // full-range luma of the picture around the cursor
  } cases[] = {
    {"direct", blank.textures[0], w, 0, 0},
    {"cropped", cropped_source[0], 2 * w, w, 64},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto target = egl::create_target(w, h, AV_PIX_FMT_NV12);
    auto cc = egl::color_converter_t::make_for_format(w, h, w, h, AV_PIX_FMT_NV12);
    ASSERT_TRUE(target && cc);
    // In full range the luma of a grey pixel equals its byte value, so the expected numbers can be
    // written down directly.
    cc->apply_colorspace({video::colorspace_e::rec601, true, 8});

    auto img = frame_of_size(c.surface_width, h);
    img->x = 10;
    img->y = 20;
    // The width and height are the size on screen, image_width and image_height that of the
    // bitmap. All bitmap pixels are equal, so the way they are enlarged doesn't affect the result.
    img->width = 16;
    img->height = 8;
    img->image_width = 4;
    img->image_height = 2;
    img->serial = 1;
    img->pixels.assign(4 * 2 * 4, 255);
    // Lowers only the alpha bytes, every fourth one starting at index 3. The colour stays white.
    for (std::size_t i = 3; i < img->pixels.size(); i += 4) {
      img->pixels[i] = 128;
    }
    // A non-null data pointer is what makes load_vram draw a cursor. It is taken after the pixels
    // are assigned, since assign may move the storage.
    img->data = img->pixels.data();
    cc->load_vram(*img, c.offset_x, 0, c.texture);
    cc->convert(target->framebuffers);

    const auto y_plane = egl::testing::read_texture(target->textures[0], 1, false);
    // white * 128/255 over the background
    const long blended = std::lround(255 * (128 / 255.0) + c.background * (1 - 128 / 255.0));
    for (int row = 0; row < h; ++row) {
      for (int col = 0; col < w; ++col) {
        // The cursor covers columns 10 to 25 and rows 20 to 27. Rows count in the same direction
        // as in the picture, so a cursor flipped to the other end of the frame would fail.
        const bool under = col >= 10 && col < 26 && row >= 20 && row < 28;
        const long v = y_plane[static_cast<std::size_t>(row) * w + col];
        if (std::abs(v - (under ? blended : c.background)) > 1) {
          FAIL() << "Y at row " << row << ", column " << col << ": " << v;
        }
      }
    }
  }
}

// The cursor texture is uploaded when the serial changes, and only then.
TEST_F(color_converter_test, cursor_upload_follows_the_serial) {
  constexpr int w = 32, h = 32;
  bgra_picture_t size{w, h};
  const auto blank = egl::create_blank_texture(size);
  auto target = egl::create_target(w, h, AV_PIX_FMT_NV12);
  auto cc = egl::color_converter_t::make_for_format(w, h, w, h, AV_PIX_FMT_NV12);
  ASSERT_TRUE(target && cc);
  cc->apply_colorspace({video::colorspace_e::rec601, true, 8});

  egl::testing::table_swap_t swap;
  // The counter is static because a lambda can only become a plain function pointer when it
  // captures nothing. It is reset on the next line, as a static keeps its value if the test runs
  // again in the same process.
  static int uploads;
  uploads = 0;
  // Counts the call and passes it on to the real function, so the texture is still filled and the
  // grey values below can be checked. The swap is made after the converter is built, so its set-up
  // isn't counted.
  egl::gl.glTexImage2D = [](GLenum t, GLint l, GLint f, GLsizei w, GLsizei h, GLint b, GLenum fmt, GLenum ty,
                            const void *p) {
    ++uploads;
    egl::testing::table_swap_t::real_gl().glTexImage2D(t, l, f, w, h, b, fmt, ty, p);
  };

  auto img = frame_of_size(w, h);
  img->width = img->image_width = 2;
  img->height = img->image_height = 2;
  // Shows a cursor with the given serial and grey value and returns the luma read back. Alpha is
  // 255, so the cursor replaces the background completely, and in full range a grey of 200 comes
  // back as 200.
  auto show = [&](std::uint64_t serial, std::uint8_t grey) {
    img->serial = serial;
    img->pixels.assign(2 * 2 * 4, grey);
    for (std::size_t i = 3; i < img->pixels.size(); i += 4) {
      img->pixels[i] = 255;
    }
    img->data = img->pixels.data();
    cc->load_vram(*img, 0, 0, blank.textures[0]);
    cc->convert(target->framebuffers);
    return egl::testing::read_texture(target->textures[0], 1, false)[0];  // the cursor's top-left pixel
  };
  // Serial 5 differs from the converter's starting value, so the first image is uploaded.
  EXPECT_EQ(show(5, 200), 200);
  EXPECT_EQ(show(5, 100), 200);  // same serial: the old image stays
  EXPECT_EQ(uploads, 1);
  // Same pixels as in the call before, but with a new serial, so now they reach the screen.
  EXPECT_EQ(show(6, 100), 100);
  EXPECT_EQ(uploads, 2);
}

// What each kind of frame costs: the direct case without a cursor samples
// the captured texture as it is, with no copy and no draw.
TEST_F(color_converter_test, load_vram_copies_and_draws_only_what_the_frame_needs) {
  constexpr int w = 32, h = 16;
  bgra_picture_t size{2 * w, h};
  // The texture is 64 columns wide, yet it also serves the direct cases: load_vram goes by the
  // surface size in the descriptor and doesn't ask the texture.
  const auto source = egl::create_blank_texture(size);
  auto cc = egl::color_converter_t::make_for_format(w, h, w, h, AV_PIX_FMT_NV12);
  ASSERT_TRUE(cc);
  // A direct frame with a cursor takes two draws, one to copy the picture and one for the cursor.
  // A cropped frame is copied by glCopyTexSubImage2D, so its cursor takes just one. An offset of 4
  // forces a copy even though the surface has the right size.
  const struct {
    const char *name;
    int surface_width, offset_x;
    bool cursor;
    int copies, draws;
  } cases[] = {
    {"direct", w, 0, false, 0, 0},
    {"direct with cursor", w, 0, true, 0, 2},
    {"cropped", 2 * w, 0, false, 1, 0},
    {"offset", w, 4, false, 1, 0},
    {"cropped with cursor", 2 * w, w, true, 1, 1},
  };
  static int copies, draws;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    egl::testing::table_swap_t swap;
    // Both counters are cleared for each case. convert isn't called in this test, so the draws
    // counted are those of load_vram alone.
    copies = draws = 0;
    egl::gl.glCopyTexSubImage2D = [](GLenum t, GLint l, GLint x, GLint y, GLint sx, GLint sy, GLsizei w, GLsizei h) {
      ++copies;
      egl::testing::table_swap_t::real_gl().glCopyTexSubImage2D(t, l, x, y, sx, sy, w, h);
    };
    egl::gl.glDrawArrays = [](GLenum mode, GLint first, GLsizei count) {
      ++draws;
      egl::testing::table_swap_t::real_gl().glDrawArrays(mode, first, count);
    };
    auto img = frame_of_size(c.surface_width, h);
    std::vector<std::uint8_t> cursor(4, 255);
    if (c.cursor) {
      // Only the cursor shrinks to one pixel. The surface keeps its size, so the choice between
      // the direct and the copying branch stays the same as without a cursor.
      img->width = img->height = img->image_width = img->image_height = 1;
      img->data = cursor.data();
    }
    cc->load_vram(*img, c.offset_x, 0, source.textures[0]);
    EXPECT_EQ(copies, c.copies);
    EXPECT_EQ(draws, c.draws);
  }
}

TEST_F(color_converter_test, input_texture_follows_the_encoder_depth) {
  // Depths of 9, 14 and 32 bits exist in libavutil but have no input format here. -1 has no
  // descriptor at all and has to be refused in the same way instead of being dereferenced.
  const struct {
    int pix_fmt;
    GLint format;  // 0: refused
  } cases[] = {
    {AV_PIX_FMT_NV12, GL_RGBA8},          {AV_PIX_FMT_P010, GL_RGB10_A2},  {AV_PIX_FMT_YUV420P12, GL_RGBA12},
    {AV_PIX_FMT_P016, GL_RGBA16},         {AV_PIX_FMT_YUV420P9, 0},        {AV_PIX_FMT_YUV420P14, 0},
    {AV_PIX_FMT_GRAYF32LE, 0},            {-1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pix_fmt);
    vt::test::log_capture_t log;
    auto cc = egl::color_converter_t::make_for_format(32, 16, 32, 16, c.pix_fmt);
    if (!c.format) {
      EXPECT_FALSE(cc);
      // The whole list is compared, so the refusal has to be the only error logged.
      EXPECT_EQ(lines_at(log, error_level),
                std::vector<std::string>{"Unsupported pixel format for EGL frame: " + std::to_string(c.pix_fmt)});
      continue;
    }
    ASSERT_TRUE(cc);
    EXPECT_EQ(egl::testing::texture_parameter(cc->input_texture_for_test(), GL_TEXTURE_INTERNAL_FORMAT), c.format);
    EXPECT_EQ(egl::testing::texture_parameter(cc->input_texture_for_test(), GL_TEXTURE_WIDTH), 32);
    EXPECT_TRUE(lines_at(log, error_level).empty());
  }
}

// A file that can't be opened gives an empty string. replaced would then report that the text it
// looks for isn't there.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the first match only. A missing match fails the test, because the shader would
// otherwise stay intact and the case would check nothing.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(color_converter_test, broken_shaders_leave_no_converter) {
  const std::string uv_vert = read_file(source_shaders + "ConvertUV.vert");
  const std::string y_frag = read_file(source_shaders + "ConvertY.frag");
  // A null text removes the file, while an empty string leaves an empty file in place. Both are
  // tested.
  constexpr const char *missing = nullptr;
  // With two bad files both errors are expected, because make goes on compiling after a failure,
  // and they come in the order of its source table. A shader without main compiles and fails only
  // at the link, where make stops at the first error, hence a single line.
  const struct {
    const char *name;
    std::vector<std::pair<const char *, const char *>> files;  // replaced files (null text: removed)
    std::vector<std::string> error_prefixes;                   // one per error line, in order
  } cases[] = {
    {"two missing", {{"ConvertUV.frag", missing}, {"Scene.vert", missing}},
     {"ConvertUV.frag: ", "Scene.vert: "}},
    {"two broken", {{"ConvertY.frag", "#version 330 core\nvoid main() { oops; }\n"},
                    {"Scene.frag", "#version 330 core\nnot glsl\n"}},
     {"ConvertY.frag: ", "Scene.frag: "}},
    {"empty", {{"ConvertUV.vert", ""}}, {"ConvertUV.vert: "}},
    {"no main", {{"Scene.frag", "#version 330 core\nvoid helper() {}\n"}}, {"GL linker: "}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vt::test::temp_dir_t dir;
    // Starts from a full set of working shaders, so that whatever fails is due to the files
    // changed afterwards.
    for (const char *name : {"ConvertUV.frag", "ConvertUV.vert", "ConvertY.frag", "Scene.frag", "Scene.vert"}) {
      dir.write(name, read_file(source_shaders + name));
    }
    for (const auto &[name, text] : c.files) {
      if (text) {
        dir.write(name, text);
      } else {
        std::filesystem::remove(dir / name);
      }
    }
    // The slash is added because the converter joins directory and file name without one.
    egl::set_shader_dir_for_test(dir.path().string() + "/");
    vt::test::log_capture_t log;
    EXPECT_FALSE(egl::color_converter_t::make_for_format(32, 16, 32, 16, AV_PIX_FMT_NV12));
    const auto errors = lines_at(log, error_level);
    // An assertion rather than an expectation, since the loop below indexes both lists with the
    // same counter.
    ASSERT_EQ(errors.size(), c.error_prefixes.size()) << ::testing::PrintToString(errors);
    for (std::size_t i = 0; i < errors.size(); ++i) {
      // Linker errors carry no file name and are matched as they stand. Compile errors begin with
      // the full path, so the expected prefix gets the temporary directory put in front.
      const std::string prefix = c.error_prefixes[i].rfind("GL ", 0) == 0 ? c.error_prefixes[i]
                                                                          : (dir.path() / c.error_prefixes[i]).string();
      // rfind with position 0 can only match at the start, which makes this a test for the prefix.
      EXPECT_EQ(errors[i].rfind(prefix, 0), 0u) << errors[i];
      EXPECT_GT(errors[i].size(), prefix.size()) << "the log says why";
    }
  }

  // Programs that link but lack what the host sets.
  const struct {
    const char *name;
    const char *file;
    std::string text;
    std::vector<std::string> errors;
  } uniforms[] = {
    {"no width_i", "ConvertUV.vert", replaced(uv_vert, "uniform float width_i;", "const float width_i = 0.0;"),
     {"Couldn't find uniform [width_i]"}},
    {"no block", "ConvertY.frag",
     replaced(replaced(y_frag, "layout(std140) uniform ColorMatrix {", "struct unused_t {"), "};\nin vec2 tex;",
              "};\nuniform vec4 color_vec_y;\nuniform vec2 range_y;\nin vec2 tex;"),
     {"Couldn't find index of [ColorMatrix]"}},
    {"members missing", "ConvertY.frag",
     replaced(replaced(y_frag, "  vec4 color_vec_u;\n", ""), "  vec2 range_uv;\n", ""),
     {"Couldn't find [ColorMatrix.color_vec_u]", "Couldn't find [ColorMatrix.range_uv]"}},
  };
  for (const auto &c : uniforms) {
    SCOPED_TRACE(c.name);
    vt::test::temp_dir_t dir;
    for (const char *name : {"ConvertUV.frag", "ConvertUV.vert", "ConvertY.frag", "Scene.frag", "Scene.vert"}) {
      dir.write(name, read_file(source_shaders + name));
    }
    dir.write(c.file, c.text);
    egl::set_shader_dir_for_test(dir.path().string() + "/");
    vt::test::log_capture_t log;
    EXPECT_FALSE(egl::color_converter_t::make_for_format(32, 16, 32, 16, AV_PIX_FMT_NV12));
    // The messages are compared in full, unlike above, because they are written by the converter
    // and not by the GL driver. In the last case both missing members have to be listed, in the
    // order of the block.
    EXPECT_EQ(lines_at(log, error_level), c.errors);
  }
}

} // namespace
