// The parameters of one /launch or /resume request. The GameStream server builds
// it; the RTSP server, the streaming session, the display-device session and the
// application launcher each hold a shared reference to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {
class aes_gcm_t;
}

namespace rtsp_stream {

struct launch_session_t {
  std::uint32_t id = 0;                 // process-wide counter, the first session is 1
  std::vector<std::uint8_t> aes_key;    // the client's stream key
  std::vector<std::uint8_t> iv;         // 16 bytes: the key id big-endian, then zeros
  std::string ping_payload;             // 16 upper-case hex digits
  std::uint32_t control_connect_data = 0;
  bool host_audio = false;
  std::string unique_id;
  std::string clipboard_secret;         // empty or 16 bytes
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t fps = 0;
  std::int32_t gcmap = 0;
  std::int32_t appid = 0;
  std::int32_t surround_info = 0;       // low 16 bits: channel count, high 16 bits: mask
  std::string surround_params;
  bool enable_hdr = false;
  bool enable_sops = false;
  // Empty for plain RTSP. A shared pointer, so this record needs no crypto header.
  std::shared_ptr<crypto::aes_gcm_t> rtsp_cipher;
  std::string rtsp_url_scheme;
  std::uint32_t rtsp_iv_counter = 0;       // sequence number of the last encrypted RTSP reply
  // The highest sequence number of a client frame that verified: each later
  // frame must carry a higher one, so a recorded frame cannot be replayed.
  std::int64_t rtsp_client_sequence = -1;
  // The address (normalised text) of the peer that made the /launch or
  // /resume; RTSP serves only that peer. Empty: any peer.
  std::string client_address;
  // Set by the ANNOUNCE that started this launch's stream: a launch gives one
  // stream. Read and written on the RTSP server's thread only.
  bool announced = false;
};

// The audio channel count the client asked for.
inline int audio_channels(const launch_session_t &session) {
  return static_cast<int>(static_cast<std::uint32_t>(session.surround_info) & 0xFFFFu);
}

// The client's speaker mask.
inline int audio_channel_mask(const launch_session_t &session) {
  return static_cast<int>(static_cast<std::uint32_t>(session.surround_info) >> 16);
}

inline std::string_view url_scheme_for(bool encrypted) {
  return encrypted ? "rtspenc://" : "rtsp://";
}

} // namespace rtsp_stream
