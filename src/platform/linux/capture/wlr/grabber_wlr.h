// Single frames of one output through wlr-screencopy, copied by the compositor
// into DMA-BUF buffers the host allocates itself and hands over as
// linux-dmabuf wl_buffers. Only the DMA-BUF path exists: a compositor that
// offers shared memory only is refused.
//
//   grabber.listen(manager, dmabuf, output, cursor);   // status WAITING
//   while (grabber.status == wl::dmabuf_t::WAITING) display.dispatch(ms);
//   if (grabber.status == wl::dmabuf_t::READY) use(grabber.current_frame->sd);
//
// Threads: the owner's thread only (the capture thread); every handler runs
// inside its display_t::dispatch.
#pragma once

#include "src/platform/linux/graphics/egl.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

struct wl_buffer;
struct wl_output;
struct zwlr_screencopy_frame_v1;
struct zwlr_screencopy_manager_v1;
struct zwp_linux_buffer_params_v1;
struct zwp_linux_dmabuf_v1;

namespace wl {

// One frame: a single-plane DMA-BUF surface that owns its descriptors.
struct frame_t {
  // Closes every descriptor that is not -1 and sets it to -1.
  void release();

  egl::dmabuf_descriptor_t sd;
};

// ---------------------------------------------------------------------------
// Destination buffers: GBM on the render node in the host; tests and
// benchmarks hand memory of their own.

// One allocated buffer; destroying it releases the allocation (an exported
// descriptor keeps the memory alive).
class buffer_object_t {
public:
  virtual ~buffer_object_t() = default;
  // A new descriptor of the buffer, owned by the caller; negative on failure.
  virtual int export_fd() = 0;
  virtual std::uint32_t stride() = 0;
  virtual std::uint64_t modifier() = 0;
};

class buffer_allocator_t {
public:
  virtual ~buffer_allocator_t() = default;
  // Opens the device once; false (logged) when it cannot be had.
  virtual bool open() = 0;
  // A buffer for pictures of the DRM format; null when none can be made.
  virtual std::unique_ptr<buffer_object_t> create(std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t format) = 0;
};

// GBM on the platform's render node.
std::unique_ptr<buffer_allocator_t> make_gbm_allocator();

// Every grabber made afterwards takes its allocator from the factory; an
// empty one puts GBM back. Tests and benchmarks only, while no grabber exists.
using allocator_factory_t = std::function<std::unique_ptr<buffer_allocator_t>()>;
void set_buffer_allocator_for_test(allocator_factory_t factory);

// ---------------------------------------------------------------------------

// The grabber. Its listener data is the object itself, so it never moves.
class dmabuf_t {
public:
  enum status_e : std::int32_t {
    WAITING = 0,  // a frame was requested and has no outcome yet
    READY = 1,    // the last request completed (also after construction)
    FAILED = 2,   // the last request failed
  };

  dmabuf_t();
  ~dmabuf_t();
  dmabuf_t(const dmabuf_t &) = delete;
  dmabuf_t &operator=(const dmabuf_t &) = delete;

  // Requests one frame of the output (dmabuf may be null: then only a
  // shared-memory offer could be made, which is refused). A request still
  // pending is abandoned first, with its buffer: its late events never reach
  // this one. The outcome shows in status.
  void listen(zwlr_screencopy_manager_v1 *manager, zwp_linux_dmabuf_v1 *dmabuf, wl_output *output,
              bool blend_cursor);

  // Frame events.
  void on_buffer(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t stride);
  void on_flags(std::uint32_t flags);
  void on_ready(zwlr_screencopy_frame_v1 *frame);
  void on_failed(zwlr_screencopy_frame_v1 *frame);
  void on_linux_dmabuf(std::uint32_t format, std::uint32_t width, std::uint32_t height);
  void on_buffer_done(zwlr_screencopy_frame_v1 *frame);
  // Buffer-parameter events.
  void buffer_created(zwlr_screencopy_frame_v1 *frame, zwp_linux_buffer_params_v1 *params, wl_buffer *buffer);
  void buffer_failed(zwlr_screencopy_frame_v1 *frame, zwp_linux_buffer_params_v1 *params);

  status_e status = READY;
  std::array<frame_t, 2> frames;
  // The last completed frame. Its owner may take the descriptors (copy them
  // out and set them to -1); those not taken are closed when the next frame
  // completes or the grabber goes.
  frame_t *current_frame = &frames[0];

private:
  struct shm_offer_t {
    bool supported = false;
    std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  };
  struct dmabuf_offer_t {
    bool supported = false;
    std::uint32_t format = 0, width = 0, height = 0;
  };

  frame_t &next_frame() { return current_frame == &frames[0] ? frames[1] : frames[0]; }
  bool init_gbm();
  void copy_into_new_buffer(zwlr_screencopy_frame_v1 *frame);
  // Destroys what the request in flight made, except its frame record.
  void drop_buffer();
  void fail(const char *why);
  void finish(status_e outcome);

  zwp_linux_dmabuf_v1 *dmabuf_ = nullptr;  // not owned
  shm_offer_t shm_;
  dmabuf_offer_t dmabuf_offer_;
  std::unique_ptr<buffer_allocator_t> allocator_;
  bool allocator_open_ = false;
  std::unique_ptr<buffer_object_t> bo_;
  wl_buffer *buffer_ = nullptr;
  // The request in flight and its buffer parameters (until created or failed).
  zwlr_screencopy_frame_v1 *frame_ = nullptr;
  zwp_linux_buffer_params_v1 *params_ = nullptr;
  bool y_invert_ = false;
};

} // namespace wl
