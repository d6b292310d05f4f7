/*
 * Captures single output frames through wlr-screencopy into DMA-BUFs allocated here, one new
 * buffer per request. listen() starts a request, the frame events record what the compositor
 * offers, and buffer_done allocates a buffer and asks for a wl_buffer around it. Its creation
 * triggers the copy, and ready makes the filled record the current one. Both listener tables only
 * forward to the dmabuf_t, where the handlers that advance or end a request first compare the
 * event's objects with frame_ and params_. An outcome goes through finish(), which destroys the
 * frame object and sets the status the owner polls.
 */
#include "src/platform/linux/capture/wlr/grabber_wlr.h"

#include "src/core/logging.h"
#include "src/platform/linux/runtime/render_device.h"

#include <linux-dmabuf-unstable-v1-client-protocol.h>
#include <wayland-client.h>
#include <wlr-screencopy-unstable-v1-client-protocol.h>

#include <fcntl.h>
#include <gbm.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace wl {

namespace {

// The cast holds because listen() registers the grabber itself as the frame's listener data; the
// parameter handlers reach the same pointer through the frame's user data.
dmabuf_t &grabber_of(void *data) {
  return *static_cast<dmabuf_t *>(data);
}

// libwayland keeps a pointer to a listener table and makes no copy, so the table must have static
// storage.
const zwlr_screencopy_frame_v1_listener frame_listener = {
  .buffer = [](void *data, zwlr_screencopy_frame_v1 *, std::uint32_t format, std::uint32_t width,
               std::uint32_t height,
               std::uint32_t stride) { grabber_of(data).on_buffer(format, width, height, stride); },
  .flags = [](void *data, zwlr_screencopy_frame_v1 *, std::uint32_t flags) { grabber_of(data).on_flags(flags); },
  // The time stamp is not used: the pipeline stamps frames itself.
  .ready = [](void *data, zwlr_screencopy_frame_v1 *frame, std::uint32_t, std::uint32_t,
              std::uint32_t) { grabber_of(data).on_ready(frame); },
  .failed = [](void *data, zwlr_screencopy_frame_v1 *frame) { grabber_of(data).on_failed(frame); },
  // Only sent after copy_with_damage, which is never asked for.
  .damage = [](void *, zwlr_screencopy_frame_v1 *, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
  .linux_dmabuf = [](void *data, zwlr_screencopy_frame_v1 *, std::uint32_t format, std::uint32_t width,
                     std::uint32_t height) { grabber_of(data).on_linux_dmabuf(format, width, height); },
  .buffer_done = [](void *data, zwlr_screencopy_frame_v1 *frame) { grabber_of(data).on_buffer_done(frame); },
};

// Its data is the request's frame object, whose user data is the grabber.
const zwp_linux_buffer_params_v1_listener params_listener = {
  .created =
    [](void *data, zwp_linux_buffer_params_v1 *params, wl_buffer *buffer) {
      // The frame is still alive here: drop_buffer() destroys the parameters before a request with
      // pending ones loses its frame, and a destroyed proxy gets no more events.
      auto *frame = static_cast<zwlr_screencopy_frame_v1 *>(data);
      grabber_of(zwlr_screencopy_frame_v1_get_user_data(frame)).buffer_created(frame, params, buffer);
    },
  .failed =
    [](void *data, zwp_linux_buffer_params_v1 *params) {
      auto *frame = static_cast<zwlr_screencopy_frame_v1 *>(data);
      grabber_of(zwlr_screencopy_frame_v1_get_user_data(frame)).buffer_failed(frame, params);
    },
};

// ---------------------------------------------------------------------------
// GBM

class gbm_object_t : public buffer_object_t {
public:
  // Takes ownership of bo, which must not be null; create() wraps successful allocations only.
  explicit gbm_object_t(gbm_bo *bo) : bo_(bo) {}
  ~gbm_object_t() override { gbm_bo_destroy(bo_); }
  int export_fd() override { return gbm_bo_get_fd(bo_); }
  std::uint32_t stride() override { return gbm_bo_get_stride(bo_); }
  std::uint64_t modifier() override { return gbm_bo_get_modifier(bo_); }

private:
  gbm_bo *bo_;
};

// Owns the render node's descriptor and the GBM device on it. Buffers must be destroyed before
// their allocator, which dmabuf_t keeps by declaring allocator_ ahead of bo_.
class gbm_allocator_t : public buffer_allocator_t {
public:
  ~gbm_allocator_t() override {
    // The device goes first, since it uses the descriptor for as long as it lives.
    if (device_) {
      gbm_device_destroy(device_);
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  bool open() override {
    const std::string path = platf::get_render_device_path();
    // Close-on-exec: the applications the host starts must not inherit it.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      BOOST_LOG(logging::error) << "[wayland] Failed to open DRM render node: " << path;
      return false;
    }
    device_ = gbm_create_device(fd_);
    if (!device_) {
      // With fd_ back at -1 the destructor does not close the number again, and a later open() can
      // start over.
      close(std::exchange(fd_, -1));
      BOOST_LOG(logging::error) << "[wayland] Failed to create GBM device";
      return false;
    }
    return true;
  }

  std::unique_ptr<buffer_object_t> create(std::uint32_t width, std::uint32_t height, std::uint32_t format) override {
    // No modifier list: GBM picks the layout, which the parameters then name.
    gbm_bo *bo = gbm_bo_create(device_, width, height, format, GBM_BO_USE_RENDERING);
    return bo ? std::make_unique<gbm_object_t>(bo) : nullptr;
  }

private:
  int fd_ = -1;
  gbm_device *device_ = nullptr;
};

// Built on first use, so it does not depend on the initialisation order of other statics. It
// starts empty, which makes init_gbm() choose GBM.
allocator_factory_t &allocator_factory() {
  static allocator_factory_t factory;
  return factory;
}

} // namespace

std::unique_ptr<buffer_allocator_t> make_gbm_allocator() {
  return std::make_unique<gbm_allocator_t>();
}

void set_buffer_allocator_for_test(allocator_factory_t factory) {
  allocator_factory() = std::move(factory);
}

// A second call does nothing, as closed slots hold -1; callers rely on that and release records
// that may be empty.
void frame_t::release() {
  for (int &fd : sd.fds) {
    if (fd >= 0) {
      close(std::exchange(fd, -1));
    }
  }
}

// ---------------------------------------------------------------------------
// dmabuf_t

dmabuf_t::dmabuf_t() = default;

dmabuf_t::~dmabuf_t() {
  drop_buffer();
  if (frame_) {
    zwlr_screencopy_frame_v1_destroy(frame_);
  }
  for (auto &frame : frames) {
    frame.release();
  }
}

void dmabuf_t::listen(zwlr_screencopy_manager_v1 *manager, zwp_linux_dmabuf_v1 *dmabuf, wl_output *output,
                      bool blend_cursor) {
  if (frame_) {
    // The owner stopped waiting for it: nothing of it may reach the new one.
    drop_buffer();
    // Only the record being filled is emptied; current_frame keeps the last completed picture.
    next_frame().release();
    zwlr_screencopy_frame_v1_destroy(std::exchange(frame_, nullptr));
  }
  dmabuf_ = dmabuf;
  // Offers belong to one request: a stale one would make on_buffer_done() allocate with an earlier
  // frame's size and format.
  shm_.supported = false;
  dmabuf_offer_.supported = false;
  frame_ = zwlr_screencopy_manager_v1_capture_output(manager, blend_cursor ? 1 : 0, output);
  zwlr_screencopy_frame_v1_add_listener(frame_, &frame_listener, this);
  status = WAITING;
}

void dmabuf_t::on_buffer(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  shm_ = {true, format, width, height, stride};
}

void dmabuf_t::on_flags(std::uint32_t flags) {
  // Frames are never flipped: the flag only shows in the log.
  y_invert_ = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
  BOOST_LOG(logging::verbose) << "Frame flags: " << flags << (y_invert_ ? " (y_invert)" : "");
}

void dmabuf_t::on_linux_dmabuf(std::uint32_t format, std::uint32_t width, std::uint32_t height) {
  dmabuf_offer_ = {true, format, width, height};
}

// Chooses the path once the offers are complete. DMA-BUF needs both the offer and the dmabuf
// global; with dmabuf_ null, even a DMA-BUF offer ends in FAILED.
void dmabuf_t::on_buffer_done(zwlr_screencopy_frame_v1 *frame) {
  if (frame != frame_) {
    return;
  }
  if (dmabuf_offer_.supported && dmabuf_) {
    // A descriptor left from a request that failed halfway goes first.
    frame_t &next = next_frame();
    next.release();
    next.sd.fourcc = dmabuf_offer_.format;
    next.sd.width = static_cast<std::int32_t>(dmabuf_offer_.width);
    next.sd.height = static_cast<std::int32_t>(dmabuf_offer_.height);
    copy_into_new_buffer(frame);
    return;
  }
  if (shm_.supported) {
    BOOST_LOG(logging::warning) << "[wayland] SHM capture not implemented";
  } else {
    BOOST_LOG(logging::error) << "[wayland] No supported buffer types";
  }
  finish(FAILED);
}

// Runs on every DMA-BUF request, but makes the allocator once and stops calling open() after it
// succeeded. A failed open() is tried again with the next request.
bool dmabuf_t::init_gbm() {
  if (!allocator_) {
    const auto &factory = allocator_factory();
    allocator_ = factory ? factory() : make_gbm_allocator();
  }
  if (!allocator_open_) {
    allocator_open_ = allocator_->open();
  }
  return allocator_open_;
}

// Only starts the work: the answer arrives later as buffer_created(), which issues the copy, or
// buffer_failed(), which ends the request.
void dmabuf_t::copy_into_new_buffer(zwlr_screencopy_frame_v1 *frame) {
  if (!init_gbm()) {
    fail("Failed to initialize GBM");
    return;
  }
  bo_ = allocator_->create(dmabuf_offer_.width, dmabuf_offer_.height, dmabuf_offer_.format);
  if (!bo_) {
    fail("Failed to create GBM buffer");
    return;
  }
  const int fd = bo_->export_fd();
  if (fd < 0) {
    fail("Failed to get buffer FD");
    return;
  }
  const std::uint32_t stride = bo_->stride();
  const std::uint64_t modifier = bo_->modifier();
  frame_t &next = next_frame();
  // From here the record owns the descriptor, so the later failure paths must not close it
  // themselves.
  next.sd.fds[0] = fd;
  next.sd.pitches[0] = stride;
  next.sd.offsets[0] = 0;
  next.sd.modifier = modifier;

  params_ = zwp_linux_dmabuf_v1_create_params(dmabuf_);
  // The protocol carries the 64-bit modifier as two halves: 0x0100000000000002 goes out as
  // 0x01000000 and 0x00000002. libwayland sends a duplicate of fd, so the record's own stays open.
  zwp_linux_buffer_params_v1_add(params_, fd, 0, 0, stride, static_cast<std::uint32_t>(modifier >> 32),
                                 static_cast<std::uint32_t>(modifier & 0xffffffffu));
  zwp_linux_buffer_params_v1_add_listener(params_, &params_listener, frame);
  zwp_linux_buffer_params_v1_create(params_, static_cast<std::int32_t>(dmabuf_offer_.width),
                                    static_cast<std::int32_t>(dmabuf_offer_.height), dmabuf_offer_.format, 0);
}

void dmabuf_t::buffer_created(zwlr_screencopy_frame_v1 *frame, zwp_linux_buffer_params_v1 *params,
                              wl_buffer *buffer) {
  if (frame != frame_ || params != params_) {
    // Even an answer to another request brings a new wl_buffer that the client owns, so it is
    // destroyed here.
    wl_buffer_destroy(buffer);
    return;
  }
  buffer_ = buffer;
  zwp_linux_buffer_params_v1_destroy(std::exchange(params_, nullptr));
  zwlr_screencopy_frame_v1_copy(frame, buffer);
}

void dmabuf_t::buffer_failed(zwlr_screencopy_frame_v1 *frame, zwp_linux_buffer_params_v1 *params) {
  if (frame != frame_ || params != params_) {
    return;
  }
  // The descriptor placed in the next record stays there until it is reused.
  fail("[wayland] Failed to create buffer from params");
}

void dmabuf_t::on_ready(zwlr_screencopy_frame_v1 *frame) {
  if (frame != frame_) {
    return;
  }
  // Must be taken before current_frame moves, because next_frame() is whichever record
  // current_frame does not point at. With frames[0] current, frames[1] was filled; afterwards
  // frames[0], emptied, is next.
  frame_t &filled = next_frame();
  current_frame->release();
  current_frame = &filled;
  // The memory stays alive through the descriptor in the record.
  drop_buffer();
  finish(READY);
}

void dmabuf_t::on_failed(zwlr_screencopy_frame_v1 *frame) {
  if (frame != frame_) {
    return;
  }
  BOOST_LOG(logging::error) << "[wayland] Frame capture failed";
  drop_buffer();
  next_frame().release();
  finish(FAILED);
}

// Can be called at any stage of a request: each pointer is cleared as its object goes. Destroying
// params_ also cancels its outstanding answer.
void dmabuf_t::drop_buffer() {
  bo_.reset();
  if (buffer_) {
    wl_buffer_destroy(std::exchange(buffer_, nullptr));
  }
  if (params_) {
    zwp_linux_buffer_params_v1_destroy(std::exchange(params_, nullptr));
  }
}

void dmabuf_t::fail(const char *why) {
  BOOST_LOG(logging::error) << why;
  drop_buffer();
  finish(FAILED);
}

// Destroys the frame proxy, so a handler must not use its frame argument after this.
void dmabuf_t::finish(status_e outcome) {
  if (frame_) {
    zwlr_screencopy_frame_v1_destroy(std::exchange(frame_, nullptr));
  }
  status = outcome;
}

} // namespace wl
