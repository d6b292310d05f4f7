// FFmpeg encode sessions on a test display: libx264 and libx265 streams that
// decode back to the captured pattern with the signalled colour description,
// the encoder settings read back from the codec context, key frames on
// request, the packets' fields, and the refusals and hardware failures.
#include "src/platform/testing/fake_display.h"
#include "src/video/avcodec_session.h"
#include "src/video/colorspace.h"
#include "src/video/display_source.h"
#include "src/video/testing/video_test_util.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

extern "C" {
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

// libx265 3.5 leaks its frame filters' buffers at every encoder close (the
// ffmpeg program leaks the same); LeakSanitizer asks this hook what to ignore.
extern "C" const char *__lsan_default_suppressions() {
  // Only leaks whose allocation stack passes through this library are ignored; a leak from the
  // session code is still reported.
  return "leak:libx265.so\n";
}

namespace {

using namespace vt::test;
using namespace std::chrono_literals;

// Sessions are opened here without a probe, so the tests grant the capability bits themselves and
// take single bits away to provoke a refusal or a fallback.
constexpr std::uint32_t all_caps = video::PASSED | video::REF_FRAMES_RESTRICT | video::DYNAMIC_RANGE |
                                   video::YUV444 | video::VUI_PARAMETERS;

// Encoded packets collected from the session's queue.
struct stream_t {
  // The hub stands before the queue because members are initialised in this order and the queue
  // comes from the hub. A hub for each stream keeps the packets of different sessions apart.
  std::shared_ptr<safe::mail_raw_t> hub = mail::make_hub();
  video::packet_queue_t queue = hub->queue(mail::video_packets);
  std::vector<mail::video_packet_t> packets;

  // An encoder may hold a frame back, so an empty queue is normal after an encode call. The peek
  // lets this return with nothing added.
  void drain() {
    while (queue->peek()) {
      packets.push_back(queue->pop());
    }
  }
};

// The bit rate is in kbit/s, so 8000 asks for 8,000,000 bit/s. Formats 0, 1 and 2 are H.264, HEVC
// and AV1. In csc the low bit selects full range and the rest the matrix: 0 and 1 are Rec. 601, 2
// and 3 Rec. 709, and 4 is limited BT.2020.
video::config_t client_config(int width, int height, int video_format, int csc = 0) {
  video::config_t c;
  c.width = width;
  c.height = height;
  c.framerate = 60;
  c.bitrate = 8000;
  c.slices_per_frame = 1;
  c.video_format = video_format;
  c.encoder_csc_mode = csc;
  return c;
}

// The session is declared last and therefore destroyed first, so the display it captures from
// outlives it.
struct opened_t {
  std::shared_ptr<fake_display_t> disp;
  std::unique_ptr<video::avcodec_encode_session_t> session;
};

// A refusal shows as a null session, while the display is returned in any case so that a test can
// still see which pixel formats were asked of it.
opened_t open_session(const video::config_t &config, fake_display_options_t options = {},
                      const video::encoder_t &family = video::software) {
  opened_t o{std::make_shared<fake_display_t>(std::move(options)), nullptr};
  auto device = video::make_encode_device(*o.disp, family, config);
  if (!device) {
    return o;
  }
  // The size handed over is that of the display; the size of the stream comes from the config. The
  // two differ in the scaling test.
  auto session = video::make_encode_session(*o.disp, family, config, o.disp->width, o.disp->height, std::move(device));
  // The cast gives the tests access to the codec context, the device and the pending header
  // injection. A null result of the factory stays null through it.
  o.session.reset(dynamic_cast<video::avcodec_encode_session_t *>(session.release()));
  return o;
}

// Captures and encodes frames first..first+count-1 (frame index n + 1), with
// key frames asked for at the given indices. Each packet's call index (the
// frame index of the encode call that posted it) goes to posted_at.
void encode_frames(opened_t &o, stream_t &stream, int first, int count, const std::set<int> &idr_at = {},
                   const std::weak_ptr<void> &channel = {}, std::vector<std::int64_t> *posted_at = nullptr) {
  // Pattern numbers count from 0 and frame indices from 1, so packet 1 shows pattern 0. The
  // decoding tests depend on this offset.
  for (int n = first; n < first + count; ++n) {
    auto img = o.disp->alloc_img();
    fill_pattern(*img, n);
    img->frame_timestamp = std::chrono::steady_clock::now();
    ASSERT_EQ(o.session->convert(*img), 0);
    if (idr_at.count(n + 1)) {
      // The request has to precede the encode call it is meant for, and the return to normal after
      // that call keeps the following frames from becoming key frames too.
      o.session->request_idr_frame();
    }
    ASSERT_EQ(video::encode(n + 1, *o.session, stream.queue, channel, img->frame_timestamp), 0);
    o.session->request_normal_frame();
    stream.drain();
    if (posted_at) {
      // Growing the vector writes this call's index only into the new places. If call 3 is the
      // first to bring a packet, posted_at becomes {3}; packets posted earlier keep the index they
      // got.
      posted_at->resize(stream.packets.size(), n + 1);
    }
  }
}

// Encodes frames from 0 on until `count` packets are out: an encoder with
// frame threads (libx265 takes one per codec-context thread) returns each
// frame's packet a frame or more later.
void encode_packets(opened_t &o, stream_t &stream, std::size_t count, const std::set<int> &idr_at = {},
                    const std::weak_ptr<void> &channel = {}, std::vector<std::int64_t> *posted_at = nullptr) {
  // The eight extra calls leave room for frames still inside the encoder and bound the loop: for 6
  // packets at most 14 frames are encoded, after which the check below fails instead of looping
  // on.
  for (int n = 0; stream.packets.size() < count && n < static_cast<int>(count) + 8; ++n) {
    encode_frames(o, stream, n, 1, idr_at, channel, posted_at);
  }
  ASSERT_GE(stream.packets.size(), count);
}

// ---- Decoding back -----------------------------------------------------------

std::vector<video::frame_t> decode(AVCodecID id, const std::vector<mail::video_packet_t> &packets) {
  std::vector<video::frame_t> frames;
  const AVCodec *codec = avcodec_find_decoder(id);
  video::avcodec_ctx_t ctx{avcodec_alloc_context3(codec)};
  if (!ctx || avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    ADD_FAILURE() << "no decoder";
    return frames;
  }
  // One packet may yield no frame or several, so this takes frames until the decoder reports an
  // error, which here means that it wants more input or has reached the end.
  auto receive = [&] {
    while (true) {
      video::frame_t frame{av_frame_alloc()};
      if (avcodec_receive_frame(ctx.get(), frame.get()) < 0) {
        return;
      }
      frames.push_back(std::move(frame));
    }
  };
  AVPacket *pkt = av_packet_alloc();
  for (const auto &p : packets) {
    // The packet only borrows the bytes. It has no buffer reference, so FFmpeg makes its own copy
    // when it needs the data for longer than the call.
    pkt->data = p->data();
    pkt->size = static_cast<int>(p->data_size());
    EXPECT_GE(avcodec_send_packet(ctx.get(), pkt), 0);
    receive();
  }
  // A null packet tells the decoder that the stream has ended, and the frames it still holds come
  // out in the receive that follows. Without it the last pictures could be missing.
  avcodec_send_packet(ctx.get(), nullptr);
  receive();
  // The bytes belong to the stream's packet, so the borrowed pointer is dropped before the packet
  // is freed.
  pkt->data = nullptr;
  pkt->size = 0;
  av_packet_free(&pkt);
  return frames;
}

// Our own YUV to RGB from the frame's signalled matrix and range, so a stream
// whose samples and colour description disagree fails the comparison.
double psnr_against_pattern(const AVFrame *f, int n) {
  // These are the Rec. 601 weights of red and blue, used when the frame names neither BT.709 nor
  // BT.2020.
  float kr = 0.299f, kb = 0.114f;
  if (f->colorspace == AVCOL_SPC_BT709) {
    kr = 0.2126f, kb = 0.0722f;
  } else if (f->colorspace == AVCOL_SPC_BT2020_NCL) {
    kr = 0.2627f, kb = 0.0593f;
  }
  float kg = 1.0f - kr - kb;
  bool full = f->color_range == AVCOL_RANGE_JPEG;
  const auto *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  int depth = desc->comp[0].depth;
  // Samples of more than 8 bits are read as two bytes, low byte first, and brought to the 8-bit
  // scale. Limited-range white in 10 bits is 940; divided by 4 it is 235, and the limited-range
  // step below turns that into (235 - 16) / 219 = 1.
  auto read = [&](int plane, int x, int y) -> double {
    const std::uint8_t *p = f->data[plane] + y * f->linesize[plane];
    double v = depth > 8 ? (p[2 * x] | (p[2 * x + 1] << 8)) : p[x];
    // 8-bit scale: limited-range codes of more bits are multiples of the 8-bit ones.
    return full ? v * 255.0 / ((1 << depth) - 1) : v / (1 << (depth - 8));
  };
  double sse = 0;
  long samples = 0;
  for (int y = 0; y < f->height; ++y) {
    for (int x = 0; x < f->width; ++x) {
      double yy = read(0, x, y) / 255.0;
      // The shifts map a picture position to its chroma sample. With 4:2:0 the pixel at x = 5
      // reads column 2; with 4:4:4 both shifts are 0 and every pixel has its own sample.
      double u = read(1, x >> desc->log2_chroma_w, y >> desc->log2_chroma_h) / 255.0;
      double v = read(2, x >> desc->log2_chroma_w, y >> desc->log2_chroma_h) / 255.0;
      if (!full) {
        yy = (yy - 16.0 / 255) / (219.0 / 255);
        u = (u - 16.0 / 255) / (224.0 / 255);
        v = (v - 16.0 / 255) / (224.0 / 255);
      }
      // Chroma is signed around the middle. A limited-range code of 128 gives (128 - 16) / 224 =
      // 0.5, so it becomes 0 here and grey stays grey.
      u -= 0.5;
      v -= 0.5;
      double r = yy + 2 * (1 - kr) * v;
      double b = yy + 2 * (1 - kb) * u;
      // Green is what remains of the luma sum once the red and blue shares are taken out, so it
      // needs both of them first.
      double g = (yy - kr * r - kb * b) / kg;
      const double rgb[3] = {b, g, r};  // BGR0 channel order
      for (int c = 0; c < 3; ++c) {
        // Lossy coding can push a colour slightly outside the range. It is clipped as a screen
        // would clip it, so such an overshoot is not counted as an error.
        double got = std::clamp(rgb[c], 0.0, 1.0) * 255.0;
        double want = pattern_value(x, y, f->width, f->height, n, c);
        sse += (got - want) * (got - want);
        ++samples;
      }
    }
  }
  double mse = sse / samples;
  // Identical pictures have no error to divide by and get a fixed 99 dB. Otherwise a mean squared
  // error of 4, two levels on average, gives about 42 dB.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// ---- ffprobe -------------------------------------------------------------------

std::string find_program(const std::string &name) {
  // With PATH unset the search falls back to the two usual directories. An empty result means that
  // the program was not found, and the caller decides whether that matters.
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    auto candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// The stream's fields as ffprobe reports them ("key=value" lines).
std::map<std::string, std::string> ffprobe_stream(const std::string &ffprobe, const std::filesystem::path &file) {
  child_process_t child({ffprobe, "-v", "error", "-show_entries",
                         "stream=codec_name,profile,pix_fmt,color_range,color_primaries,color_transfer,color_space",
                         "-of", "default=noprint_wrappers=1", file.string()});
  auto exit = child.wait(30s);
  EXPECT_TRUE(exit && exit->code == 0) << child.err();
  // ffprobe prints text without a NUL byte, so the awaited output does not arrive and the wait
  // ends with the streams, or after 60 seconds.
  child.wait_for_output(std::string(1, '\0'), 60s);  // everything printed has been read once the streams close
  std::map<std::string, std::string> fields;
  std::istringstream out(child.out());
  std::string line;
  while (std::getline(out, line)) {
    // The line is split at its first equals sign, and lines without one are passed over.
    if (auto eq = line.find('='); eq != std::string::npos) {
      fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return fields;
}

class SessionTest : public ::testing::Test {
protected:
  // Two threads at least and no bit rate cap are the baseline that the settings tests override.
  // The capability bits are written again for every test because the software family is global and
  // tests take bits away from it.
  void SetUp() override {
    config::video.min_threads = 2;
    config::video.max_bitrate = 0;
    for (auto *codec : {&video::software.h264, &video::software.hevc}) {
      codec->caps = all_caps;
    }
  }

  video_state_guard_t guard_;
};

// ---- Round trips -----------------------------------------------------------------

const video::hdr_metadata_t display_metadata{
  {{34000, 16000}, {13250, 34500}, {7500, 3000}}, {15635, 16450}, 1000, 50, 800, 400, 0};

TEST_F(SessionTest, StreamsDecodeToThePatternWithTheirColourDescription) {
  struct case_t {
    const char *name;
    int video_format, csc, dynamic_range, chroma;
    bool hdr_display;
    AVPixelFormat input_format;
    int profile;
    const char *range, *primaries, *transfer, *space;
    platf::pix_fmt_e asked;
  };
  // The last two rows ask for the same stream and differ only in the display: HDR capture turns
  // the transfer from bt2020-10 into smpte2084. Every display gets the mastering data, so only its
  // HDR state decides whether that data reaches the frame.
  const case_t cases[] = {
    {"h264_rec601_limited", 0, 0, 0, 0, false, AV_PIX_FMT_YUV420P, 100, "tv", "smpte170m", "smpte170m", "smpte170m",
     platf::pix_fmt_e::yuv420p},
    {"h264_rec709_full", 0, 3, 0, 0, false, AV_PIX_FMT_YUV420P, 100, "pc", "bt709", "bt709", "bt709",
     platf::pix_fmt_e::yuv420p},
    {"h264_444_rec601_full", 0, 1, 0, 1, false, AV_PIX_FMT_YUV444P, 244, "pc", "smpte170m", "smpte170m", "smpte170m",
     platf::pix_fmt_e::unknown},
    {"hevc_main_rec709_limited", 1, 2, 0, 0, false, AV_PIX_FMT_YUV420P, 1, "tv", "bt709", "bt709", "bt709",
     platf::pix_fmt_e::yuv420p},
    {"hevc_444_rec709_full", 1, 3, 0, 1, false, AV_PIX_FMT_YUV444P, 4, "pc", "bt709", "bt709", "bt709",
     platf::pix_fmt_e::unknown},
    {"hevc_main10_bt2020_sdr", 1, 4, 1, 0, false, AV_PIX_FMT_YUV420P10LE, 2, "tv", "bt2020", "bt2020-10", "bt2020nc",
     platf::pix_fmt_e::yuv420p10},
    {"hevc_main10_bt2020_pq", 1, 4, 1, 0, true, AV_PIX_FMT_YUV420P10LE, 2, "tv", "bt2020", "smpte2084", "bt2020nc",
     platf::pix_fmt_e::yuv420p10},
  };
  // A missing ffprobe fails the test only where the environment demands the tools. Elsewhere the
  // decoding checks still run for every row, and the test then reports itself as skipped.
  auto ffprobe = find_program("ffprobe");
  if (ffprobe.empty() && std::getenv("REQUIRE_SERVICES")) {
    FAIL() << "ffprobe is missing";
  }
  temp_dir_t dir;
  constexpr int frames = 6;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto config = client_config(640, 360, c.video_format, c.csc);
    config.dynamic_range = c.dynamic_range;
    config.chroma_sampling_type = c.chroma;
    fake_display_options_t options;
    options.hdr = c.hdr_display;
    options.hdr_metadata = display_metadata;
    auto o = open_session(config, options);
    ASSERT_TRUE(o.session);
    // Exactly one device is asked of the display. The 4:4:4 rows pass on an unknown format,
    // although the encoder input is a known one.
    EXPECT_EQ(o.disp->requested_pix_fmts, std::vector<platf::pix_fmt_e>{c.asked});
    auto *ctx = o.session->avcodec_ctx.get();
    EXPECT_EQ(ctx->pix_fmt, c.input_format);
    EXPECT_EQ(ctx->profile, c.profile);

    // HDR side data rides on the input frame only for the PQ stream.
    const AVFrame *input = o.session->device->frame;
    auto *mastering = av_frame_get_side_data(input, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    auto *light = av_frame_get_side_data(input, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    EXPECT_EQ(mastering != nullptr, c.hdr_display);
    EXPECT_EQ(light != nullptr, c.hdr_display);
    if (mastering && light) {
      const auto *m = reinterpret_cast<const AVMasteringDisplayMetadata *>(mastering->data);
      // Chromaticities are in units of 1/50000, so 34000 stands for 0.68. The maximum luminance is
      // in whole units and the minimum in units of 1/10000, so 50 means 0.005. The fractions are
      // compared by value, so a reduced form would pass as well.
      EXPECT_EQ(av_cmp_q(m->display_primaries[0][0], av_make_q(34000, 50000)), 0);
      EXPECT_EQ(av_cmp_q(m->display_primaries[2][1], av_make_q(3000, 50000)), 0);
      EXPECT_EQ(av_cmp_q(m->white_point[1], av_make_q(16450, 50000)), 0);
      EXPECT_EQ(av_cmp_q(m->max_luminance, av_make_q(1000, 1)), 0);
      EXPECT_EQ(av_cmp_q(m->min_luminance, av_make_q(50, 10000)), 0);
      EXPECT_TRUE(m->has_primaries && m->has_luminance);
      const auto *l = reinterpret_cast<const AVContentLightMetadata *>(light->data);
      EXPECT_EQ(l->MaxCLL, 800u);
      EXPECT_EQ(l->MaxFALL, 400u);
    }

    stream_t stream;
    // The key frame at index 1 gives the decoder its starting point.
    encode_packets(o, stream, frames, {1});
    EXPECT_TRUE(stream.packets[0]->is_idr());

    auto decoded = decode(c.video_format == 0 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC, stream.packets);
    ASSERT_GE(decoded.size(), static_cast<std::size_t>(frames));
    // The bound of 36 dB allows an average error of about 4 levels out of 255.
    for (int n = 0; n < frames; ++n) {
      // About 46 to 51 dB here, once 39 under load (rate control with the
      // encoder's own threads follows their timing); a wrong matrix or range costs 15 dB or more.
      EXPECT_GT(psnr_against_pattern(decoded[n].get(), n), 36.0) << "frame " << n;
    }

    if (ffprobe.empty()) {
      continue;
    }
    auto file = dir / (std::string(c.name) + (c.video_format == 0 ? ".h264" : ".hevc"));
    {
      // The stream has a block of its own so that the file is flushed and closed before ffprobe
      // opens it. The packets are written back to back, which makes a plain elementary stream
      // without a container.
      std::ofstream out(file, std::ios::binary);
      for (const auto &p : stream.packets) {
        out.write(reinterpret_cast<const char *>(p->data()), p->data_size());
      }
    }
    auto probed = ffprobe_stream(ffprobe, file);
    EXPECT_EQ(probed["codec_name"], c.video_format == 0 ? "h264" : "hevc");
    EXPECT_EQ(probed["color_range"], c.range);
    EXPECT_EQ(probed["color_primaries"], c.primaries);
    EXPECT_EQ(probed["color_transfer"], c.transfer);
    EXPECT_EQ(probed["color_space"], c.space);
  }
  if (ffprobe.empty()) {
    GTEST_SKIP() << "ffprobe is missing: the colour descriptions were not probed";
  }
}

// A display larger than the stream: the picture is scaled down into it.
TEST_F(SessionTest, CaptureOfAnotherSizeIsScaledIntoTheStream) {
  // Both sizes are 16:9, so the picture fills the stream without bars and every pixel can be
  // compared.
  fake_display_options_t options;
  options.width = 1280;
  options.height = 720;
  auto o = open_session(client_config(640, 360, 0, 3), options);
  ASSERT_TRUE(o.session);
  stream_t stream;
  encode_packets(o, stream, 2, {1});
  auto decoded = decode(AV_CODEC_ID_H264, stream.packets);
  ASSERT_GE(decoded.size(), 2u);
  EXPECT_EQ(decoded[0]->width, 640);
  EXPECT_EQ(decoded[0]->height, 360);
  // pattern_value scales with the image size, so the halved picture matches
  // the pattern drawn at the stream's size.
  EXPECT_GT(psnr_against_pattern(decoded[1].get(), 1), 38.0);
}

// ---- Encoder settings --------------------------------------------------------------

TEST_F(SessionTest, SettingsReadBackFromTheCodecContext) {
  // The expected slice count is the larger of the client's slices and min_threads: 1 and 2 give 2,
  // 4 and 2 give 4. The buffer holds one frame's share of the bit rate, or one and a half with
  // several slices or HEVC: 10,000,000 / 60 is 166666, and half as much again is 250000.
  struct case_t {
    const char *name;
    int video_format, fps, kbps, slices, min_threads, max_bitrate, refs;
    std::uint32_t caps;
    std::int64_t bit_rate;
    int rc_buffer_size, ctx_slices;
    std::optional<int> ctx_refs;  // empty: FFmpeg's default, no limit set
    bool ref_warning;
  };
  // Without this bit the client's limit of 3 is not applied: the encoder keeps its default, and a
  // warning says so.
  const std::uint32_t no_refs = all_caps & ~video::REF_FRAMES_RESTRICT;
  const case_t cases[] = {
    // Two slices from the default min_threads: 1.5 frames of buffer.
    {"h264_two_slices", 0, 60, 10000, 1, 2, 0, 0, all_caps, 10000000, 250000, 2, {}, false},
    {"h264_one_slice", 0, 60, 10000, 1, 1, 0, 0, all_caps, 10000000, 166666, 1, {}, false},
    {"h264_client_slices", 0, 30, 6000, 4, 2, 0, 0, all_caps, 6000000, 300000, 4, {}, false},
    {"h264_capped", 0, 60, 50000, 1, 1, 20000, 0, all_caps, 20000000, 333333, 1, {}, false},
    {"h264_ref_limit", 0, 60, 10000, 1, 1, 0, 3, all_caps, 10000000, 166666, 1, 3, false},
    {"h264_ref_limit_unsupported", 0, 60, 10000, 1, 1, 0, 3, no_refs, 10000000, 166666, 1, {}, true},
    {"hevc_one_slice", 1, 60, 10000, 1, 1, 0, 0, all_caps, 10000000, 250000, 1, {}, false},
    {"hevc_ref_limit", 1, 60, 10000, 1, 1, 0, 2, all_caps, 10000000, 250000, 1, 2, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log_capture_t log;
    config::video.min_threads = c.min_threads;
    config::video.max_bitrate = c.max_bitrate;
    // The config with no size serves only to pick the codec by its format. The bits must be set
    // before the session opens, because opening reads them.
    video::map_video_format(video::software, client_config(0, 0, c.video_format)).caps = c.caps;
    auto config = client_config(320, 180, c.video_format);
    config.framerate = c.fps;
    config.bitrate = c.kbps;
    config.slices_per_frame = c.slices;
    config.num_ref_frames = c.refs;
    fake_display_options_t options;
    options.width = 320;
    options.height = 180;
    auto o = open_session(config, options);
    ASSERT_TRUE(o.session);
    const auto *ctx = o.session->avcodec_ctx.get();
    EXPECT_EQ(ctx->bit_rate, c.bit_rate);
    // Average, maximum and minimum are one value, which asks for a constant bit rate.
    EXPECT_EQ(ctx->rc_max_rate, c.bit_rate);
    EXPECT_EQ(ctx->rc_min_rate, c.bit_rate);
    EXPECT_EQ(ctx->rc_buffer_size, c.rc_buffer_size);
    EXPECT_EQ(ctx->slices, c.ctx_slices);
    EXPECT_EQ(ctx->thread_count, c.ctx_slices);
    // Slice threads divide the work within one frame. FFmpeg's frame threads work on several
    // frames at once and would delay the output.
    EXPECT_EQ(ctx->thread_type, FF_THREAD_SLICE);
    video::avcodec_ctx_t fresh{avcodec_alloc_context3(ctx->codec)};  // the encoder's own defaults
    // The default depends on the encoder, so it is read from a fresh context for the same codec
    // and not written down as a number.
    EXPECT_EQ(ctx->refs, c.ctx_refs.value_or(fresh->refs));
    // With the largest interval no key frame comes on a schedule; key frames are left to requests.
    // B-frames are off because they need later frames before they can be coded, which costs delay.
    EXPECT_EQ(ctx->gop_size, INT_MAX);
    EXPECT_EQ(ctx->keyint_min, INT_MAX);
    EXPECT_EQ(ctx->max_b_frames, 0);
    // The whole value is compared, so a flag added by accident fails here; for flags2 only the one
    // bit matters.
    EXPECT_EQ(ctx->flags, AV_CODEC_FLAG_CLOSED_GOP | AV_CODEC_FLAG_LOW_DELAY);
    EXPECT_TRUE(ctx->flags2 & AV_CODEC_FLAG2_FAST);
    EXPECT_EQ(ctx->time_base.num, 1);
    EXPECT_EQ(ctx->time_base.den, c.fps);
    EXPECT_TRUE(logged(log, sev_info, "Streaming bitrate is " + std::to_string(c.bit_rate)));
    EXPECT_EQ(logged(log, sev_warning, "Client requested reference frame limit, but encoder doesn't support it!"),
              c.ref_warning);
    EXPECT_EQ(o.session->inject, video::inject_none);
  }
}

TEST_F(SessionTest, RateControlArithmetic) {
  struct case_t {
    const char *name;
    const video::encoder_t *family;
    int video_format, fps, kbps, slices, max_bitrate, vbv_increase;
    std::int64_t bit_rate;
    std::optional<int> buffer;
  };
  // The order of rounding shows in the numbers. Software stretches the buffer before it truncates
  // and gets 250000; nvenc adds its 50 percent to the truncated 166666 and gets 249999. The
  // largest frame rate with the largest bit rate gives 2147483647000 / 2147483647 = 1000, and one
  // and a half times that is 1500.
  const case_t cases[] = {
    {"software_two_slices", &video::software, 0, 60, 10000, 2, 0, 0, 10000000, 250000},
    {"software_one_slice", &video::software, 0, 60, 10000, 1, 0, 0, 10000000, 166666},
    {"software_hevc", &video::software, 1, 60, 10000, 1, 0, 0, 10000000, 250000},
    {"capped", &video::software, 0, 60, 50000, 1, 20000, 0, 20000000, 333333},
    {"cap_above_rate", &video::software, 0, 60, 5000, 1, 20000, 0, 5000000, 83333},
    {"nvenc", &video::nvenc, 0, 60, 10000, 1, 0, 0, 10000000, 166666},
    {"nvenc_vbv_increase", &video::nvenc, 0, 60, 10000, 1, 0, 50, 10000000, 249999},
    {"vaapi_sets_no_buffer", &video::vaapi, 0, 60, 10000, 1, 0, 0, 10000000, std::nullopt},
    // Frame rates 0 and 1 divide by 1, never by 0.
    {"software_fps0", &video::software, 0, 0, 10000, 1, 0, 0, 10000000, 10000000},
    {"software_fps1_slices", &video::software, 0, 1, 10000, 2, 0, 0, 10000000, 10000000},
    {"nvenc_fps0", &video::nvenc, 0, 0, 10000, 1, 0, 400, 10000000, 50000000},
    {"negative_fps", &video::software, 1, -30, 10000, 1, 0, 0, 10000000, 10000000},
    // Bit rates beyond 32 bits of bit/s; the buffer is clamped to an int.
    {"largest_rate", &video::software, 1, 60, INT_MAX, 1, 0, 0, 2147483647000LL, INT_MAX},
    {"largest_rate_largest_fps", &video::software, 1, INT_MAX, INT_MAX, 1, 0, 0, 2147483647000LL, 1500},
    {"nvenc_largest_increase", &video::nvenc, 0, 1, INT_MAX, 1, 0, 400, 2147483647000LL, INT_MAX},
    {"negative_rate", &video::software, 0, 60, -5, 1, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    config::video.max_bitrate = c.max_bitrate;
    config::video.nvenc_options.vbv_increase = c.vbv_increase;
    auto config = client_config(1920, 1080, c.video_format);
    config.framerate = c.fps;
    config.bitrate = c.kbps;
    auto rc = video::rate_control(*c.family, config, c.slices);
    EXPECT_EQ(rc.bit_rate, c.bit_rate);
    // The buffer is optional, and an empty one differs from 0: VA-API leaves the setting alone,
    // while a negative rate is raised to 0 and gives a buffer of 0.
    EXPECT_EQ(rc.rc_buffer_size, c.buffer);
  }
}

TEST_F(SessionTest, FrameRateZeroFailsToOpenCleanly) {
  log_capture_t log;
  auto config = client_config(320, 180, 0);
  // The arithmetic of the bit rate copes with a frame rate of 0, but a time base of 1/0 does not
  // open a codec. The refusal therefore comes from FFmpeg and is logged once.
  config.framerate = 0;
  fake_display_options_t options;
  options.width = 320;
  options.height = 180;
  EXPECT_FALSE(open_session(config, options).session);
  EXPECT_EQ(lines_starting(log, sev_error, "Could not open codec [libx264]: ").size(), 1u);
}

// ---- Key frames and packets ----------------------------------------------------------

TEST_F(SessionTest, KeyFramesOnRequest) {
  for (int format : {0, 1}) {
    SCOPED_TRACE(format);
    log_capture_t log;
    fake_display_options_t options;
    options.width = 320;
    options.height = 180;
    auto o = open_session(client_config(320, 180, format), options);
    ASSERT_TRUE(o.session);
    stream_t stream;
    // Frames 1 to 8 are encoded with key frames asked for at 1 and 4. The invalidation that
    // follows has to turn frame 9 into the third without another request from the test.
    encode_frames(o, stream, 0, 8, {1, 4});
    // The client lost frames: no invalidation, a key frame instead.
    o.session->invalidate_ref_frames(5, 6);
    EXPECT_TRUE(logged(log, sev_error, "Encoder doesn't support reference frame invalidation"));
    encode_frames(o, stream, 8, 1);  // frame 9
    // libx265 returns packets late, so more frames are fed until 11 packets are out. By then the
    // packet of frame 9 is among them, and no frame beyond index 20 is encoded.
    for (int n = 9; stream.packets.size() < 11 && n < 20; ++n) {
      encode_frames(o, stream, n, 1);
    }
    ASSERT_GE(stream.packets.size(), 11u);
    std::vector<int> key_frames;
    for (auto &p : stream.packets) {
      if (p->is_idr()) {
        key_frames.push_back(static_cast<int>(p->frame_index()));
      }
    }
    // The number of packets collected depends on the delay of the encoder, so the comparison is
    // limited to the first 11 indices.
    key_frames.erase(std::remove_if(key_frames.begin(), key_frames.end(), [](int i) { return i > 11; }),
                     key_frames.end());
    EXPECT_EQ(key_frames, (std::vector<int>{1, 4, 9}));
    EXPECT_EQ(lines_starting(log, sev_error, "Encoder did not produce IDR frame when requested!").size(), 0u);
  }
}

TEST_F(SessionTest, PacketsCarryIndexTimeSessionAndReplacements) {
  struct case_t {
    const char *name;
    int video_format;
    bool vui;
    int inject;
    std::size_t replacements;
  };
  const case_t cases[] = {
    {"h264_writes_vui", 0, true, video::inject_none, 0},
    {"h264_rewrites_sps", 0, false, video::inject_h264_sps, 1},
    {"hevc_writes_vui", 1, true, video::inject_none, 0},
    {"hevc_rewrites_vps_and_sps", 1, false, video::inject_hevc_vps_sps, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto &codec = video::map_video_format(video::software, client_config(0, 0, c.video_format));
    // Without the VUI bit the session has to rewrite the parameter sets itself: one replacement
    // for H.264, the SPS, and two for HEVC, the VPS and the SPS.
    codec.caps = c.vui ? all_caps : all_caps & ~video::VUI_PARAMETERS;
    fake_display_options_t options;
    options.width = 320;
    options.height = 180;
    auto o = open_session(client_config(320, 180, c.video_format), options);
    ASSERT_TRUE(o.session);
    EXPECT_EQ(o.session->inject, c.inject);

    // The packets refer to this object weakly, so the type does not matter; only its identity and
    // its lifetime are checked.
    auto channel = std::make_shared<int>(42);
    stream_t stream;
    std::vector<std::int64_t> posted_at;
    encode_packets(o, stream, 3, {1, 3}, channel, &posted_at);
    for (std::size_t i = 0; i < stream.packets.size(); ++i) {
      auto &p = stream.packets[i];
      EXPECT_EQ(p->frame_index(), static_cast<std::int64_t>(i) + 1);
      // Only a packet of the frame just sent carries its capture time; one
      // that an encoder with frame threads returns later carries none.
      EXPECT_EQ(p->frame_timestamp.has_value(), p->frame_index() == posted_at[i]);
      EXPECT_FALSE(p->after_ref_frame_invalidation);
      EXPECT_EQ(p->channel_data.lock(), channel);
      EXPECT_GT(p->data_size(), 0);
      // One list for every packet; the later key frame adds nothing.
      EXPECT_EQ(p->replacements, stream.packets[0]->replacements);
      EXPECT_EQ(p->replacements ? p->replacements->size() : 0u, c.replacements);
    }
    EXPECT_EQ(stream.packets[0]->is_idr(), true);
    EXPECT_EQ(stream.packets[2]->is_idr(), true);
    // The injection is used up by the first key frame. The one asked for at index 3 therefore
    // makes no second list, and all packets share the first.
    EXPECT_EQ(o.session->inject, video::inject_none);
    if (c.video_format == 0) {
      EXPECT_EQ(posted_at, (std::vector<std::int64_t>{1, 2, 3})) << "libx264 returns every frame at once";
    }

    // A repeated frame (no new image) carries no capture time.
    std::size_t before = stream.packets.size();
    ASSERT_EQ(video::encode(20, *o.session, stream.queue, channel, std::nullopt), 0);
    stream.drain();
    // At least one packet must come out of this call, even if it belongs to an earlier frame. Such
    // a late packet carries no time either, so the loop below holds for both encoders.
    ASSERT_GT(stream.packets.size(), before);
    for (std::size_t i = before; i < stream.packets.size(); ++i) {
      EXPECT_FALSE(stream.packets[i]->frame_timestamp.has_value());
    }

    // Packets outlive their session and never keep the stream's session alive.
    o.session.reset();
    channel.reset();
    for (auto &p : stream.packets) {
      EXPECT_TRUE(p->channel_data.expired());
      EXPECT_EQ(p->replacements ? p->replacements->size() : 0u, c.replacements);
    }
  }
}

// Real clients wait for the IDR slice in the first video packet of a key
// frame: with the smallest packet size clients use (1024 bytes, 16 of them
// headers, 8 more the frame header) the slice must start within 1000 bytes.
TEST_F(SessionTest, HevcKeyFrameStartsItsSliceInTheFirstVideoPacket) {
  constexpr std::size_t first_payload = 1024 - 16 - 8;
  // The parameter sets in front of the slice use up part of the first packet, so two stream sizes
  // are tried.
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
    SCOPED_TRACE(w);
    fake_display_options_t options;
    options.width = w;
    options.height = h;
    auto o = open_session(client_config(w, h, 1), options);
    ASSERT_TRUE(o.session);
    stream_t stream;
    encode_packets(o, stream, 1, {1});
    auto &p = stream.packets[0];
    ASSERT_TRUE(p->is_idr());
    std::size_t idr_at = SIZE_MAX;
    const std::uint8_t *d = p->data();
    // Units begin after the bytes 0, 0, 1; a four-byte start code is found by its last three. The
    // bound keeps the read of the header byte at i + 3 inside the packet.
    for (std::int64_t i = 0; i + 4 < p->data_size(); ++i) {
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
        // The unit type sits in the six bits below the top one. A header byte of 0x26 gives 19 and
        // 0x28 gives 20, the two IDR slice types of HEVC.
        int type = (d[i + 3] >> 1) & 0x3f;
        if (type == 19 || type == 20) {
          idr_at = static_cast<std::size_t>(i);
          break;
        }
      }
    }
    ASSERT_NE(idr_at, SIZE_MAX) << "no IDR slice";
    // The five bytes are the start code and the two-byte unit header. They have to fit as well, so
    // the slice may start at byte 995 at the latest.
    EXPECT_LE(idr_at + 5, first_payload) << "the IDR slice starts at byte " << idr_at;
  }
}

// ---- Refusals and hardware families ---------------------------------------------------

TEST_F(SessionTest, UnsupportedRequestsAreRefused) {
  struct case_t {
    const char *name;
    const video::encoder_t *family;
    int video_format, dynamic_range, chroma;
    std::uint32_t caps;
    bool display_supports;
    const char *error;  // null: refused before any device, without a line
  };
  const std::uint32_t no_444 = all_caps & ~video::YUV444;
  const std::uint32_t no_hdr = all_caps & ~video::DYNAMIC_RANGE;
  // The rows follow the stages of opening. A hardware family refuses 4:4:4 before the display is
  // asked for a device, silently; the software rows are refused for a missing bit, by the display
  // or for want of an encoder, each with one error line.
  const case_t cases[] = {
    {"nvenc_444_no_device", &video::nvenc, 0, 0, 1, all_caps, true, nullptr},
    {"vaapi_444_no_device", &video::vaapi, 1, 0, 1, all_caps, true, nullptr},
    {"software_without_444", &video::software, 0, 0, 1, no_444, true, "libx264: YUV 4:4:4 not supported"},
    {"software_without_hdr", &video::software, 1, 1, 0, no_hdr, true, "libx265: dynamic range not supported"},
    {"not_probed", &video::software, 0, 0, 0, 0, true, "software: libx264 mode not supported"},
    {"display_refuses", &video::software, 1, 0, 0, all_caps, false, "software: libx265 mode not supported"},
    {"software_av1", &video::software, 2, 0, 0, all_caps, true, "Couldn't open []"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto config = client_config(320, 180, c.video_format);
    config.dynamic_range = c.dynamic_range;
    config.chroma_sampling_type = c.chroma;
    // The table holds pointers to const, but the families are plain globals and the row has to
    // write its capability bits into them.
    auto &family = const_cast<video::encoder_t &>(*c.family);
    video::map_video_format(family, config).caps = c.caps;
    fake_display_options_t options;
    options.width = 320;
    options.height = 180;
    if (!c.display_supports) {
      options.codec_supported = [](std::string_view, const video::config_t &) { return false; };
    }
    log_capture_t log;
    auto o = open_session(config, options, family);
    EXPECT_FALSE(o.session);
    if (!c.error) {
      // An empty list proves that the refusal came before the display was involved.
      EXPECT_TRUE(o.disp->requested_pix_fmts.empty());
      EXPECT_TRUE(log.entries().empty());
    } else {
      // Comparing the complete list also catches a second error line for the same refusal.
      EXPECT_EQ(lines_starting(log, sev_error, ""), std::vector<std::string>{c.error});
    }
  }
}

TEST_F(SessionTest, DeviceCreationLogsTheColourSpace) {
  log_capture_t log;
  // Mode 3 is Rec. 709 in full range, which the log calls JPEG.
  auto config = client_config(320, 180, 1, 3);
  auto disp = std::make_shared<fake_display_t>();
  ASSERT_TRUE(video::make_encode_device(*disp, video::software, config));
  for (const char *line : {"Creating encoder [libx265]", "Color coding: SDR (Rec. 709)", "Color depth: 8-bit",
                           "Color range: JPEG"}) {
    EXPECT_TRUE(logged(log, sev_info, line)) << line;
  }
  fake_display_options_t none;
  // A display that makes no device yields a null pointer, and handing that on must give a null
  // session instead of a crash.
  none.makes_encode_device = false;
  fake_display_t no_device(none);
  EXPECT_FALSE(video::make_encode_device(no_device, video::software, config));
  EXPECT_FALSE(video::make_encode_session(no_device, video::software, config, 640, 360, nullptr));
}

TEST_F(SessionTest, HdrDisplayWithoutMetadataStillStreams) {
  log_capture_t log;
  auto config = client_config(320, 180, 1, 4);
  config.dynamic_range = 1;
  fake_display_options_t options;
  options.width = 320;
  options.height = 180;
  // The display claims HDR, but its metadata is left unset. The stream keeps its PQ transfer so
  // that the picture is still shown as HDR; only the side data is left out, and the error line
  // reports it.
  options.hdr = true;
  auto o = open_session(config, options);
  ASSERT_TRUE(o.session);
  EXPECT_TRUE(logged(log, sev_error,
                     "Couldn't get display hdr metadata when colorspace selection indicates it should have one"));
  EXPECT_FALSE(av_frame_get_side_data(o.session->device->frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA));
  EXPECT_EQ(o.session->avcodec_ctx->color_trc, AVCOL_TRC_SMPTE2084);
}

bool cuda_driver_present() {
  // Loading the library is enough to know that a driver is installed. The handle is closed again
  // because only its presence counts.
  void *lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib) {
    dlclose(lib);
  }
  return lib != nullptr;
}

TEST_F(SessionTest, HardwareFamiliesFailCleanly) {
  if (cuda_driver_present()) {
    GTEST_SKIP() << "a CUDA driver is installed: NVENC may work here";
  }
  // A render node that does not exist: VA-API fails the same way everywhere.
  temp_dir_t dir;
  // The platform calls are shared by the whole process, so they are saved here and put back after
  // the loop.
  auto saved = video::platform_calls();
  auto node = (dir / "renderD128").string();
  // The lambda keeps its own copy of the path, so it does not depend on the local string.
  video::set_platform_calls({nullptr, [node] { return node; }});
  struct case_t {
    const video::encoder_t *family;
    int video_format;
    const char *error_prefix;
  };
  // The AV1 rows are expected to fail earlier than the others, when the encoder is looked up, so
  // their message names the encoder and not the device.
  const case_t cases[] = {
    {&video::nvenc, 0, "Failed to create a CUDA device: "},
    {&video::nvenc, 1, "Failed to create a CUDA device: "},
    {&video::nvenc, 2, "Couldn't open [av1_nvenc]"},
    {&video::vaapi, 0, "Failed to create a VAAPI device: "},
    {&video::vaapi, 1, "Failed to create a VAAPI device: "},
    {&video::vaapi, 2, "Couldn't open [av1_vaapi]"},
  };
  for (const auto &c : cases) {
    auto &family = const_cast<video::encoder_t &>(*c.family);
    auto config = client_config(320, 180, c.video_format);
    SCOPED_TRACE(testing::Message() << family.name << " " << c.video_format);
    video::map_video_format(family, config).caps = all_caps;
    log_capture_t log;
    auto o = open_session(config, {}, family);
    EXPECT_FALSE(o.session);
    // The two counts together mean that the expected message is the only error: a failure is
    // reported once and not again by each caller on the way out.
    EXPECT_EQ(lines_starting(log, sev_error, "").size(), 1u);
    EXPECT_EQ(lines_starting(log, sev_error, c.error_prefix).size(), 1u);
  }
  video::set_platform_calls(saved);
}

// A VA-API device of a back-end brings its own device function.
TEST_F(SessionTest, VaapiDeviceFunctionFailureDropsItsReference) {
  // The lambda below must convert to a plain function pointer and so cannot capture anything; a
  // static variable is still within its reach.
  static bool called = false;
  struct vaapi_device_t : platf::avcodec_encode_device_t {
    vaapi_device_t() {
      // The device carries its function through the untyped data pointer. The cast to the exact
      // function type comes first, because the caller casts back to that type before it calls.
      data = reinterpret_cast<void *>(static_cast<platf::init_hwdevice_fn>(
        [](platf::avcodec_encode_device_t *, AVBufferRef **out) {
          called = true;
          *out = av_buffer_alloc(16);  // a half-made device the caller must drop
          // The function fails after it has already handed out a reference, so the caller must
          // look at the output even on an error. The checks below see only the result; a reference
          // kept by mistake would show as a leak under LeakSanitizer.
          return -1;
        }));
    }
  } device;
  auto result = video::create_vaapi_hwdevice(&device);
  EXPECT_TRUE(called);
  // The result holds either a device or an error code, and here it must be the code exactly as the
  // function returned it.
  ASSERT_TRUE(std::holds_alternative<int>(result));
  EXPECT_EQ(std::get<int>(result), -1);
}

} // namespace
