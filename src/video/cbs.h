// Reading and rewriting of H.264 and HEVC parameter sets (SPS, VPS) in encoded
// packets: the colour and buffering fields of the VUI, and the HEVC conformance
// window. Our own bitstream reader and writer; nothing here throws, failures
// log at error level and give empty results.
#pragma once

#include "src/core/utility.h"

#include <cstdint>
#include <optional>

struct AVCodecContext;
struct AVPacket;

namespace cbs {

// A parameter set as it was found in a packet and its rewritten form, each a
// complete NAL unit (start code included). A failed write leaves a buffer empty.
struct nal_t {
  util::buffer_t<std::uint8_t> new_nal;
  util::buffer_t<std::uint8_t> old_nal;
};

struct hevc_t {
  nal_t vps;
  nal_t sps;
};

// Conformance-window offsets in chroma units.
struct conformance_window_t {
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  std::uint16_t top = 0;
  std::uint16_t bottom = 0;
};

// The H.264 SPS of the packet with the VUI the session's colour settings need.
nal_t make_sps_h264(const AVCodecContext *ctx, const AVPacket *packet);
// The HEVC VPS and SPS of the packet, rewritten likewise (with the conformance
// window fixed to the stream size).
hevc_t make_sps_hevc(const AVCodecContext *ctx, const AVPacket *packet);
// Only the conformance window of the HEVC SPS; present when it was changed.
std::optional<nal_t> make_sps_hevc_crop(const AVCodecContext *ctx, const AVPacket *packet);
// Whether the SPS that the packet's pictures use carries VUI parameters.
// codec_id: 27 (H.264) or 173 (HEVC).
bool validate_sps(const AVPacket *packet, int codec_id);
// Offsets that crop the coded size to the display size; empty when no crop is
// needed or none can express it.
std::optional<conformance_window_t> conformance_window_offsets(
  int coded_width, int coded_height, int display_width, int display_height,
  int chroma_format_idc, bool separate_colour_plane_flag);

} // namespace cbs
