// The client's side of the control stream's envelope, built in tests from the
// wire layout: type 0x0001, length, sequence, tag, ciphertext.
#pragma once

#include "src/crypto/crypto.h"
#include "src/streaming/control_messages.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt::test {

// The envelope body after its 2-byte type, sealed with the client's IV ('C').
inline std::string client_envelope_body(std::uint32_t sequence, std::string_view inner, bool twelve_byte,
                                        const std::vector<std::uint8_t> &key) {
  crypto::aes_gcm_t cipher(key, false);
  std::vector<std::uint8_t> iv;
  stream::make_envelope_iv(iv, sequence, twelve_byte, 'C');
  std::vector<std::uint8_t> sealed(16 + inner.size());
  cipher.encrypt(crypto::bytes_of(inner), sealed, iv);
  std::string body;
  const auto length = static_cast<std::uint16_t>(4 + sealed.size());
  body += static_cast<char>(length & 0xFF);
  body += static_cast<char>(length >> 8);
  for (int i = 0; i < 4; ++i) {
    body += static_cast<char>(sequence >> (8 * i));
  }
  body.append(sealed.begin(), sealed.end());
  return body;
}

// The whole packet: the 2-byte type 0x0001 in front of the body.
inline std::string client_envelope(std::uint32_t sequence, std::string_view inner, bool twelve_byte,
                                   const std::vector<std::uint8_t> &key) {
  return std::string("\x01\x00", 2) + client_envelope_body(sequence, inner, twelve_byte, key);
}

// The host-built message inside a host envelope (IV 'H'), or empty when it does not open.
inline std::string open_host_envelope(std::string_view packet, bool twelve_byte, const std::vector<std::uint8_t> &key) {
  if (packet.size() < stream::envelope_overhead) {
    return {};
  }
  std::uint32_t sequence = 0;
  for (int i = 3; i >= 0; --i) {
    sequence = sequence << 8 | static_cast<std::uint8_t>(packet[4 + i]);
  }
  crypto::aes_gcm_t cipher(key, false);
  std::vector<std::uint8_t> iv, plain;
  stream::make_envelope_iv(iv, sequence, twelve_byte, 'H');
  if (cipher.decrypt(crypto::bytes_of(packet.substr(8)), plain, iv) != 0) {
    return {};
  }
  return {plain.begin(), plain.end()};
}

} // namespace vt::test
