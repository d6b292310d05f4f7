// The fixed-size frame in which a client describes, drives and hears back
// from a generic device (a joystick or wheel it mirrors on the host). Frames
// travel inside input packets towards the host and inside gamepad feedback
// messages towards the client.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// Multi-byte fields are little-endian on the wire, as on this host.
static_assert(std::endian::native == std::endian::little);

struct zvq_gd_frame {
  std::uint8_t version;  // always 1
  std::uint8_t kind;     // platf::generic::frame_kind_e, 1..12
  std::uint8_t index;    // device slot of the session, 0..7
  std::uint8_t status;   // 0..4, meaning per kind
  std::uint32_t token;   // never 0: one incarnation of the device in its slot
  // Bytes 8..111: the kind's 32-bit word (sequence number, request id or
  // layout version) in 8..11, then its payload.
  std::uint8_t body[104];
};
static_assert(sizeof(zvq_gd_frame) == 112);

namespace platf::generic {
inline constexpr std::size_t frame_size = sizeof(zvq_gd_frame);
} // namespace platf::generic
