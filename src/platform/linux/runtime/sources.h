// What capture discovery found: the window system the host runs under and the
// capture sources that can deliver a picture. Written only by discovery
// (platf::discover_capture_sources), which runs while no display exists; read
// by the display factory, the back-ends and cursor wake.
#pragma once

#include <atomic>
#include <cstdint>

namespace platf {

enum class window_system_e : int {
  none = 0,
  x11 = 1,
  wayland = 2,
};

// Capture sources as bits, in the order the display factory prefers them.
enum class source_e : std::uint64_t {
  nvfbc = 1,    // NVIDIA NvFBC
  wayland = 2,  // a compositor's wlr-screencopy
  kms = 4,      // DRM/KMS planes
  x11 = 8,      // an X server
};

extern std::atomic<window_system_e> window_system;
// A set of source_e bits.
extern std::atomic<std::uint64_t> sources;

inline bool has_source(source_e source) {
  return (sources.load() & static_cast<std::uint64_t>(source)) != 0;
}

} // namespace platf
