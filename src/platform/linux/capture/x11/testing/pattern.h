// The picture the test client puts on the screen: every pixel's colour follows
// from its desktop position and a seed, so a captured frame can be checked
// pixel by pixel.
#pragma once

#include <cstdint>

namespace vt::test {

// 0x00RRGGBB of the desktop pixel (x, y).
inline std::uint32_t pattern_pixel(int x, int y, int seed) {
  const auto r = static_cast<std::uint32_t>(x * 7 + seed) & 0xFF;
  const auto g = static_cast<std::uint32_t>(y * 5 + seed * 3) & 0xFF;
  const auto b = static_cast<std::uint32_t>((x ^ y) + seed * 11) & 0xFF;
  return r << 16 | g << 8 | b;
}

} // namespace vt::test
