// What the CUDA parts compute on the host: the converter's geometry and
// launch grid, the kernel's per-pixel arithmetic against a double-precision
// reference, the NvFBC records, the CUDA driver's error reports, the DRM node
// of a CUDA device under a fake sysfs, and the FFmpeg frame checks.
#include "src/platform/linux/capture/nvfbc/convert_math.h"
#include "src/platform/linux/capture/nvfbc/cuda_driver.h"
#include "src/platform/linux/capture/nvfbc/frames.h"
#include "src/platform/linux/capture/nvfbc/records_nvfbc.h"
#include "src/platform/linux/capture/nvfbc/sws_geometry.h"
#include "src/testing/log_capture.h"
#include "src/video/colorspace.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <ffnvcodec/dynlink_cuda.h>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_cuda.h>
#include <libavutil/pixfmt.h>
}

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

// Severity numbers as they appear in captured log entries.
constexpr int debug_level = 1;
constexpr int error_level = 4;

std::vector<std::string> lines_at(const vt::test::log_capture_t &log, int severity) {
  std::vector<std::string> out;
  for (const auto &e : log.entries()) {
    if (e.severity == severity) {
      out.push_back(e.message);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Geometry and grid

TEST(sws_geometry, fits_the_picture_into_the_frame_centred) {
  // The scale is input pixels per output pixel, set by the tighter side. For 1280x1024 into
  // 1920x1080 the height decides: 1024 / 1080 = 0.948, the width becomes 1280 / 0.948 = 1350, and
  // (1920 - 1350) / 2 = 285 columns stay free on each side. In the last case the width decides,
  // and 768 / 1.06719 = 719.6 is cut to 719 rows.
  const struct {
    int in_w, in_h, out_w, out_h;
    cuda::viewport_t viewport;
    float scale;
  } cases[] = {
    {1920, 1080, 1280, 720, {1280, 720, 0, 0}, 1.5f},
    {1280, 1024, 1920, 1080, {1350, 1080, 285, 0}, 0.9481481f},
    {1920, 1080, 1920, 1080, {1920, 1080, 0, 0}, 1.0f},
    {1366, 768, 1280, 720, {1280, 719, 0, 0}, 1.06719f},
  };
  for (const auto &c : cases) {
    const auto g = cuda::fit_viewport(c.in_w, c.in_h, c.out_w, c.out_h);
    SCOPED_TRACE(std::to_string(c.in_w) + "x" + std::to_string(c.in_h));
    EXPECT_EQ(g.viewport.width, c.viewport.width);
    EXPECT_EQ(g.viewport.height, c.viewport.height);
    EXPECT_EQ(g.viewport.offset_x, c.viewport.offset_x);
    EXPECT_EQ(g.viewport.offset_y, c.viewport.offset_y);
    // The table holds rounded decimals, so the scale is compared with a tolerance while the
    // viewport must match exactly.
    EXPECT_NEAR(g.scale, c.scale, 1e-5f);
  }
}

// Columns are halved, then divided by the block size and rounded up: 1280 / 2 = 640 threads fill
// 10 blocks of 64. Rows are halved and rounded down, one grid row for two picture rows, so 719
// gives 359.
TEST(sws_geometry, one_thread_per_two_by_two_block) {
  const struct {
    int threads_per_block;
    cuda::viewport_t viewport;
    int grid_x, grid_y;
  } cases[] = {
    {64, {1280, 720, 0, 0}, 10, 360},
    {64, {1350, 1080, 285, 0}, 11, 540},  // 675 threads a row: the last block is partly idle
    {96, {1920, 1080, 0, 0}, 10, 540},
    {64, {1280, 719, 0, 0}, 10, 359},     // the odd last row is left to the clearing pass
  };
  for (const auto &c : cases) {
    const auto d = cuda::launch_dims(c.threads_per_block, c.viewport);
    EXPECT_EQ(d.block_x, c.threads_per_block);
    EXPECT_EQ(d.grid_x, c.grid_x) << c.viewport.width;
    EXPECT_EQ(d.grid_y, c.grid_y) << c.viewport.height;
  }
  // Each expected value is the first argument divided by the second: 2048 / 32 = 64 and 1536 / 16
  // = 96.
  EXPECT_EQ(cuda::threads_per_block(2048, 32), 64);
  EXPECT_EQ(cuda::threads_per_block(1536, 16), 96);
}

// ---------------------------------------------------------------------------
// Per-pixel arithmetic

cuda::cuda_color_t color_of(video::colorspace_e cs, bool full) {
  cuda::cuda_color_t c;
  // Copies the raw bytes, so the test relies on both colour structures having the same layout. A
  // field added or moved in just one of them would show up here as wrong colours.
  std::memcpy(&c, video::color_vectors_from_colorspace(cs, full), sizeof(c));
  return c;
}

// Takes red, green, blue but fills the sample blue first, the order in which the converter reads a
// pixel. Swapping them would exchange the two chroma results.
cuda::sample_t sample(int r, int g, int b) {
  return {b / 255.0f, g / 255.0f, r / 255.0f};
}

struct reference_t {
  double y, u, v;  // after the range, 0..1
};

// Computes one colour from the two luma weights alone; green gets the rest, so the weights sum to
// 1 and white has a luma of exactly 1. Dividing by twice (1 - kb) brings the blue difference into
// -0.5..0.5: pure blue has y = kb, which gives 0.5 + 0.5 = 1.
reference_t reference(double kr, double kb, bool full, int r8, int g8, int b8) {
  const double r = r8 / 255.0, g = g8 / 255.0, b = b8 / 255.0;
  const double kg = 1.0 - kr - kb;
  const double y = kr * r + kg * g + kb * b;
  const double u = (b - y) / (2.0 * (1.0 - kb)) + 0.5;
  const double v = (r - y) / (2.0 * (1.0 - kr)) + 0.5;
  if (full) {
    return {y, u, v};
  }
  // Limited range squeezes luma into 16..235 and chroma into 16..240, both as fractions of 255.
  return {y * 219.0 / 255.0 + 16.0 / 255.0, u * 224.0 / 255.0 + 16.0 / 255.0, v * 224.0 / 255.0 + 16.0 / 255.0};
}

// Drops the fraction as a conversion to an integer does, but clamps first, so 256.0 becomes 255.
int ref_byte(double value) {
  return static_cast<int>(std::clamp(std::floor(value), 0.0, 255.0));
}

TEST(rgba_to_nv12, matches_a_double_precision_reference) {
  const struct {
    video::colorspace_e cs;
    double kr, kb;
  } matrices[] = {
    {video::colorspace_e::rec601, 0.299, 0.114},
    {video::colorspace_e::rec709, 0.2126, 0.0722},
    {video::colorspace_e::bt2020_sdr, 0.2627, 0.0593},
  };
  // Black, white and grey have neutral chroma, the pure and mixed colours reach the ends of the
  // range, and the last three are uneven values that show up errors in single coefficients. With
  // three matrices and two ranges this makes 72 blocks.
  const int colours[][3] = {
    {0, 0, 0}, {255, 255, 255}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255},
    {255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {17, 200, 99}, {250, 3, 128}, {1, 2, 254},
  };
  for (const auto &m : matrices) {
    for (bool full : {false, true}) {
      const auto color = color_of(m.cs, full);
      for (const auto &rgb : colours) {
        SCOPED_TRACE(testing::Message() << "matrix " << static_cast<int>(m.cs) << (full ? " full" : " limited")
                                        << " rgb " << rgb[0] << ',' << rgb[1] << ',' << rgb[2]);
        const auto s = sample(rgb[0], rgb[1], rgb[2]);
        // Four equal samples make the chroma mean equal to the chroma of the one colour, so a
        // single reference value serves the whole block.
        const cuda::sample_t block[4] = {s, s, s, s};
        const auto out = cuda::convert_block(color, block);
        const auto ref = reference(m.kr, m.kb, full, rgb[0], rgb[1], rgb[2]);
        for (int i = 0; i < 4; ++i) {
          // One step of difference is allowed: single and double precision can land on either side
          // of a whole number before the fraction is dropped.
          EXPECT_NEAR(out.y[i], ref_byte(ref.y * 245.0), 1);
        }
        EXPECT_NEAR(out.u, ref_byte(ref.u * 256.0), 1);
        EXPECT_NEAR(out.v, ref_byte(ref.v * 256.0), 1);
      }
    }
  }
}

// In full range pure blue has u = 1.0, and 1.0 * 256 = 256 does not fit in a byte; wrapped, it
// would be stored as 0 and turn the strongest colour into its opposite.
TEST(rgba_to_nv12, saturated_chroma_is_stored_as_255_not_wrapped) {
  for (auto cs : {video::colorspace_e::rec601, video::colorspace_e::rec709, video::colorspace_e::bt2020_sdr}) {
    const auto full = color_of(cs, true);
    const auto blue = sample(0, 0, 255);
    const auto red = sample(255, 0, 0);
    const cuda::sample_t blues[4] = {blue, blue, blue, blue};
    const cuda::sample_t reds[4] = {red, red, red, red};
    EXPECT_EQ(cuda::convert_block(full, blues).u, 255);
    EXPECT_EQ(cuda::convert_block(full, reds).v, 255);
    // Limited range tops out at 240/255 of 256.
    const auto limited = color_of(cs, false);
    // The limited maximum is 240 / 255 * 256 = 240.9, which is cut to 240, so no clamping is
    // involved here.
    EXPECT_EQ(cuda::convert_block(limited, blues).u, 240);
    EXPECT_EQ(cuda::convert_block(limited, reds).v, 240);
  }
}

TEST(rgba_to_nv12, chroma_is_the_mean_of_the_four_samples_and_luma_each_its_own) {
  const auto color = color_of(video::colorspace_e::rec709, false);
  // Four different colours, so a luma value written to the wrong place or chroma taken from just
  // one sample is noticed. Each channel averages one half over the block, so the mean is grey and
  // both chroma values come out near 128.
  const cuda::sample_t block[4] = {sample(255, 0, 0), sample(0, 255, 0), sample(0, 0, 255), sample(255, 255, 255)};
  const auto out = cuda::convert_block(color, block);
  const int rgb[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  double u = 0, v = 0;
  for (int i = 0; i < 4; ++i) {
    const auto ref = reference(0.2126, 0.0722, false, rgb[i][0], rgb[i][1], rgb[i][2]);
    EXPECT_NEAR(out.y[i], ref_byte(ref.y * 245.0), 1) << i;
    // The conversion is linear, so averaging the four chroma values gives the same result as
    // converting the average colour.
    u += ref.u / 4.0;
    v += ref.v / 4.0;
  }
  EXPECT_NEAR(out.u, ref_byte(u * 256.0), 1);
  EXPECT_NEAR(out.v, ref_byte(v * 256.0), 1);
}

// The kernel's loop on the CPU with point sampling, over a small frame.
void convert_on_host(const std::vector<std::array<int, 3>> &picture, int in_w, int in_h, int out_w, int out_h,
                     const cuda::cuda_color_t &color, std::vector<std::uint8_t> &luma,
                     std::vector<std::uint8_t> &chroma) {
  const auto g = cuda::fit_viewport(in_w, in_h, out_w, out_h);
  // A block of two threads is small enough to leave one idle even in a tiny frame: a viewport 2
  // wide needs a single thread, so the second gets x = 2 and must be skipped.
  const auto d = cuda::launch_dims(2, g.viewport);
  auto fetch = [&](float x, float y) {
    // Dropping the fraction picks the pixel the point lies in. The clamp repeats the edge pixel
    // when a sample falls outside the picture, which the second sample of a block can do at the
    // right or lower edge.
    const int xi = std::clamp(static_cast<int>(x), 0, in_w - 1);
    const int yi = std::clamp(static_cast<int>(y), 0, in_h - 1);
    const auto &p = picture[yi * in_w + xi];
    return sample(p[0], p[1], p[2]);
  };
  for (int by = 0; by < d.grid_y; ++by) {
    for (int bx = 0; bx < d.grid_x; ++bx) {
      for (int t = 0; t < d.block_x; ++t) {
        // One thread handles two columns and two rows, hence the factor 2 in both directions.
        // Coordinates are relative to the viewport; its offset is applied when the block is
        // stored.
        const int x = 2 * (bx * d.block_x + t);
        const int y = 2 * by;
        if (x >= g.viewport.width || y >= g.viewport.height) {
          continue;
        }
        const float sx = x * g.scale, sy = y * g.scale;
        // Row by row: top left, top right, bottom left, bottom right. Neighbouring output pixels
        // lie one scale step apart in the input, 1.5 pixels for 1920 to 1280.
        const cuda::sample_t s[4] = {fetch(sx, sy), fetch(sx + g.scale, sy), fetch(sx, sy + g.scale),
                                     fetch(sx + g.scale, sy + g.scale)};
        // Both planes get the same pitch: an NV12 chroma row holds half as many pairs of two
        // bytes, so it is as long as a luma row.
        cuda::store_block(cuda::convert_block(color, s), x, y, g.viewport, luma.data(), chroma.data(),
                          static_cast<unsigned>(out_w), static_cast<unsigned>(out_w));
      }
    }
  }
}

TEST(rgba_to_nv12, writes_the_viewport_only_with_chroma_pairs_on_even_columns) {
  // A 2 x 2 picture into a 6 x 2 frame: scale 1, viewport 2 x 2 at (2, 0).
  const std::vector<std::array<int, 3>> picture = {{255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}};
  const auto color = color_of(video::colorspace_e::rec601, true);
  // Every byte starts as 7, so a byte that still holds 7 was not written. The frame has two luma
  // rows of 6 bytes and one chroma row of 6.
  std::vector<std::uint8_t> luma(12, 7), chroma(6, 7);
  convert_on_host(picture, 2, 2, 6, 2, color, luma, chroma);
  // Taken from the converter itself: this test is about where bytes land, while their values are
  // checked against the reference above.
  const std::uint8_t white = cuda::luma_byte(color, sample(255, 255, 255));
  EXPECT_EQ(luma, (std::vector<std::uint8_t>{7, 7, white, white, 7, 7, 7, 7, white, white, 7, 7}));
  // White has neutral chroma, 0.5 * 256 = 128, for both U and V.
  EXPECT_EQ(chroma, (std::vector<std::uint8_t>{7, 7, 128, 128, 7, 7}));

  // 2 x 2 into 5 x 2: the viewport starts at the odd column 1, and the pair
  // still lands on U, V of columns 0 and 1.
  std::vector<std::uint8_t> luma5(10, 7), chroma5(5, 7);
  // The height limits the scale to 1, so (5 - 2) / 2 = 1.5 columns remain on the left, cut to 1.
  const auto g = cuda::fit_viewport(2, 2, 5, 2);
  ASSERT_EQ(g.viewport.offset_x, 1);
  // Blue gives clearly different U and V, so exchanged chroma bytes would be noticed; white would
  // hide that.
  const auto block = cuda::convert_block(color_of(video::colorspace_e::rec601, true),
                                         {sample(0, 0, 255), sample(0, 0, 255), sample(0, 0, 255), sample(0, 0, 255)});
  cuda::store_block(block, 0, 0, g.viewport, luma5.data(), chroma5.data(), 5, 5);
  EXPECT_EQ(chroma5[0], 255);  // U of full blue
  EXPECT_EQ(chroma5[1], block.v);
  EXPECT_EQ(chroma5[2], 7);
  // Luma keeps the odd offset and starts at column 1, although its chroma pair was moved down to
  // column 0.
  EXPECT_EQ(luma5[1], block.y[0]);
  EXPECT_EQ(luma5[0], 7);
}

// ---------------------------------------------------------------------------
// NvFBC records

TEST(nvfbc_records, version_words) {
  using namespace cuda::nvfbc;
  // The low 16 bits of these words carry the size of the record: 0x030C is 780 and 0x0040 is 64,
  // the sizes checked below. A change in a record's layout therefore also changes its version
  // word.
  EXPECT_EQ(create_handle_version, 0x07020028u);
  EXPECT_EQ(version_only_version, 0x07010004u);
  EXPECT_EQ(status_version, 0x0702030Cu);
  EXPECT_EQ(create_capture_session_version, 0x07060040u);
  EXPECT_EQ(to_cuda_setup_version, 0x07010008u);
  EXPECT_EQ(to_cuda_grab_frame_version, 0x07020020u);
  EXPECT_EQ(api_version, 0x107u);
  // Sizes and offsets are checked where the records are defined; the ones a
  // caller depends on most are repeated here.
  EXPECT_EQ(sizeof(status_t), 780u);
  EXPECT_EQ(offsetof(status_t, output_count), 768u);
  EXPECT_EQ(sizeof(create_capture_session_params_t), 64u);
  EXPECT_EQ(offsetof(frame_grab_info_t, direct_capture), 40u);
}

// ---------------------------------------------------------------------------
// The CUDA driver: error reports and initialisation over a fake table

// Not among the few results the loader's header names.
const CUresult no_device = static_cast<CUresult>(100);

// Stands in for the driver library. The entries are plain function pointers with no object to
// carry state, so the adjustable results are static and one instance at a time may exist. The
// graphics and copy entries stay null, so code that calls them cannot be tested with it.
struct fake_driver_t {
  static inline CUresult init_result = CUDA_SUCCESS;
  static inline std::string bus_id = "0000:0A:00.0";

  static CUresult CUDAAPI init(unsigned int) { return init_result; }
  static CUresult CUDAAPI error_name(CUresult r, const char **s) {
    *s = r == no_device ? "CUDA_ERROR_NO_DEVICE" : "CUDA_ERROR_UNKNOWN";
    return CUDA_SUCCESS;
  }
  static CUresult CUDAAPI error_string(CUresult r, const char **s) {
    *s = r == no_device ? "no CUDA-capable device is detected" : "unknown error";
    return CUDA_SUCCESS;
  }
  static CUresult CUDAAPI device_get(CUdevice *d, int ordinal) {
    *d = ordinal;
    return CUDA_SUCCESS;
  }
  static CUresult CUDAAPI bus_id_of(char *out, int len, CUdevice) {
    // Bounded by the length passed in, so an address of twelve characters just fits the caller's
    // 13 bytes.
    std::snprintf(out, static_cast<std::size_t>(len), "%s", bus_id.c_str());
    return CUDA_SUCCESS;
  }

  fake_driver_t() {
    table.cuInit = &init;
    table.cuGetErrorName = &error_name;
    table.cuGetErrorString = &error_string;
    table.cuDeviceGet = &device_get;
    table.cuDeviceGetPCIBusId = &bus_id_of;
    cuda::set_driver_for_test(&table);
  }
  // Takes the table out of use before the member holding it goes away, and restores the static
  // values so that the next test starts from the defaults.
  ~fake_driver_t() {
    cuda::set_driver_for_test(nullptr);
    init_result = CUDA_SUCCESS;
    bus_id = "0000:0A:00.0";
  }
  cuda::driver_table_t table;
};

TEST(cuda_driver, reports_errors_as_name_colon_description) {
  fake_driver_t fake;
  vt::test::log_capture_t log;
  // The success case comes first: its prefix must not show up in the list compared below.
  EXPECT_EQ(cuda::check_driver(CUDA_SUCCESS, "Never: "), 0);
  EXPECT_EQ(cuda::check_driver(no_device, "Couldn't get CUDA device: "), -1);
  EXPECT_EQ(lines_at(log, error_level),
            std::vector<std::string>{"Couldn't get CUDA device: CUDA_ERROR_NO_DEVICE:no CUDA-capable device is detected"});
}

TEST(cuda_driver, init_reports_a_failed_cuinit) {
  fake_driver_t fake;
  EXPECT_EQ(cuda::init(), 0);
  // Changed after a successful call, which proves that init() asks the driver each time and does
  // not keep an earlier success.
  fake_driver_t::init_result = no_device;
  vt::test::log_capture_t log;
  EXPECT_EQ(cuda::init(), -1);
  EXPECT_EQ(lines_at(log, error_level),
            std::vector<std::string>{"Couldn't initialize cuda: CUDA_ERROR_NO_DEVICE:no CUDA-capable device is detected"});
}

// No fake is installed here, so init() goes to the real loader. Where the library exists the
// outcome would depend on the machine, hence the skip.
TEST(cuda_driver, without_a_driver_init_fails_with_the_loader_result) {
  if (void *lib = dlopen("libcuda.so.1", RTLD_LAZY)) {
    dlclose(lib);
    GTEST_SKIP() << "an NVIDIA driver is installed here";
  }
  vt::test::log_capture_t log;
  EXPECT_EQ(cuda::init(), -1);
  EXPECT_EQ(lines_at(log, error_level), std::vector<std::string>{"Couldn't load cuda: -1"});
  // Tried again on the next call, with the same answer.
  EXPECT_EQ(cuda::init(), -1);
}

// ---------------------------------------------------------------------------
// The DRM node of a CUDA device

TEST(cuda_sysfs, finds_the_primary_node_of_the_lower_cased_bus_id) {
  vt::test::temp_dir_t dir;
  const auto drm = dir / "sys/bus/pci/devices/0000:0a:00.0/drm";
  // The render node sits beside the primary one, so the search must choose by name and not take
  // whichever entry comes first; directory order is not defined.
  std::filesystem::create_directories(drm / "renderD128");
  std::filesystem::create_directories(drm / "card1");
  vt::test::log_capture_t log;
  // The directory exists only in lower case, so the upper-case address is found only if it is
  // converted.
  EXPECT_EQ(cuda::drm_primary_node_name((dir / "sys").string(), "0000:0A:00.0"), "card1");
  EXPECT_EQ(lines_at(log, debug_level), std::vector<std::string>{"Found DRM primary node: card1"});
  EXPECT_TRUE(lines_at(log, error_level).empty());
}

TEST(cuda_sysfs, a_missing_node_or_an_unreadable_directory_is_reported) {
  vt::test::temp_dir_t dir;
  std::filesystem::create_directories(dir / "sys/bus/pci/devices/0000:01:00.0/drm/renderD129");
  std::filesystem::create_directories(dir / "sys/bus/pci/devices/0000:02:00.0/drm/car");  // too short
  // A plain file where a directory is expected makes the directory iterator throw, which has to
  // end as a logged failure and not leave the function.
  dir.write("sys/bus/pci/devices/0000:03:00.0/drm", "not a directory");
  // Both directories can be read but hold no match, so a single line is expected, without the one
  // about reading sysfs.
  for (const char *id : {"0000:01:00.0", "0000:02:00.0"}) {
    vt::test::log_capture_t log;
    EXPECT_EQ(cuda::drm_primary_node_name((dir / "sys").string(), id), std::nullopt);
    EXPECT_EQ(lines_at(log, error_level),
              std::vector<std::string>{std::string("Unable to find DRM device with PCI bus ID: ") + id});
  }
  vt::test::log_capture_t log;
  EXPECT_EQ(cuda::drm_primary_node_name((dir / "sys").string(), "0000:03:00.0"), std::nullopt);
  const auto errors = lines_at(log, error_level);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Failed to read sysfs: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], "Unable to find DRM device with PCI bus ID: 0000:03:00.0");
}

TEST(cuda_sysfs, opens_the_node_of_device_zero) {
  fake_driver_t fake;
  vt::test::temp_dir_t dir;
  std::filesystem::create_directories(dir / "sys/bus/pci/devices/0000:0a:00.0/drm/card1");
  // An ordinary empty file is enough, because the function only opens the path for reading and
  // writing. The node's name comes from the fake sysfs and the file from the fake device
  // directory, so both roots must be used.
  dir.write("dev/dri/card1", "");
  vt::test::log_capture_t log;
  const int fd = cuda::drm_node_for_cuda_device(0, (dir / "sys").string(), (dir / "dev/dri").string());
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    close(fd);
  }
  // The first line shows the address as the driver spelled it; the lower-case form is used just
  // for the lookup.
  EXPECT_EQ(lines_at(log, debug_level), (std::vector<std::string>{"Found CUDA device with PCI bus ID: 0000:0A:00.0",
                                                                   "Found DRM primary node: card1"}));
}

// ---------------------------------------------------------------------------
// FFmpeg CUDA frames

struct frames_ctx_t {
  explicit frames_ctx_t(AVPixelFormat sw_format) {
    // Allocated, never initialised: no driver is needed for either.
    device = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_CUDA);
    frames = device ? av_hwframe_ctx_alloc(device) : nullptr;
    if (frames) {
      auto *ctx = reinterpret_cast<AVHWFramesContext *>(frames->data);
      ctx->format = AV_PIX_FMT_CUDA;
      ctx->sw_format = sw_format;
      ctx->width = 64;
      ctx->height = 32;
    }
  }
  ~frames_ctx_t() {
    // av_buffer_unref also accepts null, so this works when either allocation failed and the test
    // stops at its assertion.
    av_buffer_unref(&frames);
    av_buffer_unref(&device);
  }
  AVBufferRef *device = nullptr;
  AVBufferRef *frames = nullptr;
};

