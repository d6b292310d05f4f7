// Key-frame parameter-set replacement: an encode session attaches to a key
// frame pairs of old bytes (a parameter set as the encoder wrote it) and new
// bytes (the rewritten form the client is to receive); the video sender applies
// them with replace_nal before packetising the frame.
//
// Frames may be Annex B (start codes 00 00 01 / 00 00 00 01) or units preceded
// by big-endian length fields of 1 to 4 bytes. The inputs are never changed;
// a replacement that does not apply gives an unchanged copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace stream {

using byte_view_t = std::span<const std::uint8_t>;

// The frame with old replaced by new: directly where old stands in the first
// 4096 bytes at a unit boundary, else in place of the first unit of new's
// parameter-set type (H.264 SPS/PPS, HEVC VPS/SPS/PPS). Old and new may carry a
// start code or a length field.
std::vector<std::uint8_t> replace_nal(byte_view_t frame, byte_view_t old_bytes, byte_view_t new_bytes);

// The frame with its first NAL unit of `type` replaced by `unit` (no start code
// or length field of its own), or empty when the frame holds no such unit.
std::optional<std::vector<std::uint8_t>> replace_nal_by_type(byte_view_t frame, bool hevc, int type, byte_view_t unit);

} // namespace stream
