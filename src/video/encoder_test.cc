// The capture and encode interfaces' default behaviour, the encoder table and
// its option rule, and display creation with retry.
#include "src/platform/display.h"
#include "src/platform/testing/fake_display.h"
#include "src/video/display_source.h"
#include "src/video/encode_session.h"
#include "src/video/encoder.h"
#include "src/video/hdr.h"
#include "src/video/testing/video_test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <map>

extern "C" {
#include <libavutil/dict.h>
}

namespace {

using namespace vt::test;

// A display that overrides only what it must.
class bare_display_t : public platf::display_t {
public:
  platf::capture_e capture(const platf::push_image_fn &, const platf::pull_image_fn &, bool *) override {
    return platf::capture_e::error;
  }
  std::shared_ptr<platf::img_t> alloc_img() override { return std::make_shared<fake_img_t>(2, 2); }
  int dummy_img(platf::img_t *) override { return 0; }
};

// Pins what a display offers when it overrides none of the optional calls: no encode device, no
// HDR, no objection to a codec and an origin of 0,0.
TEST(CaptureInterfaces, DisplayDefaultsOfferNothingOptional) {
  bare_display_t disp;
  EXPECT_EQ(disp.make_avcodec_encode_device(platf::pix_fmt_e::yuv420p), nullptr);
  EXPECT_FALSE(disp.is_hdr());
  video::hdr_metadata_t md;
  // Filled with 0xff first, so the zero check below proves that get_hdr_metadata() clears the
  // record even though it returns false.
  std::memset(&md, 0xff, sizeof(md));
  EXPECT_FALSE(disp.get_hdr_metadata(md));
  // Checked byte by byte through unsigned char, which may view any object, so no field can be
  // forgotten.
  const auto *bytes = reinterpret_cast<const unsigned char *>(&md);
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(md), [](unsigned char b) { return b == 0; }));
  EXPECT_TRUE(disp.is_codec_supported("libx264", {}));
  EXPECT_EQ(disp.offset_x, 0);
  EXPECT_EQ(disp.offset_y, 0);
}

TEST(CaptureInterfaces, EncodeDeviceAndSessionDefaultsFail) {
  // Created before the calls, since set_frame() reports its misuse through the log as well as
  // through its result.
  log_capture_t log;
  platf::avcodec_encode_device_t device;
  fake_img_t img(2, 2);
  EXPECT_EQ(device.convert(img), -1);
  EXPECT_EQ(device.set_frame(nullptr, nullptr), -1);
  EXPECT_TRUE(logged(log, sev_error, "Illegal call to hwdevice_t::set_frame(). Did you forget to override it?"));
  EXPECT_EQ(device.prepare_to_derive_context(2), 0);
  EXPECT_EQ(device.data, nullptr);

  // The session class has no pure virtual functions, so it can be created directly to test the
  // base behaviour.
  video::encode_session_t session;
  EXPECT_EQ(session.convert(img), -1);
}

TEST(CaptureInterfaces, HdrRecordsLayout) {
  // The sizes and offsets are written as numbers so that a field inserted, widened or reordered
  // shows up here. For example, white_point spans bytes 12 to 15, which puts max_display_luminance
  // at 16.
  EXPECT_EQ(sizeof(video::hdr_metadata_t), 26u);
  EXPECT_EQ(offsetof(video::hdr_metadata_t, white_point), 12u);
  EXPECT_EQ(offsetof(video::hdr_metadata_t, max_display_luminance), 16u);
  EXPECT_EQ(offsetof(video::hdr_metadata_t, max_frame_average_light_level), 22u);
  EXPECT_EQ(offsetof(video::hdr_metadata_t, reserved), 24u);
  // Declared without an initializer on purpose of the check: the zeros below have to come from the
  // type's own defaults.
  video::hdr_info_raw_t info;
  EXPECT_FALSE(info.enabled);
  EXPECT_EQ(info.metadata.reserved, 0);
  EXPECT_EQ(info.metadata.display_primaries[0].x, 0);
}

