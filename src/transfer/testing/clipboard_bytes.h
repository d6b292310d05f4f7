// Byte helpers the clipboard tests share: hex text both ways and the 8-byte
// sequence number that starts a request.
#pragma once

#include "src/transfer/clipboard_frames.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace clipboard::testing {

// Lower-case hex; "-" for no bytes (the Python reference's word for empty).
inline std::string hex(std::string_view bytes, std::string_view empty = "") {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out += {digits[b >> 4], digits[b & 15]};
  }
  return out.empty() ? std::string(empty) : out;
}

inline std::string hex(const session::key_t &key) {
  return hex(std::string_view(reinterpret_cast<const char *>(key.data()), key.size()));
}

inline std::string from_hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string sequence_bytes(std::uint64_t sequence) {
  return reply_plaintext(sequence, reply_status::applied, 0).substr(0, sequence_size);
}

} // namespace clipboard::testing
