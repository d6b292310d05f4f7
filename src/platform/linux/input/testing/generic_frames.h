// Generic-device frames as a client builds them, and the fields of the host's
// frames, laid out from the wire description (offsets from the frame's
// first byte, little-endian), for the tests and the fuzz target that drive
// the devices without the control stream.
#pragma once

#include "src/platform/generic_frame.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace platf::generic::testing {

// The type of `value` decides how many bytes are written, so it has to match the width of the
// field. memcpy allows any offset, aligned or not, and writes the bytes in the host's own order.
// Nothing checks the range: `at` plus the size must stay within the frame.
template <class T>
void put_at(zvq_gd_frame &frame, std::size_t at, T value) {
  std::memcpy(reinterpret_cast<std::uint8_t *>(&frame) + at, &value, sizeof value);
}

// T cannot be deduced from the arguments, so the caller names the field's type, as in
// at<std::uint32_t>(f, 8).
template <class T>
T at(const zvq_gd_frame &frame, std::size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const std::uint8_t *>(&frame) + offset, sizeof value);
  return value;
}

inline zvq_gd_frame client_frame(std::uint8_t kind, std::uint8_t index, std::uint32_t token, std::uint32_t word,
                                 std::uint8_t status = 0) {
  // The frame starts zeroed, so whatever a builder leaves unset goes out as 0. The word at offset
  // 8 depends on the kind: a sequence number for state and keepalive frames, the request for a
  // result, 1 for a create frame and 0 for a remove frame.
  zvq_gd_frame f {};
  f.version = 1;
  f.kind = kind;
  f.index = index;
  f.status = status;
  f.token = token;
  put_at(f, 8, word);
  return f;
}

struct create_t {
  std::uint8_t index = 0;
  std::uint32_t token = 1;
  std::uint8_t axes = 0;
  std::uint8_t buttons = 0;
  std::uint8_t hats = 0;
  std::uint8_t type = 2;  // 1 wheel, 2 joystick
  std::uint16_t product = 0;
  std::uint16_t version = 0;
  std::uint32_t effects = 0;
  std::uint32_t waveforms = 0;
  std::uint16_t max_effects = 0;
  std::uint8_t ff_axes = 0;
  std::uint8_t ff_extras = 0;
  std::string name;
  std::uint8_t remap = 0;
  std::array<std::int16_t, 16> initial {};
};

inline zvq_gd_frame create_frame(const create_t &c) {
  auto f = client_frame(1, c.index, c.token, 1);
  // The four single bytes fill offsets 12 to 15 in this order.
  const std::uint8_t counts[] {c.axes, c.buttons, c.hats, c.type};
  std::memcpy(reinterpret_cast<std::uint8_t *>(&f) + 12, counts, sizeof counts);
  put_at(f, 16, c.product);
  put_at(f, 18, c.version);
  put_at(f, 20, c.effects);
  put_at(f, 24, c.waveforms);
  put_at(f, 28, c.max_effects);
  put_at(f, 30, c.ff_axes);
  put_at(f, 31, c.ff_extras);
  // A longer name is cut to 39 bytes, offsets 32 to 70, so it cannot run into the remap byte at
  // 71. No terminator is written; after a shorter name the zeroed frame supplies it.
  std::memcpy(reinterpret_cast<std::uint8_t *>(&f) + 32, c.name.data(), std::min<std::size_t>(c.name.size(), 39));
  put_at(f, 71, c.remap);
  for (std::size_t i = 0; i < c.initial.size(); ++i) {
    put_at(f, 72 + 2 * i, c.initial[i]);
  }
  return f;
}

// The lists are not checked for length, so the caller keeps to the layout: 16 values fill offsets
// 12 to 43, buttons 0 to 127 fill 44 to 59, and the hats follow from 60. A 17th value would land
// in the button bits.
inline zvq_gd_frame state_frame(std::uint8_t index, std::uint32_t token, std::uint32_t sequence,
                                std::initializer_list<std::int16_t> values, std::initializer_list<int> pressed = {},
                                std::initializer_list<std::uint8_t> hats = {}) {
  auto f = client_frame(2, index, token, sequence);
  std::size_t i = 0;
  for (const auto v : values) {
    put_at(f, 12 + 2 * i++, v);
  }
  auto *bytes = reinterpret_cast<std::uint8_t *>(&f);
  for (const int b : pressed) {
    // Button 10 is bit 2 of byte 45. The bits are or-ed in, so the order of the list and repeated
    // buttons make no difference.
    bytes[44 + b / 8] |= static_cast<std::uint8_t>(1 << (b % 8));
  }
  i = 0;
  for (const auto h : hats) {
    bytes[60 + i++] = h;
  }
  return f;
}

inline zvq_gd_frame keepalive_frame(std::uint8_t index, std::uint32_t token, std::uint32_t sequence) {
  return client_frame(10, index, token, sequence);
}
inline zvq_gd_frame result_frame(std::uint8_t index, std::uint32_t token, std::uint32_t request,
                                 std::uint8_t status = 0) {
  return client_frame(4, index, token, request, status);
}
inline zvq_gd_frame remove_frame(std::uint8_t index, std::uint32_t token) {
  return client_frame(3, index, token, 0);
}

// A host frame's header as "kind index status token word byte12", in decimal.
inline std::string header_of(const zvq_gd_frame &f) {
  // to_string prints the one-byte fields as numbers, where a stream would print characters.
  // client_frame(4, 2, 7, 9) reads "4 2 0 7 9 0".
  return std::to_string(f.kind) + " " + std::to_string(f.index) + " " + std::to_string(f.status) + " " +
         std::to_string(f.token) + " " + std::to_string(at<std::uint32_t>(f, 8)) + " " +
         std::to_string(at<std::uint8_t>(f, 12));
}

} // namespace platf::generic::testing
