/*
 * Writes the DESCRIBE text that offers the host's features, and turns the client's ANNOUNCE text
 * into a session configuration. For ANNOUNCE the payload is split into a map of keys and values,
 * defaults fill the gaps, and required keys and ranges are checked before any field is read. The
 * audio fields are settled before the bitrate, because the video rate depends on channel count and
 * quality. The map holds views into the payload, so the payload must outlive the parsing.
 */
#include "src/streaming/rtsp_sdp.h"

#include "src/audio/config.h"
#include "src/core/logging.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>

namespace rtsp_stream {

// ---- DESCRIBE -----------------------------------------------------------------

namespace {

// The layouts whose speakers the client orders differently: back and side
// follow the low-frequency channel in its order.
bool client_orders_surround(int entry) {
  return entry == audio::surround51 || entry == audio::surround71;
}

std::string surround_line(std::string_view params) {
  return "a=fmtp:97 surround-params=" + std::string(params) + "\n";
}

// Writes one digit each for channels, streams and coupled streams, then one per channel, the same
// form read_custom_surround accepts. Each number must be below 10 and a layout can have at most 8
// channels, the size of mapping.
std::string layout_params(int entry) {
  const auto &layout = audio::stream_configs[entry];
  std::array<std::uint8_t, 8> mapping{};
  std::copy_n(layout.mapping, layout.channel_count, mapping.begin());
  if (client_orders_surround(entry)) {
    // Moves the fourth entry behind the next two: 0 1 2 3 4 5 becomes 0 1 2 4 5 3. With 4 streams
    // and 2 coupled that layout reads "642012453". Entries seven and eight of a larger layout stay
    // in place.
    std::rotate(mapping.begin() + 3, mapping.begin() + 4, mapping.begin() + 6);
  }
  std::string params = std::to_string(layout.channel_count) + std::to_string(layout.streams) +
                       std::to_string(layout.coupled_streams);
  for (int i = 0; i < layout.channel_count; ++i) {
    params += static_cast<char>('0' + mapping[i]);
  }
  return params;
}

} // namespace

std::string describe_payload(std::uint32_t input_feature_flags, int encryption_mode, const codec_offer_t &codecs,
                             std::string_view surround_params) {
  std::string text = "a=x-ss-general.featureFlags:" + std::to_string(input_feature_flags) + "\n";
  // Mode 0 is offered as 5 and other modes as 7; only mode 2 raises the requested value from 1 to
  // 7.
  text += "a=x-ss-general.encryptionSupported:" + std::string(encryption_mode == 0 ? "5" : "7") + "\n";
  text += "a=x-ss-general.encryptionRequested:" + std::string(encryption_mode == 2 ? "7" : "1") + "\n";
  if (codecs.ref_invalidation) {
    text += "a=x-nv-video[0].refPicInvalidation:1\n";
  }
  // Mode 1 is the one value that leaves the codec's line out, here and for AV1 below.
  if (codecs.hevc_mode != 1) {
    text += "sprop-parameter-sets=AAAAAU\n";
  }
  if (codecs.av1_mode != 1) {
    text += "a=rtpmap:98 AV1/90000\n";
  }
  // The configured layout goes out twice and ahead of the built-in ones, so a client that reads
  // from the top meets it first.
  if (!surround_params.empty()) {
    text += surround_line(surround_params);
    text += surround_line(surround_params);
  }
  for (int entry = 0; entry < audio::max_stream_config; ++entry) {
    text += surround_line(layout_params(entry));
  }
  return text;
}

// ---- ANNOUNCE -----------------------------------------------------------------

namespace {

using attributes_t = std::map<std::string_view, std::string_view>;

// "a=key:value" lines; a line ends at CR or LF and text after the last line
// end is no line. The client ends its lines with a space before CRLF, which
// is not part of the value. The first of two equal keys wins.
attributes_t read_attributes(std::string_view payload) {
  // Keys and values are views into payload; nothing is copied.
  attributes_t attributes;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    const auto end = payload.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      break;
    }
    const auto line = payload.substr(pos, end - pos);
    // Skips a whole run of CR and LF, so CRLF counts as one line end and blank lines vanish. When
    // nothing follows, pos moves to the end and the loop stops.
    pos = payload.find_first_not_of("\r\n", end);
    if (pos == std::string_view::npos) {
      pos = payload.size();
    }
    if (line.substr(0, 2) != "a=") {
      continue;
    }
    // The first colon splits the line, so later ones belong to the value. Without a colon the key
    // is all that follows "a=" and the value is the whole line.
    const auto colon = line.find(':');
    std::string_view key = line.substr(2, colon == std::string_view::npos ? std::string_view::npos : colon - 2);
    std::string_view value = colon == std::string_view::npos ? line : line.substr(colon + 1);
    // The line starts with "a=" at this point, so back() has a character to read. One space is
    // removed: "a=x:5 " gives the value "5".
    if (line.back() == ' ' && !value.empty()) {
      value.remove_suffix(1);
    }
    attributes.emplace(key, value);
  }
  return attributes;
}