TEST(CaptureInterfaces, PixelFormatNames) {
  // Pins the numeric value of each format together with its name. Both 7 and the out-of-range 42
  // must read as unknown.
  const std::pair<int, std::string_view> names[] = {
    {0, "yuv420p"}, {1, "yuv420p10"}, {2, "nv12"}, {3, "p010"}, {4, "ayuv"},
    {5, "yuv444p16"}, {6, "y410"}, {7, "unknown"}, {42, "unknown"},
  };
  for (auto [value, name] : names) {
    EXPECT_EQ(platf::from_pix_fmt(static_cast<platf::pix_fmt_e>(value)), name) << value;
  }
}

// ---- Encoder table ----------------------------------------------------------

std::vector<std::string> option_names(const video::encoder_codec_t::options_t &options) {
  // Keeps list order and duplicates, and reads no values. applied() below loses the order because
  // its map sorts by key, so tests of order use this helper.
  std::vector<std::string> names;
  for (const auto &o : options) {
    names.push_back(o.name);
  }
  return names;
}

// The options a list adds, as FFmpeg's dictionary holds them.
std::map<std::string, std::string> applied(const video::encoder_codec_t::options_t &options,
                                           const video::config_t &config = {}) {
  // A null pointer is FFmpeg's empty dictionary; the first entry added allocates it. A list that
  // adds nothing therefore leaves it null, and the result is an empty map.
  AVDictionary *dict = nullptr;
  for (const auto &o : options) {
    video::handle_option(&dict, config, o);
  }
  std::map<std::string, std::string> out;
  const AVDictionaryEntry *e = nullptr;
  // Each call passes the previous entry back in, so the search goes on behind it until null ends
  // the loop.
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) {
    // Copies both texts into strings, because the entries are gone once the dictionary is freed.
    out[e->key] = e->value;
  }
  av_dict_free(&dict);
  return out;
}

TEST(EncoderTable, FamiliesInProbeOrder) {
  struct family_case_t {
    const video::encoder_t *family;
    std::string_view name;
    std::uint32_t flags;
    platf::mem_type_e mem_type;
    platf::pix_fmt_e p8, p10, p444_8, p444_10;
    AVHWDeviceType device;
    AVPixelFormat hw_frames, sw8, sw10, sw444_8, sw444_10;
    const char *av1, *hevc, *h264;
    bool device_fn;
  };
  using P = platf::pix_fmt_e;
  // The flags are plain numbers, not the named constants, so a changed constant fails too: 0x08a
  // is 0x080 + 0x008 + 0x002, and 0x606 is 0x400 + 0x200 + 0x004 + 0x002. The software row expects
  // unknown platform formats beside real FFmpeg 4:4:4 formats, because map_pix_fmt() has no case
  // for those.
  const family_case_t cases[] = {
    {&video::nvenc, "nvenc", 0x002, platf::mem_type_e::cuda, P::nv12, P::p010, P::unknown, P::unknown,
     AV_HWDEVICE_TYPE_CUDA, AV_PIX_FMT_CUDA, AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE,
     "av1_nvenc", "hevc_nvenc", "h264_nvenc", true},
    {&video::vaapi, "vaapi", 0x08a, platf::mem_type_e::vaapi, P::nv12, P::p010, P::unknown, P::unknown,
     AV_HWDEVICE_TYPE_VAAPI, AV_PIX_FMT_VAAPI, AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE,
     "av1_vaapi", "hevc_vaapi", "h264_vaapi", true},
    {&video::software, "software", 0x606, platf::mem_type_e::system, P::yuv420p, P::yuv420p10, P::unknown,
     P::unknown, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE,
     AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P10LE, "", "libx265", "libx264", false},
  };
  // An ASSERT rather than an EXPECT, since the loop indexes the array and must not run if the size
  // is wrong.
  ASSERT_EQ(video::probe_order.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(video::probe_order[i], c.family);
    EXPECT_EQ(c.family->name, c.name);
    EXPECT_EQ(c.family->flags, c.flags);
    // Casting to a reference throws std::bad_cast on a wrong type, which fails the test instead of
    // reading through a null pointer.
    const auto &f = dynamic_cast<const video::encoder_platform_formats_avcodec &>(*c.family->platform_formats);
    EXPECT_EQ(f.mem_type, c.mem_type);
    EXPECT_EQ(f.platform_8bit, c.p8);
    EXPECT_EQ(f.platform_10bit, c.p10);
    EXPECT_EQ(f.platform_444_8bit, c.p444_8);
    EXPECT_EQ(f.platform_444_10bit, c.p444_10);
    EXPECT_EQ(f.hw_device_type, c.device);
    EXPECT_EQ(f.hw_frame_format, c.hw_frames);
    EXPECT_EQ(f.sw_8bit, c.sw8);
    EXPECT_EQ(f.sw_10bit, c.sw10);
    EXPECT_EQ(f.sw_444_8bit, c.sw444_8);
    EXPECT_EQ(f.sw_444_10bit, c.sw444_10);
    // A std::function converts to bool only explicitly; false means it holds nothing to call, as
    // for software.
    EXPECT_EQ(static_cast<bool>(f.make_hw_device), c.device_fn);
    EXPECT_EQ(c.family->av1.ffmpeg_name, c.av1);
    EXPECT_EQ(c.family->hevc.ffmpeg_name, c.hevc);
    EXPECT_EQ(c.family->h264.ffmpeg_name, c.h264);
    // No family fills these lists, so 4:4:4 sessions and the retry currently add no options of
    // their own.
    for (const auto *codec : {&c.family->av1, &c.family->hevc, &c.family->h264}) {
      EXPECT_TRUE(codec->yuv444_sdr_options.empty() && codec->yuv444_hdr_options.empty() &&
                  codec->fallback_options.empty());
    }
  }
}

