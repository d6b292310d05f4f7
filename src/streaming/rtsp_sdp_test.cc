// The client's stream parameters read from ANNOUNCE payloads.
#include "src/streaming/rtsp_sdp.h"

#include "src/audio/config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using attributes_t = std::map<std::string, std::string>;

// A real client's required lines, each ended by a space and CRLF.
attributes_t required() {
  // The missing-key test erases each of these ten in turn and expects a refusal that names it, so
  // a key parse_announce can do without must not be added here.
  return {{"x-nv-video[0].clientViewportWd", "1280"},        {"x-nv-video[0].clientViewportHt", "720"},
          {"x-nv-video[0].maxFPS", "30"},                    {"x-nv-video[0].packetSize", "1392"},
          {"x-nv-vqos[0].bw.maximumBitrateKbps", "10000"},   {"x-nv-video[0].videoEncoderSlicesPerFrame", "4"},
          {"x-nv-video[0].maxNumReferenceFrames", "0"},      {"x-nv-audio.surround.numChannels", "2"},
          {"x-nv-audio.surround.channelMask", "3"},          {"x-nv-audio.surround.AudioQuality", "0"}};
}

// Builds the text from a map, so the lines come out in key order and each key appears once. Tests
// that need a repeated, oddly ended or unended line put it before or after this text by hand.
std::string payload_of(const attributes_t &attributes) {
  std::string payload = "v=0 \r\n";
  for (const auto &[key, value] : attributes) {
    payload += "a=" + key + ":" + value + " \r\n";
  }
  return payload;
}

// Parses a payload that must be accepted. A refusal is reported together with the payload and then
// yields a default configuration, because a gtest ASSERT cannot leave a function that returns a
// value and reading the result of a refusal has to be avoided.
stream::session_config_t parsed(const std::string &payload, const rtsp_stream::announce_context_t &context = {}) {
  const auto result = rtsp_stream::parse_announce(payload, context);
  EXPECT_TRUE(result) << payload;
  return result ? *result : stream::session_config_t{};
}

// The first half sends only the required keys, so the packet duration of 5, the control protocol 1
// and the traffic types 4 and 5 come from parse_announce's own defaults. The second half sends the
// optional keys as well, with values that differ from those defaults.
TEST(rtsp_announce, fields_take_the_clients_values_and_the_defaults) {
  const auto config = parsed(payload_of(required()));
  EXPECT_EQ(config.video.width, 1280);
  EXPECT_EQ(config.video.height, 720);
  EXPECT_EQ(config.video.framerate, 30);
  EXPECT_EQ(config.video.bitrate, 10000);
  EXPECT_EQ(config.video.slices_per_frame, 4);
  EXPECT_EQ(config.video.num_ref_frames, 0);
  EXPECT_EQ(config.packet_size, 1392);
  EXPECT_EQ(config.audio.channels, 2);
  EXPECT_EQ(config.audio.mask, 3);
  EXPECT_EQ(config.audio.packet_duration, 5);
  EXPECT_EQ(config.audio.flags, 0u);
  EXPECT_EQ(config.control_protocol_type, 1);
  EXPECT_EQ(config.audio_qos_type, 4);
  EXPECT_EQ(config.video_qos_type, 5);
  EXPECT_EQ(config.encryption_flags, 0);
  EXPECT_EQ(config.min_required_fec_packets, 0);

  // Inserting into a map leaves existing keys alone, which is enough here because the optional
  // keys are all new to it.
  auto all = required();
  all.insert({{"x-nv-video[0].encoderCscMode", "3"}, {"x-nv-vqos[0].bitStreamFormat", "1"},
              {"x-nv-video[0].dynamicRangeMode", "1"}, {"x-ss-video[0].chromaSamplingType", "1"},
              {"x-ss-video[0].intraRefresh", "1"}, {"x-nv-vqos[0].fec.minRequiredFecPackets", "2"},
              {"x-ml-general.featureFlags", "3"}, {"x-nv-general.useReliableUdp", "13"},
              {"x-nv-aqos.qosTrafficType", "0"}, {"x-nv-vqos[0].qosTrafficType", "0"},
              {"x-nv-aqos.packetDuration", "10"}, {"x-ss-general.encryptionEnabled", "1"},
              {"x-nv-general.featureFlags", "167"}});
  // Host audio is a property of the launch, not of the payload, so it reaches the flags through
  // the context.
  rtsp_stream::announce_context_t host_audio;
  host_audio.host_audio = true;
  const auto every = parsed(payload_of(all), host_audio);
  EXPECT_EQ(every.video.encoder_csc_mode, 3);
  EXPECT_EQ(every.video.video_format, 1);
  EXPECT_EQ(every.video.dynamic_range, 1);
  EXPECT_EQ(every.video.chroma_sampling_type, 1);
  EXPECT_EQ(every.video.intra_refresh, 1);
  EXPECT_EQ(every.min_required_fec_packets, 2);
  EXPECT_EQ(every.ml_feature_flags, 3);
  EXPECT_EQ(every.control_protocol_type, 13);
  EXPECT_EQ(every.audio_qos_type, 0);
  EXPECT_EQ(every.video_qos_type, 0);
  EXPECT_EQ(every.audio.packet_duration, 10);
  EXPECT_EQ(every.audio.flags, std::uint64_t(audio::host_audio));
  // Feature bit 0x20 (167 has it, the default 135 not) adds audio encryption.
  EXPECT_EQ(every.encryption_flags, stream::ENCRYPTION_CONTROL | stream::ENCRYPTION_AUDIO);
}

