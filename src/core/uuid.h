// Random identifiers and hex text of bytes.
//
// Identifiers and byte dumps are written from the first byte to the last;
// digests use the reversed form of crypto::digest_hex instead.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace util {

// A 16-byte random identifier, byte 0 first; a plain value.
struct uuid_t {
  std::array<std::uint8_t, 16> bytes{};

  // 16 bytes from the system's random device, then byte 7 ANDed with 0x2f
  // and byte 9 with 0x9f (no version or variant bits are set).
  static uuid_t generate();

  // Upper-case hex in groups of 8-4-4-4-12 digits: always 36 characters.
  std::string string() const;

  friend bool operator==(const uuid_t &, const uuid_t &) = default;
};

// 32 lower-case hex digits to 16 bytes; empty for any other length or for any
// character outside 0-9 and a-f (no partial result).
std::string uuid_from_hex32(std::string_view text);

// Lenient hex reading: characters other than 0-9, a-z and A-Z are skipped,
// letters count as their alphabet position plus 10 (g to z give 16 to 35,
// kept to 8 bits per byte), pairs are taken from the end, and with an odd
// count the leftmost character is ignored.
std::string from_hex(std::string_view text);

// Two upper-case hex digits per byte, in order.
std::string hex_text(std::span<const std::uint8_t> bytes);
std::string hex_text(std::string_view bytes);

} // namespace util
