/*
 * Builds and reads the encrypted RTSP frames. Reading derives the IV from the header, checks the
 * tag, then the sequence number, and only then parses; sealing writes the header and lets the
 * cipher fill in tag and ciphertext behind it. The functions keep no state: the caller holds the
 * cipher and the last sequence number, and must choose a fresh number for each frame it seals.
 */
#include "src/streaming/rtsp_frame.h"

namespace rtsp_stream {

namespace {

constexpr std::uint32_t encrypted_bit = 0x80000000u;

std::uint32_t big_endian_at(const std::uint8_t *p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

void put_big_endian(std::uint8_t *p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

} // namespace

// The direction byte keeps the two sides' IVs apart under one key: frame 5 starts 05 00 00 00 from
// either side, and only byte 10 differs.
frame_iv_t frame_iv(std::uint32_t sequence, std::uint8_t direction) {
  frame_iv_t iv{};
  for (int i = 0; i < 4; ++i) {
    iv[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  }
  iv[10] = direction;
  iv[11] = 'R';
  return iv;
}

frame_header_t read_frame_header(const std::uint8_t *header) {
  const std::uint32_t word = big_endian_at(header);
  return {(word & encrypted_bit) != 0, word & ~encrypted_bit, big_endian_at(header + 4)};
}

// The strict comparison leaves the spare byte: with 2048 bytes free, a length of 2023 fits (2047
// in all) and 2024 does not.
bool frame_fits(const frame_header_t &header, std::size_t free_space) {
  return std::size_t(frame_header_size) + header.length < free_space;
}

int open_client_frame(crypto::aes_gcm_t &cipher, const std::uint8_t *frame, std::uint32_t length,
                      std::vector<std::uint8_t> &plaintext) {
  const auto header = read_frame_header(frame);
  const auto iv = frame_iv(header.sequence, client_direction);
  return cipher.decrypt({frame + 8, crypto::gcm_tag_size + length}, plaintext, iv);
}

client_frame_t read_client_frame(crypto::aes_gcm_t &cipher, const std::uint8_t *frame, std::uint32_t length,
                                 std::int64_t &last_sequence, _RTSP_MESSAGE *msg) {
  std::vector<std::uint8_t> plaintext;
  if (open_client_frame(cipher, frame, length, plaintext) != 0) {
    return {frame_error_e::unverified};
  }
  // The header itself is not authenticated, but the IV is made from its sequence number, so an
  // altered number has already failed the tag check.
  const std::int64_t sequence = read_frame_header(frame).sequence;
  if (sequence <= last_sequence) {
    return {frame_error_e::replayed};
  }
  // Taken before the parse, so a malformed message uses up its number too.
  last_sequence = sequence;
  const int code = parse_rtsp_message(msg, reinterpret_cast<const char *>(plaintext.data()),
                                      static_cast<std::int32_t>(plaintext.size()));
  return code == RTSP_OK ? client_frame_t{} : client_frame_t{frame_error_e::malformed, code};
}

std::vector<std::uint8_t> seal_frame(crypto::aes_gcm_t &cipher, std::uint32_t sequence, std::uint8_t direction,
                                     crypto::bytes_view_t plaintext) {
  if (plaintext.size() >= encrypted_bit) {
    return {};
  }
  const auto length = static_cast<std::uint32_t>(plaintext.size());
  std::vector<std::uint8_t> frame(frame_header_size + length);
  put_big_endian(frame.data(), length | encrypted_bit);
  put_big_endian(frame.data() + 4, sequence);
  const auto iv = frame_iv(sequence, direction);
  if (cipher.encrypt(plaintext, std::span<std::uint8_t>(frame.data() + 8, crypto::gcm_tag_size + length), iv) < 0) {
    return {};
  }
  return frame;
}

} // namespace rtsp_stream