// Each case adds one line to a complete payload whose width is 1280. A width other than 1280
// therefore shows that the added line was read and won over the later one, and 1280 shows that it
// was not used.
TEST(rtsp_announce, lines_are_cut_as_clients_write_them) {
  const auto base = payload_of(required());
  struct case_t {
    const char *what;
    std::string payload;
    int width;  // 0: refused for a missing key
  } cases[] = {
    {"the first of two keys wins", "a=x-nv-video[0].clientViewportWd:800 \r\n" + base, 800},
    {"LF and CR line ends", "a=x-nv-video[0].clientViewportWd:640\n\r\r" + base, 640},
    {"no space before the line end", "a=x-nv-video[0].clientViewportWd:320\r\n" + base, 320},
    {"a last line without its end is lost", base + "a=x-nv-video[0].clientViewportWd:999", 1280},
    {"a required key only on the unended last line", payload_of([] {
       // With the complete line gone, the key stands only in the unended tail. The refusal for a
       // missing key then shows that the tail was dropped.
       auto a = required();
       a.erase("x-nv-video[0].packetSize");
       return a;
     }()) + "a=x-nv-video[0].packetSize:1024",
     0},
    {"another prefix is no attribute", "b=x-nv-video[0].clientViewportWd:1 \r\n" + base, 1280},
  };
  for (const auto &c : cases) {
    const auto result = rtsp_stream::parse_announce(c.payload, {});
    // Stops the test on a mismatch, since the branch below reads either the value or the error,
    // and only one of them exists.
    ASSERT_EQ(static_cast<bool>(result), c.width != 0) << c.what;
    if (result) {
      EXPECT_EQ(result->video.width, c.width) << c.what;
    } else {
      EXPECT_EQ(result.error().reason, rtsp_stream::announce_refusal_e::missing_key) << c.what;
      EXPECT_EQ(result.error().key, "x-nv-video[0].packetSize") << c.what;
    }
  }
  // Takes one required key away at a time. The error must name the key at fault, so the reason
  // alone would not be enough.
  for (const auto &[key, value] : required()) {
    auto without = required();
    without.erase(key);
    const auto result = rtsp_stream::parse_announce(payload_of(without), {});
    ASSERT_FALSE(result) << key;
    EXPECT_EQ(result.error().key, key);
  }
}

