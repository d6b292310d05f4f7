/*
 * Draws random 16-byte identifiers and converts bytes to and from hex text. Writing goes through
 * append_hex, so identifiers and dumps share the same digits, high nibble first. Reading is split
 * in two: uuid_from_hex32 is strict and refuses what uuid_t::string writes, while from_hex skips
 * the dashes and reads it back.
 */
#include "src/core/uuid.h"

#include <cstring>
#include <random>

namespace util {

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

void append_hex(std::string &text, std::uint8_t byte) {
  text += hex_digits[byte >> 4];
  text += hex_digits[byte & 0x0f];
}

// The value of a convertible character, or -1.
int digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 10;
  }
  return -1;
}

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

} // namespace

uuid_t uuid_t::generate() {
  // Every byte straight from the random device: identifiers drawn from a
  // small seed would repeat across hosts and runs.
  std::random_device device;
  uuid_t id;
  // Four draws of four bytes. The array size must stay a multiple of 4, or the last memcpy would
  // write past its end.
  for (std::size_t i = 0; i < id.bytes.size(); i += 4) {
    const std::uint32_t value = device();
    std::memcpy(id.bytes.data() + i, &value, sizeof(value));
  }
  id.bytes[7] &= 0x2f;
  id.bytes[9] &= 0x9f;
  return id;
}

std::string uuid_t::string() const {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    append_hex(text, bytes[i]);
  }
  return text;
}

std::string uuid_from_hex32(std::string_view text) {
  if (text.size() != 32) {
    return {};
  }
  std::string bytes(16, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = lower_hex_value(text[2 * i]);
    const int low = lower_hex_value(text[2 * i + 1]);
    // One bad digit discards the bytes already converted.
    if (high < 0 || low < 0) {
      return {};
    }
    bytes[i] = static_cast<char>(high << 4 | low);
  }
  return bytes;
}

std::string from_hex(std::string_view text) {
  std::string values;
  values.reserve(text.size());
  for (const char c : text) {
    if (const int v = digit_value(c); v >= 0) {
      values += static_cast<char>(v);
    }
  }
  // Pairs count from the end, so an odd leading value is the one dropped.
  const std::size_t skip = values.size() % 2;
  std::string bytes;
  bytes.reserve(values.size() / 2);
  // Written as i + 1 < size because size - 1 would wrap around when no character was usable.
  for (std::size_t i = skip; i + 1 < values.size(); i += 2) {
    // Values above 15 overlap the high digit and are cut to a byte: "zz" is 35 and 35, so 0x230 |
    // 0x23 = 0x233, kept as 0x33.
    bytes += static_cast<char>((values[i] << 4 | values[i + 1]) & 0xff);
  }
  return bytes;
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    append_hex(text, byte);
  }
  return text;
}

std::string hex_text(std::string_view bytes) {
  return hex_text(std::span<const std::uint8_t>{reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()});
}

} // namespace util