TEST(EncoderTable, OptionListsInOrder) {
  using names_t = std::vector<std::string>;
  // The order is checked by name alone, because the values behind preset, multipass and aq come
  // from the configuration.
  const names_t nvenc_base{"delay", "forced-idr", "zerolatency", "surfaces", "cbr_padding",
                           "preset", "tune", "rc", "multipass", "aq"};
  EXPECT_EQ(option_names(video::nvenc.av1.base_options), nvenc_base);
  EXPECT_EQ(option_names(video::nvenc.hevc.base_options), nvenc_base);
  EXPECT_EQ(option_names(video::nvenc.h264.base_options),
            (names_t{"delay", "forced-idr", "zerolatency", "surfaces", "cbr_padding", "preset", "tune", "rc", "coder",
                     "multipass", "aq"}));
  // These lists hold constants, so their values can be compared directly whatever the
  // configuration says.
  EXPECT_EQ(applied(video::nvenc.hevc.sdr_options), (std::map<std::string, std::string>{{"profile", "0"}}));
  EXPECT_EQ(applied(video::nvenc.hevc.hdr_options), (std::map<std::string, std::string>{{"profile", "1"}}));
  EXPECT_EQ(applied(video::nvenc.h264.sdr_options), (std::map<std::string, std::string>{{"profile", "2"}}));
  EXPECT_TRUE(video::nvenc.h264.hdr_options.empty());
  EXPECT_TRUE(video::nvenc.av1.sdr_options.empty());

  // The dictionary stores numbers as decimal text, so INT_MAX reads back as 2147483647.
  EXPECT_EQ(applied(video::vaapi.av1.base_options),
            (std::map<std::string, std::string>{{"async_depth", "1"}, {"idr_interval", "2147483647"}}));
  for (const auto *codec : {&video::vaapi.hevc, &video::vaapi.h264}) {
    EXPECT_EQ(option_names(codec->base_options), (names_t{"async_depth", "sei", "idr_interval"}));
    EXPECT_EQ(applied(codec->base_options).at("idr_interval"), "2147483647");
  }

  // The preset and tune texts here, and the 11 for AV1 below, are the configuration's defaults. A
  // test that changes config::video has to put it back, or these comparisons depend on the order
  // in which tests run.
  EXPECT_EQ(applied(video::software.h264.base_options),
            (std::map<std::string, std::string>{{"preset", "superfast"}, {"tune", "zerolatency"}}));
  EXPECT_EQ(applied(video::software.hevc.base_options),
            (std::map<std::string, std::string>{{"forced-idr", "1"},
                                                {"x265-params", "info=0:keyint=-1"},
                                                {"preset", "superfast"},
                                                {"tune", "zerolatency"}}));
  EXPECT_EQ(applied(video::software.av1.base_options),
            (std::map<std::string, std::string>{{"svtav1-params", "keyint=-1:pred-struct=1:force-key-frames=1:mbr=0"},
                                                {"preset", "11"}}));
}

