// The VA-API encode devices. No render node exists here, so what a VA driver
// would answer comes from a scripted query (profiles, entry points,
// attributes, vendor, surface export); libva itself, the render-node open,
// the descriptor handling, FFmpeg's frame contexts and the GL paths on Mesa's
// llvmpipe run for real.
#include "src/platform/linux/va/va.h"

#include "src/config/config.h"
#include "src/platform/linux/graphics/testing/egl_seam.h"
#include "src/platform/linux/graphics/testing/gl_test_env.h"
#include "src/platform/linux/runtime/render_device.h"
#include "src/platform/linux/va/query.h"
#include "src/platform/linux/va/va_device.h"
#include "src/testing/log_capture.h"
#include "src/video/encoder.h"
#include "support/temp_dir.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
}

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using egl::testing::error_level;
using egl::testing::lines_at;
using vt::test::log_entry_t;

// The numbers are the logger's severity order, which records() relies on when it compares with >=;
// a warning is one step above info here, and error_level from the EGL test helpers must lie above
// info as well for errors to be kept.
constexpr int info_level = 2;
constexpr int warning_level = 3;

// The descriptors this process holds.
std::size_t open_descriptors() {
  // The count covers the whole process, so tests take it before and after a call and compare: a
  // leaked duplicate shows as a higher number, a descriptor closed by mistake as a lower one.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n - 1;  // the iterator's own
}

bool is_open(int fd) {
  // F_GETFD fails on a number that is not open. The answer is about the number only: if a later
  // open reuses it, a descriptor that was closed reads as open again.
  return fcntl(fd, F_GETFD) != -1;
}

int open_null() {
  // A real descriptor that can be duplicated and closed like a render node's, but that libva
  // refuses because it is no DRM device. Each call gives a new one, so its closing can be
  // observed.
  return open("/dev/null", O_RDWR | O_CLOEXEC);
}

// Records at info level and above, in order.
std::vector<log_entry_t> records(const vt::test::log_capture_t &log) {
  std::vector<log_entry_t> out;
  for (const auto &e : log.entries()) {
    // Records below info are dropped, so tests can compare the remaining list exactly, order
    // included, without depending on debug output.
    if (e.severity >= info_level) {
      out.push_back(e);
    }
  }
  return out;
}

log_entry_t at_info(std::string text) {
  return {info_level, std::move(text)};
}
log_entry_t at_warning(std::string text) {
  return {warning_level, std::move(text)};
}
log_entry_t at_error(std::string text) {
  return {error_level, std::move(text)};
}

// Restores the video settings a test changes.
struct video_config_guard_t {
  // The whole settings struct is copied and put back by the destructor, so the settings are also
  // restored when a failed ASSERT or a skip leaves the test early.
  video_config_guard_t() : saved(config::video) {}
  ~video_config_guard_t() { config::video = saved; }
  config::video_t saved;
};

// What a driver answers, scripted. Absent attributes fail their query.
struct driver_t {
  // The two status fields make a whole query fail whatever the lists below hold, which lets a test
  // script a profile that would be usable if only the query had succeeded.
  VAStatus profiles_status = VA_STATUS_SUCCESS;
  std::vector<VAProfile> profiles;
  VAStatus entrypoints_status = VA_STATUS_SUCCESS;
  std::map<VAProfile, std::vector<VAEntrypoint>> entrypoints;
  std::optional<std::uint32_t> rate_control;
  std::optional<std::uint32_t> max_slices;
  const char *vendor = nullptr;
  std::function<VAStatus(VASurfaceID, VADRMPRIMESurfaceDescriptor &)> export_surface;

  // What was asked, in order.
  std::vector<VAProfile> entrypoints_asked;
  std::vector<std::pair<VAProfile, VAConfigAttribType>> attributes_asked;
  std::vector<VASurfaceID> exports_asked;
};

// The query a device or validation asks; the driver stays the test's.
class scripted_query_t final : public va::query_t {
public:
  explicit scripted_query_t(driver_t &driver) : d_(driver) {}

  VAStatus profiles(std::vector<VAProfile> &out) override {
    // The output is written only on success; after a scripted failure the caller's vector is as it
    // was, so a caller that ignored the status would work on its own old contents.
    if (d_.profiles_status == VA_STATUS_SUCCESS) {
      out = d_.profiles;
    }
    return d_.profiles_status;
  }
  VAStatus entrypoints(VAProfile profile, std::vector<VAEntrypoint> &out) override {
    // Recorded before the status is looked at, so a query that fails still counts as asked.
    d_.entrypoints_asked.push_back(profile);
    if (d_.entrypoints_status == VA_STATUS_SUCCESS) {
      auto it = d_.entrypoints.find(profile);
      // A profile missing from the map is answered with success and an empty list. That is a
      // different case from a failed query: the code under test must treat it as "no encode entry
      // point" without an error line.
      out = it == d_.entrypoints.end() ? std::vector<VAEntrypoint>{} : it->second;
    }
    return d_.entrypoints_status;
  }
  VAStatus config_attribute(VAProfile profile, VAEntrypoint, VAConfigAttrib &attrib) override {
    d_.attributes_asked.emplace_back(profile, attrib.type);
    // Any type other than rate control is answered from max_slices. The type itself is recorded
    // just above, so a question about a wrong attribute shows up in attributes_asked and not in
    // the answer.
    const auto &value = attrib.type == VAConfigAttribRateControl ? d_.rate_control : d_.max_slices;
    if (!value) {
      // The attribute's value is left untouched here, so a caller has to go by the status and
      // cannot take a usable number from the structure.
      return VA_STATUS_ERROR_ATTR_NOT_SUPPORTED;
    }
    attrib.value = *value;
    return VA_STATUS_SUCCESS;
  }
  const char *vendor() override { return d_.vendor; }
  VAStatus export_surface(VASurfaceID surface, VADRMPRIMESurfaceDescriptor &out) override {
    d_.exports_asked.push_back(surface);
    // Without a scripted export the driver behaves like one that cannot export surfaces at all;
    // the surface id is recorded either way.
    return d_.export_surface ? d_.export_surface(surface, out) : VA_STATUS_ERROR_UNIMPLEMENTED;
  }

private:
  driver_t &d_;
};

std::map<std::string, std::string> entries_of(AVDictionary *dict) {
  std::map<std::string, std::string> out;
  const AVDictionaryEntry *e = nullptr;
  // Handing the previous entry back in resumes the search after it, until null ends the loop. A
  // null dictionary gives an empty map. The sorted map makes the comparison independent of the
  // order in which options were set.
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) {
    out.emplace(e->key, e->value);
  }
  return out;
}

void free_context(AVCodecContext *ctx) {
  // FFmpeg's function wants the address of the pointer so that it can null it, while the smart
  // pointer calls its deleter with the pointer itself; the parameter serves as the variable to be
  // nulled.
  avcodec_free_context(&ctx);
}
using codec_context_t = util::uniq_ptr<AVCodecContext, free_context>;

// --- encoder options ---------------------------------------------------------