constexpr std::pair<std::string_view, std::string_view> attribute_defaults[] = {
  {"x-nv-video[0].encoderCscMode", "0"},
  {"x-nv-vqos[0].bitStreamFormat", "0"},
  {"x-nv-video[0].dynamicRangeMode", "0"},
  {"x-nv-aqos.packetDuration", "5"},
  {"x-nv-general.useReliableUdp", "1"},
  {"x-nv-vqos[0].fec.minRequiredFecPackets", "0"},
  {"x-nv-general.featureFlags", "135"},
  {"x-ml-general.featureFlags", "0"},
  {"x-nv-vqos[0].qosTrafficType", "5"},
  {"x-nv-aqos.qosTrafficType", "4"},
  {"x-ml-video.configuredBitrateKbps", "0"},
  {"x-ss-general.encryptionEnabled", "0"},
  {"x-ss-video[0].chromaSamplingType", "0"},
  {"x-ss-video[0].intraRefresh", "0"},
};

// A client number: an optional '-', then every character counted as a
// digit (its code minus '0'), unchecked, as clients have always been read.
// `exact` is false when the value does not fit 64 bits.
struct number_t {
  std::int64_t value = 0;
  bool exact = true;

  // Keeps the low 32 bits and reads them as signed, so 4294967295 becomes -1.
  std::int32_t low32() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }
  bool in(std::int64_t lowest, std::int64_t highest) const { return exact && value >= lowest && value <= highest; }
};

// Keeps two readings: wrapped runs through all characters modulo 2^64, while value decides whether
// the number is exact. "12" gives 1 * 10 + 2, "1a" gives 10 + 49 = 59, and an empty text gives 0.
number_t to_number(std::string_view text) {
  number_t number;
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) {
    text.remove_prefix(1);
  }
  constexpr __int128 limit = std::numeric_limits<std::int64_t>::max();
  std::uint64_t wrapped = 0;  // what a 64-bit reading gives, for the low 32 bits
  __int128 value = 0;
  // unsigned char makes bytes above 127 count as large positive digits on platforms where char is
  // signed too.
  for (const unsigned char c : text) {
    const int digit = int(c) - '0';
    wrapped = wrapped * 10 + static_cast<std::uint64_t>(static_cast<std::int64_t>(digit));
    // Stopping at the first excess keeps value small enough for 128 bits, and exact stays false
    // whatever follows. The limit applies to the magnitude, so the lowest 64-bit number counts as
    // inexact.
    if (number.exact) {
      value = value * 10 + digit;
      number.exact = value <= limit && value >= -limit;
    }
  }
  number.value = static_cast<std::int64_t>(negative ? 0 - wrapped : wrapped);
  return number;
}

// Read access to the finished map. Absent keys give an empty optional, so a caller may dereference
// the result only for keys that have a default or have passed the required check.
class reader_t {
public:
  explicit reader_t(attributes_t attributes) : attributes_(std::move(attributes)) {}

  // Empty when the key is absent.
  std::optional<number_t> number(std::string_view key) const {
    const auto it = attributes_.find(key);
    if (it == attributes_.end()) {
      return std::nullopt;
    }
    return to_number(it->second);
  }

  std::optional<std::string_view> text(std::string_view key) const {
    const auto it = attributes_.find(key);
    return it == attributes_.end() ? std::nullopt : std::optional(it->second);
  }

private:
  attributes_t attributes_;
};