TEST(EncoderTable, OptionsReadTheConfigurationWhenApplied) {
  video_state_guard_t guard;
  // Changes the settings after the table was built. The new numbers appear in the dictionary only
  // because the options hold pointers: 18 comes back as the preset, 1 as aq.
  config::video.nvenc_options = {18, 2, 2, 1, 0};
  auto nv = applied(video::nvenc.h264.base_options);
  EXPECT_EQ(nv.at("preset"), "18");
  EXPECT_EQ(nv.at("multipass"), "2");
  EXPECT_EQ(nv.at("coder"), "2");
  EXPECT_EQ(nv.at("aq"), "1");
  // tune and rc are constants in the table, so they keep their values whatever the settings are.
  EXPECT_EQ(nv.at("tune"), "3");
  EXPECT_EQ(nv.at("rc"), "2");

  // Empty texts and an absent number add nothing: the encoder's defaults apply.
  config::video.sw_preset.clear();
  config::video.sw_tune.clear();
  config::video.svtav1_preset.reset();
  // Both of libx264's options are settings, so nothing is left. The HEVC and AV1 lists still hold
  // constants, which is why only their preset is checked.
  EXPECT_EQ(applied(video::software.h264.base_options).size(), 0u);
  EXPECT_EQ(applied(video::software.hevc.base_options).count("preset"), 0u);
  EXPECT_EQ(applied(video::software.av1.base_options).count("preset"), 0u);
}

TEST(EncoderTable, EveryValueKind) {
  // The option list stores pointers to these locals, so they have to outlive the call to
  // applied().
  int number = 7;
  std::optional<int> some = 9, none;
  std::string text = "abc", empty;
  video::config_t config;
  config.width = 1280;
  // Ten entries give seven results: the absent number and the empty text add nothing, and the
  // second k0 replaces the first, so k0 ends as 6 and not 5.
  const video::encoder_codec_t::options_t options{
    {"k0", 5},
    {"k1", &number},
    {"k2", &some},
    {"k2_empty", &none},
    {"k3", std::function<int()>([] { return 11; })},
    {"k4", std::string("const")},
    {"k5", &text},
    {"k5_empty", &empty},
    {"k6", std::function<std::string(const video::config_t &)>(
             [](const video::config_t &c) { return std::to_string(c.width); })},
    {"k0", 6},  // FFmpeg keeps the last value set for a name
  };
  EXPECT_EQ(applied(options, config), (std::map<std::string, std::string>{{"k0", "6"},
                                                                          {"k1", "7"},
                                                                          {"k2", "9"},
                                                                          {"k3", "11"},
                                                                          {"k4", "const"},
                                                                          {"k5", "abc"},
                                                                          {"k6", "1280"}}));
  AVDictionary *dict = nullptr;
  // The empty function throws while its value is being computed, before FFmpeg is called, so the
  // dictionary is still null afterwards. av_dict_free() accepts that.
  EXPECT_THROW(video::handle_option(&dict, config, {"f", std::function<int()>()}), std::bad_function_call);
  EXPECT_THROW(video::handle_option(&dict, config, {"g", std::function<std::string(const video::config_t &)>()}),
               std::bad_function_call);
  av_dict_free(&dict);
}

TEST(EncoderTable, PlatformFormatOfAnFfmpegFormat) {
  // The last two rows cover the default case: a valid format without a platform counterpart, and
  // no format at all.
  const std::pair<AVPixelFormat, platf::pix_fmt_e> cases[] = {
    {AV_PIX_FMT_YUV420P, platf::pix_fmt_e::yuv420p}, {AV_PIX_FMT_YUV420P10LE, platf::pix_fmt_e::yuv420p10},
    {AV_PIX_FMT_NV12, platf::pix_fmt_e::nv12},       {AV_PIX_FMT_P010LE, platf::pix_fmt_e::p010},
    {AV_PIX_FMT_YUV444P, platf::pix_fmt_e::unknown}, {AV_PIX_FMT_NONE, platf::pix_fmt_e::unknown},
  };
  for (auto [ffmpeg, platform] : cases) {
    EXPECT_EQ(video::map_pix_fmt(ffmpeg), platform) << ffmpeg;
  }
}