TEST(init_codec_options, follow_what_the_driver_offers_for_the_stream) {
  constexpr auto lp = VAEntrypointEncSliceLP;
  constexpr auto slice = VAEntrypointEncSlice;
  constexpr std::uint32_t cbr_vbr = VA_RC_CBR | VA_RC_VBR;
  constexpr std::optional<VAProfile> none;
  // Each row is one stream, one scripted driver and the full expected outcome: options, log lines
  // in order, slice count and buffer size. The loop below also derives from the row which
  // questions the driver must have been asked, so a row that stops early also proves that nothing
  // further was queried.
  const struct {
    const char *name;
    AVCodecID codec;
    int profile;
    AVPixelFormat sw_format;
    std::optional<VAProfile> va_profile;  // what the driver is asked about; none: nothing is asked
    bool listed;                          // the driver lists that profile
    std::vector<VAEntrypoint> entries;
    // No value makes the attribute query fail, and the expected result is the same as for a driver
    // that offers CQP only: the configured qp is set and a warning is logged.
    std::optional<std::uint32_t> rate_control;  // none: the query fails
    // No value makes the query fail, which counts as a limit of one slice: a request for 4 comes
    // back as 1 with a log line. With a limit of 8 the same request stays 4, since the limit only
    // ever lowers it.
    std::optional<std::uint32_t> max_slices;
    const char *vendor;
    // The single-frame buffer can be reached by this setting, by a vendor string containing
    // "Intel", or by the codec being AV1. The row with the vendor "intel" in lower case stays on
    // the default path although only VBR is offered.
    bool strict;  // vaapi_strict_rc_buffer
    int slices;
    std::int64_t bit_rate;
    AVRational framerate;
    // Expected:
    std::map<std::string, std::string> options;
    std::vector<log_entry_t> lines;
    int slices_after;
    // A value that is set is the bits of one frame, bit rate divided by frame rate with the
    // remainder dropped: 20'000'000 / 60 gives 333'333, 10'000'000 / 60 gives 166'666, 10'000'000
    // / 30 gives 333'333 and 6'000'000 / 120 gives exactly 50'000.
    int rc_buffer_size;  // 7 unless set
  } cases[] = {
    {"h264 asks for High whatever the context's profile", AV_CODEC_ID_H264, 66, AV_PIX_FMT_NV12, VAProfileH264High,
     true, {slice}, cbr_vbr, 8, "Mesa Gallium driver", false, 1, 10'000'000, {60, 1},
     {}, {at_info("Using normal encoding mode"), at_info("Using default rate control")}, 1, 7},
    {"low power beside slice wins", AV_CODEC_ID_HEVC, 1, AV_PIX_FMT_NV12, VAProfileHEVCMain, true, {slice, lp},
     cbr_vbr, 8, "Mesa Gallium driver", false, 1, 10'000'000, {60, 1},
     {{"low_power", "1"}}, {at_info("Using LP encoding mode"), at_info("Using default rate control")}, 1, 7},
    {"CQP only: the configured qp", AV_CODEC_ID_H264, 100, AV_PIX_FMT_NV12, VAProfileH264High, true, {slice},
     VA_RC_CQP, 8, "Mesa Gallium driver", false, 1, 10'000'000, {60, 1},
     {{"qp", "23"}}, {at_info("Using normal encoding mode"), at_warning("Using CQP rate control")}, 1, 7},
    {"AV1 always takes one frame's VBV", AV_CODEC_ID_AV1, 0, AV_PIX_FMT_NV12, VAProfileAV1Profile0, true, {slice},
     cbr_vbr, 8, "Mesa Gallium driver", false, 1, 20'000'000, {60, 1},
     {{"rc_mode", "VBR"}}, {at_info("Using normal encoding mode"), at_info("Using VBR with single frame VBV size")}, 1,
     333'333},
    {"a failed slice query limits to one slice", AV_CODEC_ID_H264, 100, AV_PIX_FMT_NV12, VAProfileH264High, true,
     {slice}, cbr_vbr, std::nullopt, "Mesa Gallium driver", false, 4, 10'000'000, {60, 1},
     {}, {at_info("Using normal encoding mode"), at_info("Limiting slice count to encoder maximum: 1"),
          at_info("Using default rate control")}, 1, 7},
    {"a larger slice limit keeps the request", AV_CODEC_ID_H264, 100, AV_PIX_FMT_NV12, VAProfileH264High, true,
     {slice}, cbr_vbr, 8, "Mesa Gallium driver", false, 4, 10'000'000, {60, 1},
     {}, {at_info("Using normal encoding mode"), at_info("Using default rate control")}, 4, 7},
    {"an Intel vendor takes the strict path", AV_CODEC_ID_H264, 100, AV_PIX_FMT_NV12, VAProfileH264High, true,
     {slice}, VA_RC_CBR, 8, "Intel iHD driver for Intel(R) Gen Graphics - 23.1.1", false, 1, 10'000'000, {60, 1},
     {{"rc_mode", "CBR"}}, {at_info("Using normal encoding mode"), at_info("Using CBR with single frame VBV size")}, 1,
     166'666},
    {"the vendor test is case-sensitive", AV_CODEC_ID_H264, 100, AV_PIX_FMT_NV12, VAProfileH264High, true,
     {slice}, VA_RC_VBR, 8, "intel", false, 1, 10'000'000, {60, 1},
     {}, {at_info("Using normal encoding mode"), at_info("Using default rate control")}, 1, 7},
    {"strict by setting with CQP only", AV_CODEC_ID_HEVC, 2, AV_PIX_FMT_P010LE, VAProfileHEVCMain10, true, {slice},
     VA_RC_CQP, 8, nullptr, true, 1, 10'000'000, {30, 1},
     {{"qp", "23"}}, {at_info("Using normal encoding mode"), at_warning("Using CQP with single frame VBV size")}, 1,
     333'333},
    {"a failed rate-control query counts as CQP", AV_CODEC_ID_HEVC, 1, AV_PIX_FMT_NV12, VAProfileHEVCMain, true,
     {slice}, std::nullopt, 8, nullptr, false, 1, 10'000'000, {60, 1},
     {{"qp", "23"}}, {at_info("Using normal encoding mode"), at_warning("Using CQP rate control")}, 1, 7},
    {"range extensions at 8 bits", AV_CODEC_ID_HEVC, 4, AV_PIX_FMT_YUV444P, VAProfileHEVCMain444, true,
     {VAEntrypointEncPicture}, cbr_vbr, 8, nullptr, false, 1, 10'000'000, {60, 1},
     {}, {at_info("Using normal encoding mode"), at_info("Using default rate control")}, 1, 7},
    {"range extensions at 10 bits", AV_CODEC_ID_HEVC, 4, AV_PIX_FMT_YUV444P10LE, VAProfileHEVCMain444_10, true,
     {slice}, cbr_vbr, 8, nullptr, false, 1, 10'000'000, {60, 1},
     {}, {at_info("Using normal encoding mode"), at_info("Using default rate control")}, 1, 7},
    {"AV1 high", AV_CODEC_ID_AV1, 1, AV_PIX_FMT_NV12, VAProfileAV1Profile1, true, {lp}, VA_RC_CBR, 8, nullptr, false,
     1, 6'000'000, {120, 1},
     {{"low_power", "1"}, {"rc_mode", "CBR"}},
     {at_info("Using LP encoding mode"), at_info("Using CBR with single frame VBV size")}, 1, 50'000},
    {"range extensions at 12 bits are unknown", AV_CODEC_ID_HEVC, 4, AV_PIX_FMT_YUV444P12LE, none, true, {slice},
     cbr_vbr, 8, nullptr, false, 1, 10'000'000, {60, 1}, {}, {at_error("Unknown encoder profile: 4")}, 1, 7},
    {"an unknown HEVC profile", AV_CODEC_ID_HEVC, 3, AV_PIX_FMT_NV12, none, true, {slice}, cbr_vbr, 8, nullptr, false,
     1, 10'000'000, {60, 1}, {}, {at_error("Unknown encoder profile: 3")}, 1, 7},
    {"a codec no VA driver encodes", AV_CODEC_ID_VP9, 0, AV_PIX_FMT_NV12, none, true, {slice}, cbr_vbr, 8, nullptr,
     false, 1, 10'000'000, {60, 1}, {}, {at_error("Unknown encoder profile: 0")}, 1, 7},
    {"a profile the driver does not list", AV_CODEC_ID_HEVC, 1, AV_PIX_FMT_NV12, VAProfileHEVCMain, false, {slice},
     cbr_vbr, 8, nullptr, false, 1, 10'000'000, {60, 1}, {}, {}, 1, 7},
    {"a profile without an encode entry point", AV_CODEC_ID_H264, 100, AV_PIX_FMT_NV12, VAProfileH264High, true,
     {VAEntrypointVLD}, cbr_vbr, 8, nullptr, false, 1, 10'000'000, {60, 1}, {}, {}, 1, 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    video_config_guard_t guard;
    config::video.qp = 23;
    config::video.vaapi_strict_rc_buffer = c.strict;

    driver_t driver;
    // Rows that expect no question have no profile, so VAProfileNone takes its place in the
    // driver's tables. If the device did ask about it, the driver would answer and the recorded
    // question would fail the row.
    const VAProfile asked = c.va_profile.value_or(VAProfileNone);
    // Two profiles are listed whatever the row says, so the device has to look for its own profile
    // and cannot pass by finding a list that is merely not empty.
    driver.profiles = {VAProfileH264Main, VAProfileJPEGBaseline};
    if (c.listed) {
      driver.profiles.push_back(asked);
    }
    // Filled in even when the profile is not listed. In that row an encode entry point is there to
    // be found, so only the check of the profile list can stop the device before it asks.
    driver.entrypoints[asked] = c.entries;
    driver.rate_control = c.rate_control;
    driver.max_slices = c.max_slices;
    driver.vendor = c.vendor;
    va::va_ram_t device;
    // The query keeps a reference to the driver, which is why the driver is declared before the
    // device: locals go in reverse order, so the device and its query are gone first.
    device.set_query_for_test(std::make_unique<scripted_query_t>(driver));

    // The context is made without a codec and is never opened; the fields the hook is tested on
    // are set by hand below.
    codec_context_t ctx{avcodec_alloc_context3(nullptr)};
    ctx->codec_id = c.codec;
    ctx->profile = c.profile;
    ctx->sw_pix_fmt = c.sw_format;
    ctx->slices = c.slices;
    ctx->bit_rate = c.bit_rate;
    ctx->framerate = c.framerate;
    // A marker that no row's calculation gives, so an untouched buffer size can be told from one
    // that was computed.
    ctx->rc_buffer_size = 7;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "async_depth", "1", 0);  // the family's own options stay
    // Capturing starts after the setup, so the records compared below come from the hook call
    // alone.
    vt::test::log_capture_t log;
    device.init_codec_options(ctx.get(), &options);

    // The preset async_depth is added to the row's options, so the comparison fails both when the
    // hook drops an existing option and when it adds one the row does not name.
    auto expected = c.options;
    expected.emplace("async_depth", "1");
    EXPECT_EQ(entries_of(options), expected);
    av_dict_free(&options);
    EXPECT_EQ(records(log), c.lines);
    EXPECT_EQ(ctx->slices, c.slices_after);
    EXPECT_EQ(ctx->rc_buffer_size, c.rc_buffer_size);
    // Every question is about the one profile chosen.
    const bool reaches_attributes = c.listed && c.va_profile &&
                                    std::any_of(c.entries.begin(), c.entries.end(), [](VAEntrypoint e) {
                                      // These three count as encoding; VAEntrypointVLD does not,
                                      // so the row that offers only VLD must end before any
                                      // attribute is asked for.
                                      return e == lp || e == slice || e == VAEntrypointEncPicture;
                                    });
    // Exactly one question, about the chosen profile. A profile that is unknown or not listed must
    // not reach this query at all.
    EXPECT_EQ(driver.entrypoints_asked,
              (c.va_profile && c.listed ? std::vector<VAProfile>{asked} : std::vector<VAProfile>{}));
    const std::vector<std::pair<VAProfile, VAConfigAttribType>> attributes{
      {asked, VAConfigAttribRateControl}, {asked, VAConfigAttribEncMaxSlices}};
    // Rate control is asked before the slice limit, and both are asked even when the stream wants
    // a single slice. Since the pairs carry the profile, asking about another profile would also
    // fail here.
    EXPECT_EQ(driver.attributes_asked, reaches_attributes ? attributes : decltype(attributes){});
  }
}

TEST(init_codec_options, failed_queries_are_named_and_leave_the_options_alone) {
  const struct {
    VAStatus profiles_status;
    VAStatus entrypoints_status;
    std::string line;
  } cases[] = {
    {VA_STATUS_ERROR_OPERATION_FAILED, VA_STATUS_SUCCESS,
     std::string("Failed to query VA profiles: ") + vaErrorStr(VA_STATUS_ERROR_OPERATION_FAILED)},
    {VA_STATUS_SUCCESS, VA_STATUS_ERROR_INVALID_DISPLAY,
     std::string("Failed to query VA entrypoints: ") + vaErrorStr(VA_STATUS_ERROR_INVALID_DISPLAY)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    driver_t driver;
    driver.profiles_status = c.profiles_status;
    // The profile is listed and has a slice entry point, so the scripted status is the only thing
    // that can stop the hook in either row.
    driver.profiles = {VAProfileH264High};
    driver.entrypoints_status = c.entrypoints_status;
    driver.entrypoints[VAProfileH264High] = {VAEntrypointEncSlice};
    va::va_ram_t device;
    device.set_query_for_test(std::make_unique<scripted_query_t>(driver));
    codec_context_t ctx{avcodec_alloc_context3(nullptr)};
    ctx->codec_id = AV_CODEC_ID_H264;
    AVDictionary *options = nullptr;
    vt::test::log_capture_t log;
    device.init_codec_options(ctx.get(), &options);
    // Still null means that no option was written before the failure, not even low_power, which
    // depends on the entry point query that may be the failing one.
    EXPECT_EQ(options, nullptr);
    EXPECT_EQ(records(log), std::vector<log_entry_t>{at_error(c.line)});
    EXPECT_TRUE(driver.attributes_asked.empty());
  }
}

// --- validation --------------------------------------------------------------

TEST(validate, asks_for_the_profiles_the_offered_hevc_mode_needs) {
  const std::vector<VAEntrypoint> encodes{VAEntrypointVLD, VAEntrypointEncSlice};
  const std::vector<VAEntrypoint> encodes_lp{VAEntrypointEncSliceLP};
  const std::vector<VAEntrypoint> decodes{VAEntrypointVLD};
  const struct {
    // In these rows modes 0 and 1 need H.264 only, 2 adds HEVC Main and 3 adds HEVC Main 10 as
    // well.
    int hevc_mode;
    std::map<VAProfile, std::vector<VAEntrypoint>> entrypoints;
    // The order matters, and so does where the list ends: the check stops at the first profile
    // that cannot be encoded. With mode 3 and an H.264 that only decodes, neither HEVC profile is
    // asked about although HEVC Main would pass.
    std::vector<VAProfile> asked;
    bool result;
  } cases[] = {
    {0, {{VAProfileH264Main, encodes}}, {VAProfileH264Main}, true},
    {1, {{VAProfileH264Main, encodes_lp}}, {VAProfileH264Main}, true},
    {2, {{VAProfileH264Main, encodes}, {VAProfileHEVCMain, encodes}}, {VAProfileH264Main, VAProfileHEVCMain}, true},
    {3, {{VAProfileH264Main, encodes}, {VAProfileHEVCMain, encodes}, {VAProfileHEVCMain10, encodes_lp}},
     {VAProfileH264Main, VAProfileHEVCMain, VAProfileHEVCMain10}, true},
    {3, {{VAProfileH264Main, decodes}, {VAProfileHEVCMain, encodes}}, {VAProfileH264Main}, false},
    {3, {{VAProfileH264Main, encodes}, {VAProfileHEVCMain, decodes}}, {VAProfileH264Main, VAProfileHEVCMain}, false},
    {3, {{VAProfileH264Main, encodes}, {VAProfileHEVCMain, encodes}},
     {VAProfileH264Main, VAProfileHEVCMain, VAProfileHEVCMain10}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hevc_mode);
    driver_t driver;
    driver.entrypoints = c.entrypoints;
    scripted_query_t query(driver);
    EXPECT_EQ(va::encodes_required_codecs(query, c.hevc_mode), c.result);
    EXPECT_EQ(driver.entrypoints_asked, c.asked);
  }

  // No profile is scripted and the query itself fails. Mode 3 would need three profiles, yet
  // exactly one error line is expected: the first failure ends the check.
  driver_t failing;
  failing.entrypoints_status = VA_STATUS_ERROR_INVALID_DISPLAY;
  scripted_query_t query(failing);
  vt::test::log_capture_t log;
  EXPECT_FALSE(va::encodes_required_codecs(query, 3));
  EXPECT_EQ(records(log), std::vector<log_entry_t>{at_error(std::string("Couldn't query entrypoints: ") +
                                                         vaErrorStr(VA_STATUS_ERROR_INVALID_DISPLAY))});
}

TEST(validate, a_descriptor_that_is_no_drm_node_is_refused_by_libva_and_stays_the_callers) {
  const int fd = open_null();
  ASSERT_GE(fd, 0);
  vt::test::log_capture_t log;
  EXPECT_FALSE(va::validate(fd));
  // The path in the message is that of the descriptor passed in, /dev/null, and not the configured
  // render node. Only error lines are compared, so libva's messages at other levels do not matter.
  EXPECT_EQ(lines_at(log, error_level),
            std::vector<std::string>{"Couldn't open a va display from DRM with device: /dev/null"});
  EXPECT_TRUE(is_open(fd));
  close(fd);
}

// --- surface planes ----------------------------------------------------------

constexpr std::uint32_t drm_r8 = 0x20203852;    // DRM_FORMAT_R8
constexpr std::uint32_t drm_gr88 = 0x38385247;  // DRM_FORMAT_GR88

// A 1920 x 1080 NV12 surface exported as two layers; each plane in its own
// object of `y_rows` and `uv_rows` rows of 2048 bytes.
VADRMPRIMESurfaceDescriptor two_object_surface(std::uint32_t y_rows, std::uint32_t uv_rows) {
  VADRMPRIMESurfaceDescriptor s{};
  s.fourcc = VA_FOURCC_NV12;
  s.width = 1920;
  s.height = 1080;
  s.num_objects = 2;
  // The object's size is pitch times rows, so the parameters state directly how many rows fit:
  // 1088 rows are 2'228'224 bytes. The descriptors 40 and 41 are plain numbers that are never
  // opened, and the two modifiers differ so that a mix-up between objects shows.
  s.objects[0] = {40, 2048 * y_rows, 0x0100000000000001};
  s.objects[1] = {41, 2048 * uv_rows, 0x0100000000000002};
  s.num_layers = 2;
  s.layers[0].drm_format = drm_r8;
  s.layers[0].num_planes = 1;
  s.layers[0].object_index[0] = 0;
  s.layers[0].pitch[0] = 2048;
  s.layers[1].drm_format = drm_gr88;
  s.layers[1].num_planes = 1;
  s.layers[1].object_index[0] = 1;
  s.layers[1].pitch[0] = 2048;
  return s;
}

TEST(plane_descriptors, padded_rows_are_imported_when_the_objects_hold_them) {
  const struct {
    const char *name;
    VADRMPRIMESurfaceDescriptor surface;
    // The expected height is either the visible one or the padded one: 1080 or 1088 for Y, 540 or
    // 544 for UV. An object with 543 UV rows falls back to 540 and is not used up to its last row,
    // and one with 2000 Y rows still gives 1088.
    int y_height;
    int uv_height;
  } cases[] = {
    {"both padded", two_object_surface(1088, 544), 1088, 544},
    {"neither padded", two_object_surface(1080, 540), 1080, 540},
    {"only Y padded", two_object_surface(1088, 543), 1088, 540},
    {"room beyond the padding", two_object_surface(2000, 1000), 1088, 544},
    {"no pitch", [] {
       auto s = two_object_surface(1088, 544);
       // With a pitch of zero the rows in the object cannot be worked out by division, so Y keeps
       // its visible height. UV is still padded, because each plane is decided by itself.
       s.layers[0].pitch[0] = 0;
       return s;
     }(), 1080, 544},
    {"an offset past the object", [] {
       auto s = two_object_surface(1088, 544);
       // The offset equals the object's size, 2048 * 544 = 1'114'112 bytes, so no row is left
       // behind it and UV falls back to 540.
       s.layers[1].offset[0] = 2048 * 544;
       return s;
     }(), 1088, 540},
    {"an object index past the objects", [] {
       auto s = two_object_surface(1088, 544);
       // With two objects the valid indices are 0 and 1. Index 2 has no size to count rows from,
       // so the plane keeps its visible height.
       s.layers[1].object_index[0] = 2;
       return s;
     }(), 1088, 540},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto planes = va::plane_descriptors(c.surface);
    EXPECT_EQ(planes[0].height, c.y_height);
    EXPECT_EQ(planes[1].height, c.uv_height);
  }

  // One object for both planes (the common layout): Y counts the rows of the whole object.
  VADRMPRIMESurfaceDescriptor one{};
  one.width = 1920;
  one.height = 1080;
  one.num_objects = 1;
  // The size is 3'133'440 bytes, or 1632 rows of 1920. Y starts at 0 and has room for its 1088
  // rows; UV starts at 2'088'960, which leaves 1'044'480 bytes, exactly its 544 rows.
  one.objects[0] = {50, 1920 * 1088 * 3 / 2, egl::drm_format_mod_invalid};
  one.num_layers = 2;
  one.layers[0] = {drm_r8, 1, {0}, {0}, {1920}};
  one.layers[1] = {drm_gr88, 1, {0}, {1920 * 1088}, {1920}};
  const auto planes = va::plane_descriptors(one);
  egl::dmabuf_descriptor_t y;
  y.width = 1920;
  y.height = 1088;
  // Each plane is imported as a picture with a single plane, so only the first slot is used and
  // the others hold -1.
  y.fds = {50, -1, -1, -1};
  y.fourcc = drm_r8;
  y.pitches = {1920, 0, 0, 0};
  egl::dmabuf_descriptor_t uv = y;
  // UV has half the width in pixels but two bytes per pixel, so its 960 pixels still fill a pitch
  // of 1920. The descriptor and pitch copied from Y therefore stay right, and only size, format
  // and offset change.
  uv.width = 960;
  uv.height = 544;
  uv.fourcc = drm_gr88;
  uv.offsets = {1920 * 1088, 0, 0, 0};
  auto fields = [](const egl::dmabuf_descriptor_t &d) {
    return std::tuple(d.width, d.height, d.fds, d.fourcc, d.modifier, d.pitches, d.offsets);
  };
  EXPECT_EQ(fields(planes[0]), fields(y));
  EXPECT_EQ(fields(planes[1]), fields(uv));

  // Each plane's descriptor and modifier are those of its own object.
  const auto two = va::plane_descriptors(two_object_surface(1088, 544));
  // The UV plane's descriptor sits in slot 0 of its own import, not in slot 1: the slots number
  // the planes of one import, not the objects of the surface.
  EXPECT_EQ(two[0].fds, (std::array<int, 4>{40, -1, -1, -1}));
  EXPECT_EQ(two[1].fds, (std::array<int, 4>{41, -1, -1, -1}));
  EXPECT_EQ(two[0].modifier, 0x0100000000000001u);
  EXPECT_EQ(two[1].modifier, 0x0100000000000002u);
}

// --- libva's messages --------------------------------------------------------

TEST(log_va_message, each_message_is_one_record_of_its_logger) {
  vt::test::log_capture_t log;
  va::log_va_message(&logging::error, "vaInitialize failed with error code 1 (operation failed)\n");
  va::log_va_message(&logging::info, "VA-API version 1.17.0");
  // Only the line break at the end is removed. The one in the middle stays, and the text is still
  // a single record, not one per line.
  va::log_va_message(&logging::info, "two\nlines\n");
  EXPECT_EQ(records(log), (std::vector<log_entry_t>{at_error("vaInitialize failed with error code 1 (operation failed)"),
                                                    at_info("VA-API version 1.17.0"), at_info("two\nlines")}));
}

// --- making devices ----------------------------------------------------------

TEST(make_avcodec_encode_device, the_render_node_that_cannot_be_opened_is_named) {
  video_config_guard_t guard;
  vt::test::temp_dir_t dir;
  // The name lies in a directory made for this test, so the open fails with "No such file or
  // directory" on a machine with a GPU too.
  const auto missing = (dir.path() / "renderD200").string();
  config::video.adapter_name = missing;
  {
    vt::test::log_capture_t log;
    EXPECT_EQ(va::make_avcodec_encode_device_full_frame(1920, 1080, false), nullptr);
    EXPECT_EQ(lines_at(log, error_level),
              std::vector<std::string>{"Couldn't open " + missing + ": No such file or directory"});
  }

  // The machine's own choice: this machine has no GPU.
  config::video.adapter_name.clear();
  // The second half only holds where the automatic choice is renderD128 and that node is absent.
  // Elsewhere it is skipped, after the checks above have already run.
  if (platf::get_render_device_path() != "/dev/dri/renderD128" || fs::exists("/dev/dri/renderD128")) {
    GTEST_SKIP() << "this machine has a render node";
  }
  vt::test::log_capture_t log;
  EXPECT_EQ(va::make_avcodec_encode_device_on_render_node(1920, 1080, 0, 0, true), nullptr);
  EXPECT_EQ(lines_at(log, error_level),
            std::vector<std::string>{"Couldn't open /dev/dri/renderD128: No such file or directory"});
}

// GBM's entry points and the EGL table scripted so that a "render node" of
// /dev/null gets a GBM device of its own and Mesa's surfaceless EGL display.
class gpu_script_t {
public:
  gpu_script_t() : create_(egl::gbm_create_device), destroy_(egl::gbm_device_destroy) {
    // The replaced entry points are plain function pointers without a context argument, so the
    // static functions find their script through this pointer. Only one script can therefore be
    // alive at a time.
    current_ = this;
    egl::gbm_create_device = &create_device;
    egl::gbm_device_destroy = &destroy_device;
    egl::egl_table.eglGetPlatformDisplay = &surfaceless_display;
    egl::egl_table.eglQueryString = &with_dmabuf_import;
  }
  ~gpu_script_t() {
    // The saved entry points go back before current_ is cleared, so no replaced function stays
    // reachable without a script. A device made under this script must be gone by now, or its GBM
    // token would be handed to the real library.
    egl::gbm_create_device = create_;
    egl::gbm_device_destroy = destroy_;
    current_ = nullptr;
  }

  bool make_gbm = true;  // false: gbm_create_device fails with ENODEV
  std::vector<int> created_on;
  std::vector<gbm_device *> destroyed;
  // The address of a member serves as the handle: it is not null, belongs to this script and is
  // only compared. It can never be used as a GBM device, which is why surfaceless_display ignores
  // the native display it is given.
  gbm_device *device() { return reinterpret_cast<gbm_device *>(&token_); }

private:
  static gbm_device *create_device(int fd) {
    // Recorded before the failure is scripted, so a test can see which descriptor was offered even
    // when no device came of it.
    current_->created_on.push_back(fd);
    if (!current_->make_gbm) {
      // The error text logged for a failed creation comes from errno, and ENODEV is what turns
      // into "No such device" in the expected line.
      errno = ENODEV;
      return nullptr;
    }
    return current_->device();
  }
  static void destroy_device(gbm_device *device) { current_->destroyed.push_back(device); }
  static EGLDisplay EGLAPIENTRY surfaceless_display(EGLenum, void *, const EGLAttrib *) {
    // The call goes through the real table. The swapped one has this very function in that entry,
    // so calling through it would recurse without end.
    return egl::testing::table_swap_t::real_egl().eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA,
                                                                         EGL_DEFAULT_DISPLAY, nullptr);
  }
  // llvmpipe imports no DMA-BUF; the devices only ask whether EGL says so.
  static const char *EGLAPIENTRY with_dmabuf_import(EGLDisplay display, EGLint name) {
    const char *real = egl::testing::table_swap_t::real_egl().eglQueryString(display, name);
    if (name != EGL_EXTENSIONS || !real) {
      return real;
    }
    // Static because the caller gets a bare pointer that has to outlive this call, as EGL's own
    // strings do. It is built on the first request and reused, so later displays get the same
    // list.
    static const std::string extended =
      std::string(real) + " EGL_EXT_image_dma_buf_import EGL_EXT_image_dma_buf_import_modifiers";
    return extended.c_str();
  }

  egl::testing::table_swap_t swap_;
  egl::gbm_create_device_fn create_;
  egl::gbm_device_destroy_fn destroy_;
  int token_ = 0;
  static inline gpu_script_t *current_ = nullptr;
};

class device_test : public ::testing::Test {
protected:
  void SetUp() override {
    // The probe only decides whether to skip. Being local, it is released when SetUp returns, so
    // the test body starts without it and the devices make contexts of their own.
    std::optional<egl::testing::gl_env_t> probe;  // Mesa with llvmpipe, or a skip
    VT_REQUIRE_GL(probe);
  }
};

TEST_F(device_test, the_device_takes_the_descriptor_whether_or_not_it_is_made) {
  const std::size_t baseline = open_descriptors();
  {
    // No GBM library: nothing is made and the descriptor is closed.
    const auto saved = egl::gbm_create_device;
    // A null entry point is how a GBM library that was not loaded looks to the device code. It is
    // put back straight after the call, before the expectations run.
    egl::gbm_create_device = nullptr;
    int fd = open_null();
    vt::test::log_capture_t log;
    EXPECT_EQ(va::make_avcodec_encode_device(64, 32, fd, 0, 0, true), nullptr);
    egl::gbm_create_device = saved;
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(records(log), std::vector<log_entry_t>{at_warning("libgbm not initialized")});
    EXPECT_EQ(open_descriptors(), baseline);
  }
  {
    // A failed init closes the descriptor it took.
    gpu_script_t gpu;
    gpu.make_gbm = false;
    int fd = open_null();
    // The number has to be remembered, because the call sets fd to -1 and the checks still need to
    // name the descriptor that was handed over.
    const int taken = fd;
    vt::test::log_capture_t log;
    EXPECT_EQ(va::make_avcodec_encode_device(64, 32, fd, 0, 0, false), nullptr);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(gpu.created_on, std::vector<int>{taken});
    EXPECT_EQ(lines_at(log, error_level), std::vector<std::string>{"Couldn't create GBM device: [No such device]"});
    EXPECT_EQ(open_descriptors(), baseline);
  }
  for (bool vram : {false, true}) {
    SCOPED_TRACE(vram);
    gpu_script_t gpu;  // outlives the device, which destroys its GBM device through it
    std::unique_ptr<platf::avcodec_encode_device_t> device;
    int fd = open_null();
    const int taken = fd;
    device = va::make_avcodec_encode_device(64, 32, fd, 5, 6, vram);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(gpu.created_on, std::vector<int>{taken});
    EXPECT_TRUE(is_open(taken));
    // Both kinds of device derive from va_t, so the cast holds for either value of vram. The same
    // number shows that the device keeps the descriptor itself and not a duplicate.
    EXPECT_EQ(static_cast<va::va_t &>(*device).render_fd(), taken);
    EXPECT_EQ(device->data, reinterpret_cast<void *>(&va::init_hwdevice));

    // The pipeline's VAAPI device comes from the hook, on a duplicate of the
    // node: libva refuses /dev/null, and the duplicate is closed again.
    {
      vt::test::log_capture_t log;
      const std::size_t before = open_descriptors();
      const auto result = video::create_vaapi_hwdevice(device.get());
      // An int is the error and the other alternative the made context. This is an ASSERT because
      // std::get below would throw on the wrong alternative.
      ASSERT_TRUE(std::holds_alternative<int>(result));
      EXPECT_EQ(std::get<int>(result), -1);
      // Here the message names the configured render node, although the descriptor is really
      // /dev/null: the hook does not look up the path behind its descriptor as va::validate does.
      EXPECT_EQ(lines_at(log, error_level),
                std::vector<std::string>{"Couldn't open a va display from DRM with device: " +
                                         platf::get_render_device_path()});
      EXPECT_EQ(open_descriptors(), before);
    }
    // No frame, no converter: nothing to convert into.
    egl::testing::bgra_picture_t picture{64, 32};
    EXPECT_EQ(device->convert(picture), -1);

    // Released by hand while the script is still alive, so that the destruction can be checked:
    // one GBM device destroyed, the taken descriptor closed, and the count back where it was
    // before the device was made.
    device.reset();
    EXPECT_EQ(gpu.destroyed, std::vector<gbm_device *>{gpu.device()});
    EXPECT_FALSE(is_open(taken));
    EXPECT_EQ(open_descriptors(), baseline);
  }
}

// --- frames, targets and conversion ------------------------------------------

// An encoder frames context of VAAPI surfaces (allocated, never initialised:
// no driver here) and frames that already carry a surface.
struct hw_frames_t {
  explicit hw_frames_t(AVPixelFormat sw_format, int w = 64, int h = 32)
      : device(av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VAAPI)), frames(av_hwframe_ctx_alloc(device)) {
    // The fields are filled in by hand and the context is never initialised. It therefore
    // describes the frames well enough to pick a format from, but has no pool that could hand out
    // surfaces.
    auto *ctx = reinterpret_cast<AVHWFramesContext *>(frames->data);
    ctx->format = AV_PIX_FMT_VAAPI;
    ctx->sw_format = sw_format;
    ctx->width = w;
    ctx->height = h;
  }
  ~hw_frames_t() {
    av_buffer_unref(&frames);
    av_buffer_unref(&device);
  }
  // The declaration order matters: members are initialised in this order, and the frames context
  // is allocated from the device reference.
  AVBufferRef *device;
  AVBufferRef *frames;
};

AVFrame *surface_frame(VASurfaceID surface, bool with_buffer = true, int w = 64, int h = 32) {
  AVFrame *frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_VAAPI;
  frame->width = w;
  frame->height = h;
  if (with_buffer) {
    // A single byte is enough: a buffer marks the frame as already having a surface, so none is
    // requested from the frames context. Without it the device must ask the pool, which fails
    // here.
    frame->buf[0] = av_buffer_alloc(1);
    // VAAPI frames carry the surface id itself in data[3], not a pointer to it. Going through
    // uintptr_t widens the 32-bit id to pointer size first.
    frame->data[3] = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(surface));
  }
  return frame;
}

class frame_test : public ::testing::Test {
protected:
  void SetUp() override {
    VT_REQUIRE_GL(env_);
    // Kept as a bare handle, because the owning object moves into the device later while
    // backed_image still needs the context to make its images.
    context_ = env_->context->context();
    egl::set_shader_dir_for_test(VT_TEST_SOURCE_DIR "/src/platform/linux/graphics/shaders/");
    driver_.export_surface = [this](VASurfaceID, VADRMPRIMESurfaceDescriptor &out) {
      out = two_object_surface(32, 16);
      out.width = 64;
      out.height = 32;
      out.num_layers = layers_;
      // Each export opens two new descriptors in place of the placeholders 40 and 41, so closing
      // them can be checked. They are noted in pairs: the first export fills entries 0 and 1 of
      // exported_, the second 2 and 3.
      out.objects[0].fd = open_null();
      out.objects[1].fd = open_null();
      exported_.push_back(out.objects[0].fd);
      exported_.push_back(out.objects[1].fd);
      return VA_STATUS_SUCCESS;
    };
    images_.emplace();
    images_->make_image = [this](EGLDisplay display, EGLContext, EGLenum, EGLClientBuffer, const EGLAttrib *list) {
      return backed_image(display, list);
    };
  }
  void TearDown() override {
    backing_.clear();  // while the device's context is current
    device_.reset();
    images_.reset();
    egl::set_shader_dir_for_test("");
  }

  // The device on the test's EGL display and context, which it then owns.
  template <class Device, class... Args>
  Device &make_device(Args... args) {
    auto device = std::make_unique<Device>(args...);
    // The display and context move out before env_ is reset, so the reset cannot tear down what
    // the device now owns. A test can therefore make only one device this way.
    device->set_gpu_for_test(std::move(env_->display), std::move(*env_->context), 64, 32);
    env_.reset();
    device->set_query_for_test(std::make_unique<scripted_query_t>(driver_));
    // The reference is taken before the pointer moves into device_. It stays valid, since moving a
    // unique_ptr does not move the object it points to.
    auto &ref = *device;
    device_ = std::move(device);
    return ref;
  }

  // An EGL image made of a new RGBA texture of the attributes' size, filled
  // with `fill_` (B, G, R, A), standing in for an imported DMA-BUF.
  EGLImage backed_image(EGLDisplay display, const EGLAttrib *list) {
    int w = 1;
    int h = 1;
    // EGL attribute lists are pairs of name and value ended by EGL_NONE, hence the step of two.
    // Without a width or height the image stays one pixel in that direction.
    for (const EGLAttrib *a = list; *a != EGL_NONE; a += 2) {
      if (a[0] == EGL_WIDTH) {
        w = static_cast<int>(a[1]);
      } else if (a[0] == EGL_HEIGHT) {
        h = static_cast<int>(a[1]);
      }
    }
    egl::testing::bgra_picture_t picture{w, h};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // The fill colour is stored as B, G, R, A, while set takes red first, so entries 0 and 2
        // change places.
        picture.set(x, y, fill_[2], fill_[1], fill_[0], fill_[3]);
      }
    }
    // The texture is kept because it shares its storage with the image: what the device draws into
    // an imported plane can be read back from here.
    backing_.push_back(egl::testing::texture_of(picture));
    const EGLAttrib none[] = {EGL_NONE};
    const auto name = static_cast<std::uintptr_t>(backing_.back()[0]);
    // Uses the real function, since the scripted one would end up here again. An image made from a
    // texture needs the context that owns the texture, so context_ is passed and not the one from
    // the intercepted call.
    return egl::testing::table_swap_t::real_egl().eglCreateImage(
      display, context_, EGL_GL_TEXTURE_2D, reinterpret_cast<EGLClientBuffer>(name), none);
  }

  // The Y values (red channel) of the Y plane of the target made by the
  // last successful set_frame.
  std::vector<std::uint16_t> y_plane() {
    auto rgba = egl::testing::read_texture(backing_.at(target_backing_)[0], 4, false);
    std::vector<std::uint16_t> y;
    // Four channels per pixel are read and only the first is kept, which is where a one-channel
    // plane has its value.
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      y.push_back(rgba[i]);
    }
    return y;
  }

  // set_frame with a new surface frame; on success the device owns it and
  // the target's backing textures are the two made last.
  int set_frame(va::va_t &device, AVFrame *frame, AVBufferRef *frames) {
    // The device takes the frame only when this returns 0, so the two branches below are the two
    // cases of who owns it.
    const int result = device.set_frame(frame, frames);
    if (result == 0) {
      // A successful call imports Y and then UV, so Y is the second last texture: index 0 after
      // the first frame, 2 after the second. Captures imported later are added behind and do not
      // move it.
      target_backing_ = backing_.size() - 2;
    } else {
      av_frame_free(&frame);  // still ours
    }
    return result;
  }

  std::optional<egl::testing::gl_env_t> env_;
  EGLContext context_ = EGL_NO_CONTEXT;  // the test's, then the device's
  driver_t driver_;
  int layers_ = 2;
  std::vector<int> exported_;
  std::optional<egl::testing::image_calls_t> images_;
  std::array<std::uint8_t, 4> fill_{0, 0, 0, 255};
  std::vector<egl::gl_textures_t> backing_;
  std::size_t target_backing_ = 0;
  std::unique_ptr<va::va_t> device_;  // before the backing textures go
};