// Audio channels and their layout: a client's custom layout is "CSKM..." with
// C the channel count (6 or 8), S streams and K coupled streams that add up to
// C, then one speaker digit below C per channel.
bool read_custom_surround(std::string_view params, std::int32_t channels, audio::custom_stream_t &custom) {
  const auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : -1; };
  // Reads params[0] here and two more characters below before the size is checked; the caller
  // passes at least four.
  if ((params[0] != '6' && params[0] != '8') || digit(params[0]) != channels) {
    return false;
  }
  const int streams = digit(params[1]);
  const int coupled = digit(params[2]);
  // For 6 channels "642012345" passes: 4 + 2 is 6 and the size is 6 + 3 = 9.
  if (streams < 0 || coupled < 0 || streams + coupled != channels ||
      params.size() != static_cast<std::size_t>(channels) + 3) {
    return false;
  }
  // custom is written before the speakers are checked, so after false it may be partly filled, and
  // custom_surround_params is what tells whether it counts. Repeated speaker digits are accepted.
  custom.channel_count = channels;
  custom.streams = streams;
  custom.coupled_streams = coupled;
  for (std::int32_t i = 0; i < channels; ++i) {
    const int speaker = digit(params[3 + i]);
    if (speaker < 0 || speaker >= channels) {
      return false;
    }
    custom.mapping[i] = static_cast<std::uint8_t>(speaker);
  }
  return true;
}

// The client's chosen rate less FEC overhead, the audio allowance and a
// margin: what the video encoder may use.
std::int32_t adjusted_bitrate(std::int64_t configured, int fec_percentage, bool high_quality, std::int32_t channels) {
  BOOST_LOG(logging::debug) << "Client configured bitrate is " << configured << " Kbps";
  // Above 80 percent the rate is left as it is, which also keeps the divisor away from 100 - 100 =
  // 0.
  if (fec_percentage <= 80) {
    configured = static_cast<std::int64_t>(static_cast<float>(configured) /
                                           (100.0f / static_cast<float>(100 - fec_percentage)));
  }
  const std::int64_t allowance = (high_quality ? 256 : 96) * std::int64_t(channels);
  // The allowance is capped at a fifth so that audio cannot eat up a low rate: of 500 Kbps stereo
  // loses 100 instead of 192, and the tenth taken next leaves 360.
  std::int64_t bitrate = configured - std::min(allowance, configured / 5);
  bitrate -= bitrate > 4999 ? 500 : bitrate / 10;
  BOOST_LOG(logging::debug) << "Final adjusted video encoding bitrate is " << bitrate << " Kbps";
  return static_cast<std::int32_t>(bitrate);
}

struct range_t {
  std::string_view key;
  std::int64_t lowest;
  std::int64_t highest;
};

constexpr std::int64_t max_kbps = std::numeric_limits<std::int32_t>::max();
// Both bounds are included. They all fit 32 bits, so low32 loses nothing for these keys, while
// other keys may wrap. Each key here must be required or have a default.
constexpr range_t checked_ranges[] = {
  {"x-nv-video[0].clientViewportWd", 1, 16384},
  {"x-nv-video[0].clientViewportHt", 1, 16384},
  {"x-nv-video[0].maxFPS", 1, 1000},
  {"x-nv-video[0].packetSize", 17, 65536},
  {"x-nv-vqos[0].bw.maximumBitrateKbps", 0, max_kbps},
  {"x-ml-video.configuredBitrateKbps", 0, max_kbps},
};

constexpr std::string_view required_keys[] = {
  "x-nv-audio.surround.numChannels",
  "x-nv-audio.surround.channelMask",
  "x-nv-audio.surround.AudioQuality",
  "x-nv-video[0].packetSize",
  "x-nv-video[0].clientViewportHt",
  "x-nv-video[0].clientViewportWd",
  "x-nv-video[0].maxFPS",
  "x-nv-vqos[0].bw.maximumBitrateKbps",
  "x-nv-video[0].videoEncoderSlicesPerFrame",
  "x-nv-video[0].maxNumReferenceFrames",
};

} // namespace