TEST(EncoderTable, CodecOfAVideoFormat) {
  // 3 and -1 lie just outside the known range on either side, and both must fall back to H.264.
  const std::pair<int, const video::encoder_codec_t *> cases[] = {
    {0, &video::software.h264}, {1, &video::software.hevc}, {2, &video::software.av1},
    {3, &video::software.h264}, {-1, &video::software.h264},
  };
  for (auto [format, codec] : cases) {
    // A fresh capture for each case, so that a line logged for one format cannot satisfy the check
    // for the next.
    log_capture_t log;
    video::config_t config;
    config.video_format = format;
    // Compares addresses, so the result must be the table's own codec and not an equal copy. The
    // software family is not const here, which picks the non-const overload; that one goes through
    // the const one, so both are exercised.
    EXPECT_EQ(&video::map_video_format(video::software, config), codec) << format;
    auto line = "Unknown video format " + std::to_string(format) + ", falling back to H.264";
    // Compares two truth values, so the test fails both when the line is missing for a bad format
    // and when it appears for a good one.
    EXPECT_EQ(logged(log, sev_error, line), format < 0 || format > 2) << format;
  }
}

// ---- Display creation with retry --------------------------------------------

TEST(DisplayRetry, AttemptsAndPauses) {
  struct case_t {
    const char *name;
    int failures;  // factory calls that fail before one succeeds
    int calls;
    std::vector<int> pauses_ms;
    bool display;
  };
  // There are at most two attempts, and each failed one is followed by a 200 ms pause, the last
  // included. So one failure gives two calls and one pause, while constant failure gives two calls
  // and two pauses.
  const case_t cases[] = {
    {"first_attempt", 0, 1, {}, true},
    {"second_attempt", 1, 2, {200}, true},
    {"never", 99, 2, {200, 200}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::weak_ptr<platf::display_t> old_display;
    int calls = 0;
    bool old_released = true;
    video::display_factory_t factory = [&](platf::mem_type_e type, const std::string &name,
                                           const video::config_t &config) -> std::shared_ptr<platf::display_t> {
      EXPECT_EQ(type, platf::mem_type_e::vaapi);
      EXPECT_EQ(name, "HDMI-1");
      EXPECT_EQ(config.width, 1920);
      // The && makes a single failure stick: once the old display was still alive during any
      // factory call, the flag stays false.
      old_released = old_released && old_display.expired();
      // Compares the count before raising it. With failures at 1, the first call sees 0 and
      // returns null, the second sees 1 and returns a display.
      if (calls++ < c.failures) {
        return nullptr;
      }
      return std::make_shared<fake_display_t>();
    };
    std::vector<int> pauses;
    std::shared_ptr<platf::display_t> disp = std::make_shared<fake_display_t>();
    // A weak reference watches the old display without keeping it alive. disp is its one owner, so
    // it expires as soon as reset_display() lets go of it.
    old_display = disp;
    video::config_t config;
    config.width = 1920;
    // The pause callback records the length instead of sleeping, so the retries take no real time.
    video::reset_display(disp, platf::mem_type_e::vaapi, "HDMI-1", config, factory,
                         [&](std::chrono::milliseconds pause) { pauses.push_back(static_cast<int>(pause.count())); });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(pauses, c.pauses_ms);
    EXPECT_EQ(static_cast<bool>(disp), c.display);
    EXPECT_TRUE(old_released) << "the old display must be gone before the factory runs";
  }
}

TEST(DisplayRetry, InstalledFactoryIsUsed) {
  // Taken by value, so the calls in place before the test can be put back at its end.
  video::platform_calls_t saved = video::platform_calls();
  int calls = 0;
  // The factory captures the local counter by reference, so it must not stay installed after this
  // test returns.
  video::set_platform_calls({[&](platf::mem_type_e, const std::string &, const video::config_t &) {
                               ++calls;
                               return std::make_shared<fake_display_t>();
                             },
                             [] { return std::string("/nonexistent/renderD200"); }});
  std::shared_ptr<platf::display_t> disp;
  // Called without a factory or a pause function, so the display has to come from the installed
  // factory, and the counter shows that one call was enough.
  video::reset_display(disp, platf::mem_type_e::system, "", {});
  EXPECT_TRUE(disp);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(video::render_device_path(), "/nonexistent/renderD200");
  // With empty platform calls, the render device path falls back to its built-in default.
  video::set_platform_calls({});
  EXPECT_EQ(video::render_device_path(), "/dev/dri/renderD128");
  video::set_platform_calls(saved);
}

TEST(DisplayRetry, KmsVaapiRule) {
  video_state_guard_t guard;
  // Both names must match exactly, case included. Each other row breaks the capture name or the
  // family name, and one broken name is enough to turn the rule off.
  const std::tuple<const char *, const char *, bool> cases[] = {
    {"kms", "vaapi", true}, {"KMS", "vaapi", false}, {"kms", "VAAPI", false},
    {"kms", "nvenc", false}, {"", "vaapi", false},   {"x11", "vaapi", false},
  };
  for (auto [capture, family, active] : cases) {
    config::video.capture = capture;
    EXPECT_EQ(video::kms_vaapi_workaround_active(family), active) << capture << " " << family;
  }
}

} // namespace

