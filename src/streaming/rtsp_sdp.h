// The two attribute-line payloads of RTSP negotiation: the offer DESCRIBE
// answers with, and the client's stream parameters that ANNOUNCE carries.
// Plain functions, so the client's text can be checked without a connection.
#pragma once

#include "src/core/utility.h"
#include "src/streaming/session_config.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rtsp_stream {

// What the last encoder probe found: modes 1 = not offered, 2 = 8-bit,
// 3 = 8- and 10-bit.
struct codec_offer_t {
  int hevc_mode = 1;
  int av1_mode = 1;
  bool ref_invalidation = false;
};

// The DESCRIBE payload: LF-ended attribute lines. encryption_mode is the
// client's address class's mode (0 off, 1 offered, 2 required);
// surround_params the launch session's.
std::string describe_payload(std::uint32_t input_feature_flags, int encryption_mode, const codec_offer_t &codecs,
                             std::string_view surround_params);

// What ANNOUNCE reads besides its payload.
struct announce_context_t {
  bool host_audio = false;              // the launch session's
  std::string_view surround_params;     // the launch session's
  int fec_percentage = 20;
  std::vector<std::string_view> host_headers;  // values of the request's "Host" headers
};

enum class announce_refusal_e {
  missing_key,   // a required attribute is absent
  out_of_range,  // a size, rate or bit rate no stream can have
};

struct announce_refusal_t {
  announce_refusal_e reason;
  std::string key;  // the attribute at fault
};

// The stream configuration from an ANNOUNCE payload, or why it is refused.
// Every number that later sizes a buffer or divides is checked here: width and
// height 1..16384, frame rate 1..1000, packet size 17..65536, bit rates
// 0..2^31-1 kbit/s.
util::expected_t<stream::session_config_t, announce_refusal_t> parse_announce(std::string_view payload,
                                                                              const announce_context_t &context);

} // namespace rtsp_stream
