// The VA-API encode devices behind va.h, for the module and its tests.
#pragma once

#include "src/core/utility.h"
#include "src/platform/linux/graphics/color_converter.h"
#include "src/platform/linux/graphics/egl.h"
#include "src/platform/linux/runtime/gpu_libraries.h"
#include "src/platform/linux/va/query.h"

#include <cstdint>
#include <memory>
#include <optional>

struct AVHWDeviceContext;

namespace va {

// An owned descriptor (-1: none), closed on release.
class owned_fd_t {
public:
  owned_fd_t() = default;
  owned_fd_t(const owned_fd_t &) = delete;
  owned_fd_t &operator=(const owned_fd_t &) = delete;
  ~owned_fd_t() { reset(); }

  int get() const { return fd_; }
  // Takes `fd` (which then holds -1), closing the one held before.
  void take(int &fd);
  void reset();

private:
  int fd_ = -1;
};

inline void destroy_gbm(gbm_device *device) {
  if (device) {
    egl::gbm_device_destroy(device);
  }
}
using gbm_t = util::uniq_ptr<gbm_device, destroy_gbm>;
using frame_t = util::uniq_ptr<AVFrame, platf::free_frame>;

// The device's `data` hook: opens a VA display on a duplicate of the device's
// render node and makes FFmpeg's VAAPI device context on it (*out). 0, -1, or
// FFmpeg's error from initialising the context (then *out still holds it, and
// releasing it releases the display and the duplicate).
int init_hwdevice(platf::avcodec_encode_device_t *device, AVBufferRef **out);
// The free callback of that context: terminates the display, closes the duplicate.
void destroy_display(AVHWDeviceContext *ctx);

// libva's message callback: the text as one record of the logger (a
// logging::logger_t) given as user context, without its final line break.
void log_va_message(void *logger, const char *message);

// Whether the display offers an encode entry point (slice or low-power slice)
// for the profile; an error line and false when the query fails.
bool has_encode_entrypoint(query_t &query, VAProfile profile);
// What va::validate asks of an initialised display, for an offered HEVC mode.
bool encodes_required_codecs(query_t &query, int hevc_mode);

class va_t : public platf::avcodec_encode_device_t {
public:
  // Takes `render_fd` first (the caller's variable holds -1 from then on),
  // then makes the GBM device, the EGL display and its context, which stays
  // current on this thread. 0 or -1 (logged).
  int init(int width, int height, int &render_fd);

  void apply_colorspace() override;
  // Takes the frame only on 0; on failure the caller keeps it, and the
  // device its previous frame, converter and target.
  int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;
  void init_codec_options(AVCodecContext *ctx, AVDictionary **options) override;

  // Whether the display lists the profile; an error line and false when the query fails.
  bool is_va_profile_supported(VAProfile profile);
  // The first of low-power slice, slice and picture encoding the profile
  // offers; 0 for none, or when the query fails (an error line).
  VAEntrypoint select_va_entrypoint(VAProfile profile);

  int render_fd() const { return render_fd_.get(); }
  const egl::nv12_target_t *target_for_test() const { return target_ ? &*target_ : nullptr; }
  // Tests: answers for a display this machine cannot open.
  void set_query_for_test(std::unique_ptr<query_t> query) { query_ = std::move(query); }
  // Tests: an EGL display and context made elsewhere, in place of init's.
  void set_gpu_for_test(egl::display_t display, egl::context_t ctx, int width, int height);

protected:
  friend int init_hwdevice(platf::avcodec_encode_device_t *device, AVBufferRef **out);

  EGLDisplay egl_display() const { return egl_display_.get(); }

  // Of FFmpeg's device context (not owned); null until the hook opened it.
  VADisplay display_ = nullptr;
  std::unique_ptr<query_t> query_;

  // Declared in the reverse of the release order: target, converter, frame,
  // context, EGL display, GBM device, render node.
  owned_fd_t render_fd_;
  gbm_t gbm_;
  egl::display_t egl_display_;
  std::optional<egl::context_t> ctx_;
  frame_t hwframe_;
  std::optional<egl::color_converter_t> converter_;
  std::optional<egl::nv12_target_t> target_;

  int width_ = 0;
  int height_ = 0;
};

// Pictures in system memory, uploaded per frame.
class va_ram_t : public va_t {
public:
  int convert(platf::img_t &img) override;
};

// DMA-BUF pictures (egl::img_descriptor_t), imported once per new sequence
// and cropped at the display's offsets.
class va_vram_t : public va_t {
public:
  va_vram_t(int offset_x, int offset_y) : offset_x_(offset_x), offset_y_(offset_y) {}
  int convert(platf::img_t &img) override;

private:
  std::uint64_t last_sequence_ = 0;
  std::optional<egl::rgb_image_t> source_;  // goes before the base's EGL display
  int offset_x_ = 0;
  int offset_y_ = 0;
};

} // namespace va