namespace {

using namespace vt::test;

// The test display's own loop, as the capture thread will drive it.
TEST(FakeDisplay, CaptureLoopEndsAsScripted) {
  // A tiny image and three frames make the loop finite; after the last frame, capture() has to
  // return the scripted end status.
  fake_display_options_t options;
  options.width = 8;
  options.height = 4;
  options.frames = 3;
  options.end_status = platf::capture_e::reinit;
  fake_display_t disp(options);
  bool cursor = true;
  std::vector<std::shared_ptr<platf::img_t>> pushed;
  // Stands in for an image pool: every pull hands out a new image, so the frames pushed earlier
  // are not overwritten.
  auto pull = [&](std::shared_ptr<platf::img_t> &img) {
    img = disp.alloc_img();
    return true;
  };
  auto push = [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
    EXPECT_TRUE(captured);
    // Keeps the image alive beyond the callback, so the frames can be compared once the loop has
    // ended.
    pushed.push_back(std::move(img));
    return true;
  };
  EXPECT_EQ(disp.capture(push, pull, &cursor), platf::capture_e::reinit);
  // Stops the test on a wrong count, because the loop below indexes three frames.
  ASSERT_EQ(pushed.size(), 3u);
  for (int n = 0; n < 3; ++n) {
    EXPECT_TRUE(pushed[n]->frame_timestamp);
    // Pixels take four bytes, so 2 * 4 + 0 is the first byte of the pixel at column 2 in row 0.
    // The frame number n is part of the expected value, which also proves the order of the frames.
    EXPECT_EQ(pushed[n]->data[2 * 4 + 0], pattern_value(2, 0, 8, 4, n, 0));
  }
  EXPECT_NE(pushed[0]->data[0], pushed[2]->data[0]) << "the pattern moves";

  fake_display_t endless;
  // The two callbacks end the loop with different results: a push that returns false is a normal
  // stop and gives ok, a pull that returns false gives interrupted.
  EXPECT_EQ(endless.capture([](auto &&, bool) { return false; }, pull, &cursor), platf::capture_e::ok);
  EXPECT_EQ(endless.capture(push, [](auto &) { return false; }, &cursor), platf::capture_e::interrupted);
  auto img = endless.alloc_img();
  EXPECT_EQ(img->width, 640);
  // Four bytes for each of 640 pixels make a row of 2560 bytes, with no padding at its end.
  EXPECT_EQ(img->row_pitch, 640 * 4);
  EXPECT_EQ(endless.dummy_img(img.get()), 0);
}

} // namespace