TEST(cuda_frames, only_nv12_frames_are_taken) {
  const std::string error = "cuda::cuda_t doesn't support any format other than AV_PIX_FMT_NV12";
  frames_ctx_t p010{AV_PIX_FMT_P010};
  frames_ctx_t nv12{AV_PIX_FMT_NV12};
  ASSERT_TRUE(p010.frames && nv12.frames) << "this FFmpeg has no CUDA frames";
  {
    vt::test::log_capture_t log;
    EXPECT_FALSE(cuda::frames_are_nv12(p010.frames));
    // A missing context is refused with the same message as a wrong format, so callers need no
    // null check of their own.
    EXPECT_FALSE(cuda::frames_are_nv12(nullptr));
    EXPECT_EQ(lines_at(log, error_level), (std::vector<std::string>{error, error}));
  }
  vt::test::log_capture_t log;
  EXPECT_TRUE(cuda::frames_are_nv12(nv12.frames));
  EXPECT_EQ(cuda::frames_sw_format(p010.frames), AV_PIX_FMT_P010);
  EXPECT_TRUE(lines_at(log, error_level).empty());
}

TEST(cuda_frames, the_stream_goes_only_into_a_cuda_device_context) {
  frames_ctx_t nv12{AV_PIX_FMT_NV12};
  // An arbitrary non-null value: it is stored and compared but never followed, so no real stream
  // is needed.
  auto *stream = reinterpret_cast<void *>(0x1234);
  ASSERT_TRUE(cuda::set_device_stream(nv12.frames, stream));
  auto *frames = reinterpret_cast<AVHWFramesContext *>(nv12.frames->data);
  // Read back through the device context that the frames context points to, the place where
  // FFmpeg's CUDA code looks for its stream.
  EXPECT_EQ(static_cast<AVCUDADeviceContext *>(frames->device_ctx->hwctx)->stream, stream);

  AVBufferRef *drm = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_DRM);
  ASSERT_TRUE(drm);
  AVBufferRef *drm_frames = av_hwframe_ctx_alloc(drm);
  ASSERT_TRUE(drm_frames);
  // The format is made acceptable, so the refusal can come only from the kind of device. Writing a
  // CUDA stream into another kind of device context would overwrite unrelated memory.
  reinterpret_cast<AVHWFramesContext *>(drm_frames->data)->sw_format = AV_PIX_FMT_NV12;
  vt::test::log_capture_t log;
  EXPECT_FALSE(cuda::set_device_stream(drm_frames, stream));
  EXPECT_EQ(lines_at(log, error_level), std::vector<std::string>{"The encoder's frames are not CUDA frames"});
  av_buffer_unref(&drm_frames);
  av_buffer_unref(&drm);
}

TEST(cuda_frames, plane_copy_widths_follow_the_pixel_format) {
  using copy = cuda::plane_copy_t;
  // Widths are in bytes and heights in rows. NV12 chroma has 960 pairs of two bytes, again 1920
  // bytes, over half the rows.
  const auto nv12 = cuda::plane_copies(AV_PIX_FMT_NV12, 1920, 1080);
  EXPECT_EQ(nv12[0], (copy{1920, 1080}));
  EXPECT_EQ(nv12[1], (copy{1920, 540}));
  // 16-bit planes: 2 x width bytes of luma, 4 x width / 2 of chroma over height / 2 rows.
  const auto p010 = cuda::plane_copies(AV_PIX_FMT_P010, 1280, 720);
  EXPECT_EQ(p010[0], (copy{2560, 720}));
  EXPECT_EQ(p010[1], (copy{2560, 360}));
}

} // namespace