TEST_F(frame_test, set_frame_exports_the_surface_and_imports_both_planes_as_the_target) {
  auto &device = make_device<va::va_ram_t>();
  hw_frames_t frames(AV_PIX_FMT_NV12);
  AVFrame *frame = surface_frame(17);
  ASSERT_EQ(set_frame(device, frame, frames.frames), 0);
  EXPECT_EQ(device.frame, frame);
  EXPECT_EQ(driver_.exports_asked, std::vector<VASurfaceID>{17});
  // The expected planes are built from the same surface with the descriptors that were really
  // exported, so the import is checked down to each attribute, Y before UV.
  const auto planes = va::plane_descriptors([&] {
    auto s = two_object_surface(32, 16);
    s.width = 64;
    s.height = 32;
    s.objects[0].fd = exported_[0];
    s.objects[1].fd = exported_[1];
    return s;
  }());
  EXPECT_EQ(images_->created,
            (std::vector<std::vector<EGLAttrib>>{egl::make_attributes(planes[0]), egl::make_attributes(planes[1])}));
  ASSERT_NE(device.target_for_test(), nullptr);
  EXPECT_EQ(device.target_for_test()->fds.get(), (std::array<int, 4>{exported_[0], exported_[1], -1, -1}));

  // A picture in system memory lands in the exported Y plane: white at
  // limited range, then at full range once the colour space says so.
  egl::testing::bgra_picture_t white{64, 32};
  std::fill(white.pixels.begin(), white.pixels.end(), 255);
  device.apply_colorspace();
  ASSERT_EQ(device.convert(white), 0);
  auto y = y_plane();
  // White is 235 at limited range with 8 bits; one step of tolerance allows for rounding in the
  // shader.
  EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](int v) { return std::abs(v - 235) <= 1; })) << y.front();
  // Setting the field alone does not change the conversion; the apply_colorspace call after it
  // hands the new values to the converter. At full range white goes up to 255.
  device.colorspace = {video::colorspace_e::rec709, true, 8};
  device.apply_colorspace();
  ASSERT_EQ(device.convert(white), 0);
  y = y_plane();
  EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](int v) { return v >= 254; })) << y.front();

  // A second frame replaces frame, target and converter; the first frame and
  // its descriptors go.
  AVFrame *second = surface_frame(18);
  // The new surface is exported while the first pair is still open, so the new descriptors get
  // other numbers and the closed ones below cannot be mistaken for reused ones.
  ASSERT_EQ(set_frame(device, second, frames.frames), 0);
  EXPECT_EQ(device.frame, second);
  EXPECT_FALSE(is_open(exported_[0]));
  EXPECT_FALSE(is_open(exported_[1]));
  EXPECT_TRUE(is_open(exported_[2]));
  EXPECT_TRUE(is_open(exported_[3]));
  egl::check_gl_errors("test");
}

