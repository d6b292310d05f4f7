/*
 * Backs capture buffers with memory files instead of GPU memory. The options travel by copy from
 * the factory into the allocators it makes and on into their buffer objects, but all copies share
 * one live counter, so a test can see whether buffers were released.
 */
#include "src/platform/linux/capture/wlr/testing/memfd_allocator.h"

#include "src/core/logging.h"

#include <sys/mman.h>
#include <unistd.h>

namespace wl::testing {

namespace {

class memfd_object_t : public buffer_object_t {
public:
  memfd_object_t(int fd, std::uint32_t stride, const memfd_options_t &options)
      : fd_(fd), stride_(stride), options_(options) {
    ++*options_.live;
  }
  ~memfd_object_t() override {
    close(fd_);
    --*options_.live;
  }
  // Each export is a new descriptor for the same memory: the receiver closes its own, while fd_
  // stays open until this object is destroyed.
  int export_fd() override { return options_.fail_export ? -1 : dup(fd_); }
  std::uint32_t stride() override { return stride_; }
  std::uint64_t modifier() override { return options_.modifier; }

private:
  int fd_;
  std::uint32_t stride_;
  memfd_options_t options_;
};

class memfd_allocator_t : public buffer_allocator_t {
public:
  explicit memfd_allocator_t(memfd_options_t options) : options_(std::move(options)) {}

  bool open() override {
    if (options_.fail_open) {
      BOOST_LOG(logging::error) << "[wayland] Failed to open DRM render node: (test)";
      return false;
    }
    return true;
  }

  std::unique_ptr<buffer_object_t> create(std::uint32_t width, std::uint32_t height, std::uint32_t) override {
    if (options_.fail_create) {
      return nullptr;
    }
    // An alignment of zero counts as 1, since the next line divides by it.
    const std::uint32_t align = options_.stride_alignment ? options_.stride_alignment : 1;
    // Rounds the row up to the alignment: width 65 needs 260 bytes, and with 256 the stride is
    // (260 + 255) / 256 * 256 = 512.
    const std::uint32_t stride = (width * 4 + align - 1) / align * align;
    const int fd = memfd_create("vt-wlr-frame", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(stride) * height) != 0) {
      if (fd >= 0) {
        close(fd);
      }
      return nullptr;
    }
    return std::make_unique<memfd_object_t>(fd, stride, options_);
  }

private:
  memfd_options_t options_;
};

} // namespace

allocator_factory_t memfd_allocator(memfd_options_t options) {
  return [options] { return std::make_unique<memfd_allocator_t>(options); };
}

} // namespace wl::testing