util::expected_t<stream::session_config_t, announce_refusal_t> parse_announce(std::string_view payload,
                                                                              const announce_context_t &context) {
  using result_t = util::expected_t<stream::session_config_t, announce_refusal_t>;
  auto attributes = read_attributes(payload);
  for (const auto &[key, value] : attribute_defaults) {
    // emplace does not replace an existing key, so the defaults have to come after the client's
    // own attributes.
    attributes.emplace(key, value);
  }
  const reader_t in(std::move(attributes));
  // Must run before the range checks, which dereference the number without asking whether the key
  // is there. A payload with both faults is therefore refused as missing_key.
  for (const auto key : required_keys) {
    if (!in.text(key)) {
      return result_t::failure({announce_refusal_e::missing_key, std::string(key)});
    }
  }
  for (const auto &range : checked_ranges) {
    if (!in.number(range.key)->in(range.lowest, range.highest)) {
      // Names the first failing key in table order, as a string of its own that outlives the
      // payload.
      return result_t::failure({announce_refusal_e::out_of_range, std::string(range.key)});
    }
  }
  // Usable only for keys that are required or have a default; any other key would dereference an
  // empty optional.
  const auto get = [&in](std::string_view key) { return in.number(key)->low32(); };

  stream::session_config_t config;
  // The reference hides namespace audio only for plain names: in audio::host_audio the lookup
  // before :: ignores variables.
  auto &audio = config.audio;
  auto &video = config.video;
  audio.flags = context.host_audio ? std::uint64_t(audio::host_audio) : 0;
  audio.channels = get("x-nv-audio.surround.numChannels");
  audio.mask = get("x-nv-audio.surround.channelMask");
  audio.packet_duration = get("x-nv-aqos.packetDuration");
  if (!in.text("x-nv-audio.surround.AudioQuality")->empty() && in.number("x-nv-audio.surround.AudioQuality")->value) {
    audio.flags |= audio::high_quality;
  }
  config.control_protocol_type = get("x-nv-general.useReliableUdp");
  config.packet_size = get("x-nv-video[0].packetSize");
  config.min_required_fec_packets = get("x-nv-vqos[0].fec.minRequiredFecPackets");
  config.ml_feature_flags = get("x-ml-general.featureFlags");
  config.audio_qos_type = get("x-nv-aqos.qosTrafficType");
  config.video_qos_type = get("x-nv-vqos[0].qosTrafficType");
  config.encryption_flags = get("x-ss-general.encryptionEnabled");
  // Adds to what encryptionEnabled asked for. The default 135 is 0x87 and lacks this bit, so a
  // client that sends no feature flags does not get audio encryption this way.
  if (get("x-nv-general.featureFlags") & 0x20) {
    config.encryption_flags |= stream::ENCRYPTION_AUDIO;
  }
  video.height = get("x-nv-video[0].clientViewportHt");
  video.width = get("x-nv-video[0].clientViewportWd");
  video.framerate = get("x-nv-video[0].maxFPS");
  video.bitrate = get("x-nv-vqos[0].bw.maximumBitrateKbps");
  video.slices_per_frame = get("x-nv-video[0].videoEncoderSlicesPerFrame");
  video.num_ref_frames = get("x-nv-video[0].maxNumReferenceFrames");
  video.encoder_csc_mode = get("x-nv-video[0].encoderCscMode");
  video.video_format = get("x-nv-vqos[0].bitStreamFormat");
  video.dynamic_range = get("x-nv-video[0].dynamicRangeMode");
  video.chroma_sampling_type = get("x-ss-video[0].chromaSamplingType");
  video.intra_refresh = get("x-ss-video[0].intraRefresh");
  const std::int64_t configured_bitrate = in.number("x-ml-video.configuredBitrateKbps")->value;

  if (audio.channels == 2) {
    // Below some bit rates the client names no host (0.0.0.0) and wants the
    // plain stereo layout.
    for (const auto host : context.host_headers) {
      BOOST_LOG(logging::debug) << "Found Host: " << host;
      if (host.find("0.0.0.0") != std::string_view::npos) {
        audio.flags &= ~std::uint64_t(audio::high_quality);
      } else {
        audio.flags |= audio::high_quality;
      }
    }
  } else if (context.surround_params.size() >= 4) {
    if (read_custom_surround(context.surround_params, audio.channels, audio.custom_stream)) {
      audio.flags |= audio::custom_surround_params;
    } else {
      audio.flags &= ~std::uint64_t(audio::custom_surround_params);
    }
  }

  // Zero, also the default, keeps the maximum bitrate read above. This has to follow the channel
  // branch, which may still change high_quality and with it the audio allowance.
  if (configured_bitrate != 0) {
    video.bitrate = adjusted_bitrate(configured_bitrate, context.fec_percentage,
                                     (audio.flags & audio::high_quality) != 0, audio.channels);
  }
  return config;
}

} // namespace rtsp_stream