TEST_F(frame_test, every_failure_closes_the_exported_descriptors_and_keeps_the_previous_frame) {
  auto &device = make_device<va::va_vram_t>(0, 0);
  hw_frames_t frames(AV_PIX_FMT_NV12);
  AVFrame *first = surface_frame(17);
  ASSERT_EQ(set_frame(device, first, frames.frames), 0);
  // The handle of the current target is noted to show later that a failed call left this very
  // target in place and did not build an equal one.
  const EGLImage y_image = device.target_for_test()->y_image.get();
  hw_frames_t unsupported(AV_PIX_FMT_GRAY9LE);

  const struct {
    const char *name;
    std::function<void()> arrange;
    // The frames are all made with the table, one per row. Each is used in a single call, and the
    // set_frame helper frees it when the device refuses it.
    AVFrame *frame;
    AVBufferRef *frames;
    std::vector<std::string> errors;  // empty: only that some error was named
  } cases[] = {
    {"one layer", [&] { layers_ = 1; }, surface_frame(20), frames.frames,
     {"Invalid layer count for VA surface: expected 2, got 1"}},
    {"export fails",
     [&] {
       // Nothing is opened in this row, so the unchanged descriptor count only shows that the
       // failure path does not close something it never received.
       driver_.export_surface = [](VASurfaceID, VADRMPRIMESurfaceDescriptor &) {
         return VA_STATUS_ERROR_INVALID_SURFACE;
       };
     },
     surface_frame(21), frames.frames,
     {std::string("Couldn't export va surface handle: [21]: ") + vaErrorStr(VA_STATUS_ERROR_INVALID_SURFACE)}},
    {"no buffer and no pool to take one from", [] {}, surface_frame(0, false), frames.frames,
     {"Couldn't get hwframe for VAAPI"}},
    {"the UV plane does not import", [&] { images_->results = {EGL_SUCCESS, EGL_BAD_MATCH}; }, surface_frame(22),
     frames.frames, {}},
    {"no converter for the format", [] {}, surface_frame(23), unsupported.frames, {}},
  };
  // The working export is copied before the loop, because one row replaces it. Each pass puts it
  // and the layer count back first, so no row depends on the one before.
  const auto export_surface = driver_.export_surface;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    layers_ = 2;
    driver_.export_surface = export_surface;
    c.arrange();
    // Counted after the row is arranged and before the call. In the rows whose export succeeds two
    // descriptors are opened during the call, so an equal count afterwards means both were closed.
    const std::size_t before = open_descriptors();
    vt::test::log_capture_t log;
    EXPECT_EQ(set_frame(device, c.frame, c.frames), -1);
    EXPECT_EQ(open_descriptors(), before);
    const auto errors = lines_at(log, error_level);
    if (c.errors.empty()) {
      EXPECT_FALSE(errors.empty());
    } else {
      EXPECT_EQ(errors, c.errors);
    }
    EXPECT_EQ(device.frame, first);
    ASSERT_NE(device.target_for_test(), nullptr);
    // The previous target must survive even the last row, where the new planes have already been
    // imported when no converter is found: nothing may be replaced before every step has
    // succeeded.
    EXPECT_EQ(device.target_for_test()->y_image.get(), y_image);
  }
  EXPECT_TRUE(is_open(exported_[0]));
  EXPECT_TRUE(is_open(exported_[1]));
}

