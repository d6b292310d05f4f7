// The encrypted RTSP frame, the same in both directions:
//
//   0   4   bit 31 set (encrypted), bits 0..30 the message length L (big-endian)
//   4   4   sequence number (big-endian)
//   8  16   AES-128-GCM tag
//  24   L   ciphertext of one whole RTSP message
//
// The 12-byte IV is the sequence number little-endian, six zero bytes, then
// 'C' 'R' for frames from the client or 'H' 'R' for frames from the host. The
// eight leading bytes are not authenticated; nothing else is added.
//
// Plain functions; the cipher is the caller's (not safe for concurrent use).
#pragma once

#include "src/crypto/crypto.h"
#include "src/streaming/rtsp_message.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtsp_stream {

inline constexpr std::size_t receive_buffer_size = 2048;
inline constexpr std::size_t frame_header_size = 24;
// A whole frame fits a connection's buffer with a byte to spare.
inline constexpr std::uint32_t max_frame_length = receive_buffer_size - frame_header_size - 1;

inline constexpr std::uint8_t client_direction = 'C';
inline constexpr std::uint8_t host_direction = 'H';

using frame_iv_t = std::array<std::uint8_t, 12>;

frame_iv_t frame_iv(std::uint32_t sequence, std::uint8_t direction);

struct frame_header_t {
  bool encrypted = false;
  std::uint32_t length = 0;
  std::uint32_t sequence = 0;
};

// The first eight bytes of a frame; header must hold at least eight bytes.
frame_header_t read_frame_header(const std::uint8_t *header);

// Whether the whole frame fits behind its header in free_space bytes with a
// byte to spare.
bool frame_fits(const frame_header_t &header, std::size_t free_space);

// The plaintext of a client frame whose 24 header bytes and `length` bytes of
// ciphertext lie at frame. -1 when the tag does not verify.
int open_client_frame(crypto::aes_gcm_t &cipher, const std::uint8_t *frame, std::uint32_t length,
                      std::vector<std::uint8_t> &plaintext);

enum class frame_error_e { none, unverified, replayed, malformed };

struct client_frame_t {
  frame_error_e error = frame_error_e::none;
  int parse_code = RTSP_OK;  // of a malformed message
};

// The request in a whole client frame, parsed into msg (which then owns its
// texts). The frame must verify and carry a sequence number above
// last_sequence, which then becomes it: a recorded frame cannot be replayed.
client_frame_t read_client_frame(crypto::aes_gcm_t &cipher, const std::uint8_t *frame, std::uint32_t length,
                                 std::int64_t &last_sequence, _RTSP_MESSAGE *msg);

// A whole frame carrying plaintext from the given direction; empty when the
// cipher fails or the plaintext is too long for the length field.
std::vector<std::uint8_t> seal_frame(crypto::aes_gcm_t &cipher, std::uint32_t sequence, std::uint8_t direction,
                                     crypto::bytes_view_t plaintext);

} // namespace rtsp_stream
