// Destination buffers for the Wayland grabber without a GPU: memory files of
// a chosen stride and modifier, which the test compositor maps and fills as
// it would a DMA-BUF.
//
//   wl::testing::memfd_options_t options;            // linear, rows of 256 bytes
//   wl::set_buffer_allocator_for_test(wl::testing::memfd_allocator(options));
#pragma once

#include "src/platform/linux/capture/wlr/grabber_wlr.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace wl::testing {

struct memfd_options_t {
  std::uint32_t stride_alignment = 256;  // rows are padded to a multiple of it
  std::uint64_t modifier = 0;            // DRM_FORMAT_MOD_LINEAR
  bool fail_open = false;                // as a render node that cannot be opened
  bool fail_create = false;
  bool fail_export = false;
  // Buffer objects alive now, across every allocator made from these options.
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
};

// A factory for set_buffer_allocator_for_test.
allocator_factory_t memfd_allocator(memfd_options_t options);

} // namespace wl::testing