TEST_F(frame_test, vram_conversion_imports_each_sequence_once_and_draws_black_before_the_first) {
  auto &device = make_device<va::va_vram_t>(0, 0);
  hw_frames_t frames(AV_PIX_FMT_NV12);
  ASSERT_EQ(set_frame(device, surface_frame(17), frames.frames), 0);
  device.apply_colorspace();
  // The starting point for the counts below: two images belong to the target, and each capture
  // import adds one.
  ASSERT_EQ(images_->created.size(), 2u);  // the target's planes

  auto img = std::make_shared<egl::img_descriptor_t>();
  img->width = 64;
  img->height = 32;
  img->surface.width = 64;
  img->surface.height = 32;
  img->surface.fourcc = 0x34325258;  // XR24
  img->surface.fds = {open_null(), -1, -1, -1};
  // 64 pixels of 4 bytes each make a row of 256 bytes.
  img->surface.pitches = {256, 0, 0, 0};

  // Sequence 0: no DMA-BUF yet, the blank picture: black at limited range.
  ASSERT_EQ(device.convert(*img), 0);
  EXPECT_EQ(images_->created.size(), 2u);
  // Black is 16 at limited range. The import count of 2 just above shows that the black comes from
  // the blank picture and not from the descriptor, which is already set.
  auto y = y_plane();
  EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](int v) { return std::abs(v - 16) <= 1; })) << y.front();

  // A white capture, imported once for as long as its sequence stays.
  fill_ = {255, 255, 255, 255};
  img->sequence = 1;
  ASSERT_EQ(device.convert(*img), 0);
  ASSERT_EQ(device.convert(*img), 0);
  // Two conversions of sequence 1 add one image, from 2 to 3: the second call draws from the image
  // that is already there.
  EXPECT_EQ(images_->created.size(), 3u);
  EXPECT_EQ(images_->created.back(), egl::make_attributes(img->surface));
  y = y_plane();
  EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](int v) { return std::abs(v - 235) <= 1; })) << y.front();

  img->sequence = 2;
  ASSERT_EQ(device.convert(*img), 0);
  EXPECT_EQ(images_->created.size(), 4u);

  // A surface that does not import fails the conversion, also when asked again.
  img->sequence = 3;
  // Scripts the next import to fail. The attempt itself is still counted among the created images.
  images_->results = {EGL_BAD_MATCH};
  EXPECT_EQ(device.convert(*img), -1);
  EXPECT_EQ(device.convert(*img), -1);
  // One more than before although two conversions failed: the sequence is remembered even when its
  // import fails, so the second call returns -1 without trying again. A new sequence is needed for
  // another attempt.
  EXPECT_EQ(images_->created.size(), 5u);

  // Only DMA-BUF pictures are taken.
  egl::testing::bgra_picture_t picture{64, 32};
  // A picture in system memory is refused with -1, even though the device has a frame and a
  // converter: this device reads only the DMA-BUF picture type.
  EXPECT_EQ(device.convert(picture), -1);
  egl::check_gl_errors("test");
}

} // namespace
