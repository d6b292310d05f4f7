// HDR static metadata of a captured display and the HDR state a session posts
// to its control stream (mail id "hdr").
#pragma once

#include <cstdint>

namespace video {

// Thirteen unsigned 16-bit values in host byte order, no padding: the control
// stream sends these 26 bytes verbatim. The first twelve are the display's
// static metadata in its own units and primary order, never converted.
struct hdr_metadata_t {
  struct xy_t {
    std::uint16_t x;
    std::uint16_t y;
  };
  xy_t display_primaries[3];
  xy_t white_point;
  std::uint16_t max_display_luminance;
  std::uint16_t min_display_luminance;
  std::uint16_t max_content_light_level;
  std::uint16_t max_frame_average_light_level;
  std::uint16_t reserved;  // always 0
};
static_assert(sizeof(hdr_metadata_t) == 26, "the control stream sends the record as it lies in memory");

// Created zero-filled; `metadata` is meaningful only when `enabled`.
struct hdr_info_raw_t {
  bool enabled = false;
  hdr_metadata_t metadata{};
};

} // namespace video