// At 20% FEC, 20000 leaves 16000, and the expected 15308 is 692 below that. At 90% the result is
// 19308, again 692 below the full 20000, so no FEC share is taken there. Quality 1 costs stereo
// another 320, giving 14988. A configured rate of 0 falls back to the 10000 of maximumBitrateKbps.
TEST(rtsp_announce, the_video_bit_rate_leaves_room_for_fec_and_audio) {
  struct case_t {
    const char *configured;
    int fec_percentage;
    const char *channels;
    const char *quality;
    int expected;
  } cases[] = {
    {"20000", 20, "2", "0", 15308}, {"20000", 20, "2", "1", 14988}, {"3000", 20, "2", "0", 1988},
    {"1000", 20, "6", "0", 576},    {"20000", 90, "2", "0", 19308}, {"0", 20, "2", "0", 10000},
  };
  for (const auto &c : cases) {
    auto attributes = required();
    attributes["x-ml-video.configuredBitrateKbps"] = c.configured;
    attributes["x-nv-audio.surround.numChannels"] = c.channels;
    attributes["x-nv-audio.surround.AudioQuality"] = c.quality;
    rtsp_stream::announce_context_t context;
    context.fec_percentage = c.fec_percentage;
    EXPECT_EQ(parsed(payload_of(attributes), context).video.bitrate, c.expected)
      << c.configured << " kbit/s, " << c.fec_percentage << "% FEC, " << c.channels << " channels";
  }
}

TEST(rtsp_announce, audio_layout_follows_host_header_and_launch_surround_params) {
  struct case_t {
    const char *what;
    const char *channels;
    const char *quality;
    std::vector<std::string_view> hosts;
    std::string_view surround_params;
    std::uint64_t flags;
  } cases[] = {
    {"stereo, no host header", "2", "1", {}, "", audio::high_quality},
    {"stereo to 0.0.0.0", "2", "1", {"0.0.0.0"}, "", 0},
    {"stereo to an address", "2", "0", {"192.168.1.5"}, "", audio::high_quality},
    {"stereo ignores surround params", "2", "0", {}, "642012453", 0},
    {"5.1 custom", "6", "0", {}, "642012453", audio::custom_surround_params},
    {"5.1, speaker out of range", "6", "0", {}, "642012456", 0},
    {"5.1, streams do not add up", "6", "0", {}, "641012453", 0},
    {"5.1, too short", "6", "0", {}, "64201245", 0},
    {"5.1, not a digit", "6", "0", {}, "64201245/", 0},
    {"7.1 custom", "8", "1", {}, "88001234567", audio::high_quality | audio::custom_surround_params},
    {"7.1 with 5.1 params", "8", "0", {}, "642012453", 0},
  };
  for (const auto &c : cases) {
    auto attributes = required();
    attributes["x-nv-audio.surround.numChannels"] = c.channels;
    attributes["x-nv-audio.surround.AudioQuality"] = c.quality;
    rtsp_stream::announce_context_t context;
    context.host_headers = c.hosts;
    context.surround_params = c.surround_params;
    const auto audio = parsed(payload_of(attributes), context).audio;
    EXPECT_EQ(audio.flags, c.flags) << c.what;
    // The custom layout is compared only where the flag is expected. Params that do not qualify
    // must leave the flag out, while the payload itself is still accepted.
    if (c.flags & audio::custom_surround_params) {
      const auto &custom = audio.custom_stream;
      EXPECT_EQ(custom.channel_count, c.surround_params[0] - '0') << c.what;
      EXPECT_EQ(custom.streams, c.surround_params[1] - '0') << c.what;
      EXPECT_EQ(custom.coupled_streams, c.surround_params[2] - '0') << c.what;
      for (int i = 0; i < custom.channel_count; ++i) {
        EXPECT_EQ(custom.mapping[i], c.surround_params[3 + i] - '0') << c.what;
      }
    }
  }
}

// A character after the first digit counts by its distance from '0': in "1a" the 'a' is 97 - 48 =
// 49, so the value is 1 * 10 + 49 = 59. 4294967297 is 2^32 + 1 and keeps 1. These texts are
// accepted, not refused.
TEST(rtsp_announce, numbers_read_as_clients_have_always_been_read) {
  struct case_t {
    const char *value;
    int slices;
  } cases[] = {
    {"-3", -3}, {"", 0}, {"1a", 59}, {"4294967297", 1},  // low 32 bits kept
  };
  for (const auto &c : cases) {
    auto attributes = required();
    attributes["x-nv-video[0].videoEncoderSlicesPerFrame"] = c.value;
    EXPECT_EQ(parsed(payload_of(attributes)).video.slices_per_frame, c.slices) << c.value;
  }
}

} // namespace
