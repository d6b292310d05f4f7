/*
 * Implements the VA-API encode device, from opening the display to drawing each captured image
 * into the encoder's surface. A device is first initialised with a render node, which gives it
 * GBM, EGL display and context; FFmpeg's hardware context is then built through the init_hwdevice
 * pointer left in `data`, and that step also supplies the query that init_codec_options and
 * set_frame depend on. set_frame exports the encoder surface and builds the target and converter,
 * and convert fails until both exist. The FFmpeg context owns the VA display and its own duplicate
 * of the descriptor, while the device merely borrows the display. validate stands apart: it opens
 * a short-lived display just to test which codecs can be encoded.
 */
#include "src/platform/linux/va/va.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/platform/linux/runtime/render_device.h"
#include "src/platform/linux/va/va_device.h"
#include "src/video/probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <fcntl.h>
#include <unistd.h>
#include <va/va_drm.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace va {

namespace {

std::string system_text(int err) {
  return std::system_category().message(err);
}

// The record FFmpeg's device context keeps as user data: the duplicate of the
// render node its VA display was opened on.
struct hwdevice_record_t {
  int fd;
};

// Accepts null. The VA display works through this descriptor, so terminate the display before
// calling this.
void free_record(hwdevice_record_t *record) {
  if (record) {
    if (record->fd >= 0) {
      close(record->fd);
    }
    av_free(record);
  }
}

// libva's error and info messages go to the host's loggers.
void route_messages(VADisplay display) {
  // The logger's address travels as libva's user context and log_va_message casts it back, so both
  // must agree on logging::logger_t.
  vaSetErrorCallback(display, &log_va_message, &logging::error);
  vaSetInfoCallback(display, &log_va_message, &logging::info);
}

// The file a descriptor refers to, for messages.
std::string path_of(int fd) {
  char buf[1024];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) {
    return "descriptor " + std::to_string(fd) + " (" + system_text(errno) + ")";
  }
  // readlink writes no terminating zero, so the string is built from the returned length.
  return std::string(buf, static_cast<std::size_t>(n));
}

// The profile a codec context encodes with; empty for one no VA driver encodes.
std::optional<VAProfile> profile_of(const AVCodecContext &ctx) {
  switch (ctx.codec_id) {
    case AV_CODEC_ID_H264:
      // The driver's H.264 encoder answers for every profile through High.
      return VAProfileH264High;
    case AV_CODEC_ID_HEVC:
      switch (ctx.profile) {
        case FF_PROFILE_HEVC_MAIN: return VAProfileHEVCMain;
        case FF_PROFILE_HEVC_MAIN_10: return VAProfileHEVCMain10;
        case FF_PROFILE_HEVC_REXT: {
          // This one FFmpeg profile covers several VA profiles, so the software pixel format's bit
          // depth decides: 8 gives Main 4:4:4, 10 gives Main 4:4:4 10. An unknown format counts as
          // depth 0 and, like 12 bits, yields no profile.
          const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(ctx.sw_pix_fmt);
          const int depth = desc ? desc->comp[0].depth : 0;
          if (depth == 8) {
            return VAProfileHEVCMain444;
          }
          if (depth == 10) {
            return VAProfileHEVCMain444_10;
          }
          return std::nullopt;
        }
        default: return std::nullopt;
      }
    case AV_CODEC_ID_AV1:
      switch (ctx.profile) {
        case FF_PROFILE_AV1_MAIN: return VAProfileAV1Profile0;
        case FF_PROFILE_AV1_HIGH: return VAProfileAV1Profile1;
        default: return std::nullopt;
      }
    default: return std::nullopt;
  }
}

// One attribute of (profile, entry point), or `fallback` when the query fails.
std::uint32_t attribute_or(query_t &query, VAProfile profile, VAEntrypoint entry, VAConfigAttribType type,
                           std::uint32_t fallback) {
  VAConfigAttrib attrib{};
  attrib.type = type;
  return query.config_attribute(profile, entry, attrib) == VA_STATUS_SUCCESS ? attrib.value : fallback;
}

// The exported surface's descriptors while set_frame holds them: those still
// held when it returns are closed, the fourth first.
class exported_fds_t {
public:
  explicit exported_fds_t(const VADRMPRIMESurfaceDescriptor &prime) {
    // The descriptor array has four slots, so a larger count from the driver is cut to 4. Unused
    // slots stay -1 and the destructor skips them.
    const std::uint32_t n = std::min<std::uint32_t>(prime.num_objects, 4);
    for (std::uint32_t i = 0; i < n; ++i) {
      fds_[i] = prime.objects[i].fd;
    }
  }
  // A copy would close the same descriptors a second time.
  exported_fds_t(const exported_fds_t &) = delete;
  exported_fds_t &operator=(const exported_fds_t &) = delete;
  ~exported_fds_t() {
    for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) {
      if (*it >= 0) {
        close(*it);
      }
    }
  }
  // egl::import_target sets the ones it takes to -1.
  std::array<int, 4> &get() { return fds_; }

private:
  std::array<int, 4> fds_{-1, -1, -1, -1};
};

} // namespace

// --- helpers ----------------------------------------------------------------

void owned_fd_t::take(int &fd) {
  // Closes what was held, then leaves -1 in the caller's variable, which is how the caller can
  // tell that ownership has moved.
  reset();
  fd_ = std::exchange(fd, -1);
}

void owned_fd_t::reset() {
  if (fd_ >= 0) {
    // The member is set to -1 as the descriptor is closed, so a repeated reset does nothing.
    close(std::exchange(fd_, -1));
  }
}

void log_va_message(void *logger, const char *message) {
  // A string_view must not be built from a null pointer, so a null message becomes an empty one.
  std::string_view text = message ? message : "";
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);  // the sink ends every record's line itself
  }
  BOOST_LOG(*static_cast<logging::logger_t *>(logger)) << text;
}

// True when the profile has a normal or low-power slice encoder. A failed query is logged and
// counts as no, and VAEntrypointEncPicture alone is not enough, although select_va_entrypoint
// would accept it.
bool has_encode_entrypoint(query_t &query, VAProfile profile) {
  std::vector<VAEntrypoint> entries;
  if (const VAStatus status = query.entrypoints(profile, entries); status != VA_STATUS_SUCCESS) {
    BOOST_LOG(logging::error) << "Couldn't query entrypoints: " << vaErrorStr(status);
    return false;
  }
  return std::any_of(entries.begin(), entries.end(),
                     [](VAEntrypoint e) { return e == VAEntrypointEncSlice || e == VAEntrypointEncSliceLP; });
}

bool encodes_required_codecs(query_t &query, int hevc_mode) {
  // Modes 0 and 1 ask for H.264 only; 2 adds HEVC Main, 3 HEVC Main 10 too.
  // AV1 is never required.
  bool result = has_encode_entrypoint(query, VAProfileH264Main);
  // Each further profile is queried only while the earlier ones passed, so the first missing one
  // settles the answer.
  if (result && hevc_mode > 1) {
    result = has_encode_entrypoint(query, VAProfileHEVCMain);
    if (result && hevc_mode > 2) {
      result = has_encode_entrypoint(query, VAProfileHEVCMain10);
    }
  }
  return result;
}

// --- the hardware device -----------------------------------------------------

int init_hwdevice(platf::avcodec_encode_device_t *base, AVBufferRef **out) {
  // The cast holds because va_t::init is what stores this function in `data`; the base object must
  // be a va_t.
  auto &device = static_cast<va_t &>(*base);
  // The context is reference counted and may outlive the device, so it gets a descriptor of its
  // own instead of sharing the device's.
  const int duplicate = dup(device.render_fd());
  if (duplicate < 0) {
    BOOST_LOG(logging::error) << "Couldn't duplicate the render node descriptor: " << system_text(errno);
    return -1;
  }
  auto *record = static_cast<hwdevice_record_t *>(av_mallocz(sizeof(hwdevice_record_t)));
  if (!record) {
    close(duplicate);
    return -1;
  }
  // The allocation is zeroed and 0 is a valid descriptor, so fd must be set before any path can
  // reach free_record.
  record->fd = duplicate;

  VADisplay display = vaGetDisplayDRM(duplicate);
  if (!display) {
    BOOST_LOG(logging::error) << "Couldn't open a va display from DRM with device: " << platf::get_render_device_path();
    free_record(record);
    return -1;
  }
  // Installed before vaInitialize so that messages from loading the driver reach the log too.
  route_messages(display);
  int major = 0;
  int minor = 0;
  if (const VAStatus status = vaInitialize(display, &major, &minor); status != VA_STATUS_SUCCESS) {
    BOOST_LOG(logging::error) << "Couldn't initialize va display: " << vaErrorStr(status);
    // Until the context's free callback is set, each failure path must release by hand, in this
    // order: display first, then the record with its descriptor.
    vaTerminate(display);
    free_record(record);
    return -1;
  }
  const char *vendor = vaQueryVendorString(display);
  BOOST_LOG(logging::info) << "vaapi vendor: " << (vendor ? vendor : "");

  *out = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VAAPI);
  if (!*out) {
    BOOST_LOG(logging::error) << "Failed to create FFMpeg hardware device context: out of memory";
    vaTerminate(display);
    free_record(record);
    return -1;
  }
  auto *ctx = reinterpret_cast<AVHWDeviceContext *>((*out)->data);
  // FFmpeg needs the display in place before av_hwdevice_ctx_init. Setting the free callback here
  // as well means that releasing *out cleans up even if that call fails.
  static_cast<AVVAAPIDeviceContext *>(ctx->hwctx)->display = display;
  ctx->user_opaque = record;
  ctx->free = &destroy_display;
  // From here the context owns the display and the duplicate.
  device.display_ = display;
  // The query borrows the display, so it must be dropped whenever the display goes, as the failure
  // path below does.
  device.query_ = make_libva_query(display);

  if (const int status = av_hwdevice_ctx_init(*out); status != 0) {
    char text[64]{};
    av_strerror(status, text, sizeof text);
    BOOST_LOG(logging::error) << "Failed to create FFMpeg hardware device context: " << text;
    // The caller's release of *out terminates the display.
    device.display_ = nullptr;
    device.query_.reset();
    return status;
  }
  return 0;
}

// Runs when FFmpeg frees the device context. The display is terminated while its descriptor is
// still open, and only then is the record freed.
void destroy_display(AVHWDeviceContext *ctx) {
  vaTerminate(static_cast<AVVAAPIDeviceContext *>(ctx->hwctx)->display);
  free_record(static_cast<hwdevice_record_t *>(ctx->user_opaque));
  ctx->user_opaque = nullptr;
}

// --- va_t --------------------------------------------------------------------

int va_t::init(int width, int height, int &render_fd) {
  // Taken before anything can fail, so the caller's variable is -1 after every outcome and the
  // device closes the descriptor.
  render_fd_.take(render_fd);
  // A function pointer, null while libgbm is not loaded.
  if (!egl::gbm_create_device) {
    BOOST_LOG(logging::warning) << "libgbm not initialized";
    return -1;
  }
  // Kept as an untyped pointer; whoever calls it must cast it back to init_hwdevice's exact
  // signature.
  data = reinterpret_cast<void *>(&init_hwdevice);

  // Released in reverse order of creation, since the context was made from the EGL display and
  // that from the GBM device.
  ctx_.reset();  // contexts and displays of an earlier init go first
  egl_display_.reset();
  gbm_.reset();
  // Cleared so that the message below cannot report an error left by some earlier call.
  errno = 0;
  gbm_.reset(egl::gbm_create_device(render_fd_.get()));
  if (!gbm_) {
    BOOST_LOG(logging::error) << "Couldn't create GBM device: [" << system_text(errno) << "]";
    return -1;
  }
  egl_display_ = egl::make_display(egl::native_display(gbm_.get()));
  if (!egl_display_) {
    return -1;
  }
  ctx_ = egl::make_context(egl_display_.get());
  if (!ctx_) {
    return -1;
  }
  // The size of the incoming images. set_frame passes it to the converter as the source size, next
  // to the frame's own size as the destination.
  width_ = width;
  height_ = height;
  return 0;
}

void va_t::set_gpu_for_test(egl::display_t display, egl::context_t ctx, int width, int height) {
  // The old context goes before the display it was made from is replaced.
  ctx_.reset();
  egl_display_ = std::move(display);
  ctx_.emplace(std::move(ctx));
  width_ = width;
  height_ = height;
}

void va_t::apply_colorspace() {
  // Without a converter the call does nothing and is not remembered, so it takes effect only after
  // a successful set_frame.
  if (converter_) {
    converter_->apply_colorspace(colorspace);
  }
}

// Dereferences query_, so init_hwdevice must have succeeded first. A failed query counts as
// unsupported.
bool va_t::is_va_profile_supported(VAProfile profile) {
  std::vector<VAProfile> profiles;
  if (const VAStatus status = query_->profiles(profiles); status != VA_STATUS_SUCCESS) {
    BOOST_LOG(logging::error) << "Failed to query VA profiles: " << vaErrorStr(status);
    return false;
  }
  return std::find(profiles.begin(), profiles.end(), profile) != profiles.end();
}

VAEntrypoint va_t::select_va_entrypoint(VAProfile profile) {
  std::vector<VAEntrypoint> entries;
  if (const VAStatus status = query_->entrypoints(profile, entries); status != VA_STATUS_SUCCESS) {
    BOOST_LOG(logging::error) << "Failed to query VA entrypoints: " << vaErrorStr(status);
    return VAEntrypoint(0);
  }
  // The order of this list is the preference, whatever order the driver reports: if it lists
  // EncSlice before EncSliceLP, the low-power one is still chosen. VAEntrypoint(0) means none was
  // found.
  for (VAEntrypoint wanted : {VAEntrypointEncSliceLP, VAEntrypointEncSlice, VAEntrypointEncPicture}) {
    if (std::find(entries.begin(), entries.end(), wanted) != entries.end()) {
      return wanted;
    }
  }
  return VAEntrypoint(0);
}

void va_t::init_codec_options(AVCodecContext *ctx, AVDictionary **options) {
  const auto profile = profile_of(*ctx);
  if (!profile) {
    BOOST_LOG(logging::error) << "Unknown encoder profile: " << ctx->profile;
    return;
  }
  // Without a query, a supported profile or an entry point, the function returns with the options
  // and the codec context untouched.
  if (!query_ || !is_va_profile_supported(*profile)) {
    return;
  }
  const VAEntrypoint entry = select_va_entrypoint(*profile);
  if (entry == VAEntrypoint(0)) {
    return;
  }
  const char *vendor = query_->vendor();

  if (entry == VAEntrypointEncSliceLP) {
    BOOST_LOG(logging::info) << "Using LP encoding mode";
    av_dict_set_int(options, "low_power", 1, 0);
  } else {
    BOOST_LOG(logging::info) << "Using normal encoding mode";
  }

  // The fallbacks are the cautious answers: no rate control bits leads to constant QP, and a
  // maximum of one slice. An attribute the driver marks VA_ATTRIB_NOT_SUPPORTED (0x80000000)
  // matches neither the CBR nor the VBR bit, and as a slice maximum it is too large to limit
  // anything.
  const std::uint32_t rc_bits = attribute_or(*query_, *profile, entry, VAConfigAttribRateControl, 0);
  const std::uint32_t max_slices = attribute_or(*query_, *profile, entry, VAConfigAttribEncMaxSlices, 1);
  if (max_slices < static_cast<std::uint32_t>(ctx->slices)) {
    BOOST_LOG(logging::info) << "Limiting slice count to encoder maximum: " << max_slices;
    ctx->slices = static_cast<int>(max_slices);
  }

  // The vendor may be null, so it is tested before strstr reads it.
  const bool strict = config::video.vaapi_strict_rc_buffer || (vendor && std::strstr(vendor, "Intel")) ||
                      ctx->codec_id == AV_CODEC_ID_AV1;
  if (strict) {
    // One frame's worth of bits. A zero frame rate leaves the size as it was.
    if (ctx->framerate.num != 0) {
      // bit_rate is 64-bit, so the product is too, and the division truncates: 20000000 bit/s at
      // 60000/1001 gives 20000000 * 1001 / 60000 = 333666 bits.
      ctx->rc_buffer_size = static_cast<int>(ctx->bit_rate * ctx->framerate.den / ctx->framerate.num);
    }
    // VBR wins when the driver offers both. The non-strict branch sets no rc_mode and leaves the
    // choice to FFmpeg.
    if (rc_bits & VA_RC_VBR) {
      BOOST_LOG(logging::info) << "Using VBR with single frame VBV size";
      av_dict_set(options, "rc_mode", "VBR", 0);
      return;
    }
    if (rc_bits & VA_RC_CBR) {
      BOOST_LOG(logging::info) << "Using CBR with single frame VBV size";
      av_dict_set(options, "rc_mode", "CBR", 0);
      return;
    }
    BOOST_LOG(logging::warning) << "Using CQP with single frame VBV size";
  } else if (rc_bits & (VA_RC_CBR | VA_RC_VBR)) {
    BOOST_LOG(logging::info) << "Using default rate control";
    return;
  } else {
    BOOST_LOG(logging::warning) << "Using CQP rate control";
  }
  // Reached only when the driver offers neither CBR nor VBR, whichever branch was taken; the other
  // cases have returned by now.
  av_dict_set_int(options, "qp", config::video.qp, 0);
}

int va_t::set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) {
  // A buffer is taken from the pool only if the frame has none yet, so a frame that already has a
  // surface keeps it.
  if (!frame || !hw_frames_ctx || (!frame->buf[0] && av_hwframe_get_buffer(hw_frames_ctx, frame, 0) < 0)) {
    BOOST_LOG(logging::error) << "Couldn't get hwframe for VAAPI";
    return -1;
  }
  // For VAAPI frames FFmpeg stores the surface ID itself in data[3]; it is a number held in a
  // pointer, not an address to read.
  const auto surface = static_cast<VASurfaceID>(reinterpret_cast<std::uintptr_t>(frame->data[3]));
  VADRMPRIMESurfaceDescriptor prime{};
  const VAStatus status = query_ ? query_->export_surface(surface, prime) : VA_STATUS_ERROR_INVALID_DISPLAY;
  if (status != VA_STATUS_SUCCESS) {
    BOOST_LOG(logging::error) << "Couldn't export va surface handle: [" << surface << "]: " << vaErrorStr(status);
    return -1;
  }
  // From here every return closes the descriptors that the import did not take.
  exported_fds_t fds(prime);
  // Must come before plane_descriptors, which reads layers 0 and 1 unconditionally.
  if (prime.num_layers != 2) {
    BOOST_LOG(logging::error) << "Invalid layer count for VA surface: expected 2, got " << prime.num_layers;
    return -1;
  }
  const auto planes = plane_descriptors(prime);
  // The plane descriptors carry the same descriptor numbers as fds, so fds has to stay alive until
  // the import has finished.
  auto target = egl::import_target(egl_display(), fds.get(), planes[0], planes[1]);
  if (!target) {
    return -1;
  }
  const auto *frames = reinterpret_cast<const AVHWFramesContext *>(hw_frames_ctx->data);
  // The new target and converter are both complete before any member changes, so a failure up to
  // here leaves the previous pair in use.
  auto converter = egl::color_converter_t::make_for_format(width_, height_, frame->width, frame->height,
                                                           frames->sw_format);
  if (!converter) {
    return -1;
  }
  // The old target (imports of the old frame's surface) goes before the old frame.
  target_.reset();
  target_ = std::move(target);
  converter_.reset();
  converter_ = std::move(converter);
  // The frame may be the one already held; in that case it is kept as it is and not passed to
  // reset again.
  if (hwframe_.get() != frame) {
    hwframe_.reset(frame);
  }
  this->frame = frame;
  return 0;
}

// --- the two kinds -----------------------------------------------------------

int va_ram_t::convert(platf::img_t &img) {
  // Both are missing until set_frame has succeeded once. The image is loaded first, because
  // convert draws what was loaded into the target's framebuffers.
  if (!converter_ || !target_) {
    return -1;
  }
  converter_->load_ram(img);
  converter_->convert(target_->framebuffers);
  return 0;
}

int va_vram_t::convert(platf::img_t &img) {
  // Only images that carry a GPU surface descriptor can be used here; any other kind makes the
  // cast null and the call fail.
  auto *picture = dynamic_cast<egl::img_descriptor_t *>(&img);
  if (!picture || !converter_ || !target_) {
    return -1;
  }
  // Sequence 0 stands for an image without a captured surface, so a blank texture is drawn.
  // last_sequence_ stays as it was.
  if (picture->sequence == 0) {
    source_.reset();
    source_ = egl::create_blank_texture(img);
  } else if (picture->sequence > last_sequence_) {
    // Recorded before the import, so a surface that fails is not tried again: with last_sequence_
    // at 7, image 8 is imported once, and repeats of 8 reuse the result or fail at the check below
    // until a higher number arrives.
    last_sequence_ = picture->sequence;
    source_.reset();
    source_ = egl::import_source(egl_display(), picture->surface);
  }
  if (!source_) {
    return -1;  // this surface's import failed (logged)
  }
  converter_->load_vram(*picture, offset_x_, offset_y_, source_->textures[0]);
  converter_->convert(target_->framebuffers);
  return 0;
}

// --- makers ------------------------------------------------------------------

std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(int width, int height, int &render_fd,
                                                                          int offset_x, int offset_y, bool vram) {
  // Held as va_t because init is called on it below; the offsets matter only to the GPU-image
  // kind.
  std::unique_ptr<va_t> device;
  if (vram) {
    device = std::make_unique<va_vram_t>(offset_x, offset_y);
  } else {
    device = std::make_unique<va_ram_t>();
  }
  if (device->init(width, height, render_fd) != 0) {
    return nullptr;  // the device closes the descriptor it took
  }
  return device;
}

std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device_on_render_node(int width, int height,
                                                                                        int offset_x, int offset_y,
                                                                                        bool vram) {
  const std::string path = platf::get_render_device_path();
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    BOOST_LOG(logging::error) << "Couldn't open " << path << ": " << system_text(errno);
    return nullptr;
  }
  auto device = make_avcodec_encode_device(width, height, fd, offset_x, offset_y, vram);
  // init sets fd to -1 when it takes the descriptor, even if it fails later, so this closes it
  // only when it was never taken and cannot close it twice.
  if (fd >= 0) {
    close(fd);
  }
  return device;
}

std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device_full_frame(int width, int height,
                                                                                    bool vram) {
  return make_avcodec_encode_device_on_render_node(width, height, 0, 0, vram);
}

// The display is opened on the caller's descriptor without duplicating it; that works because the
// display is terminated before returning, and the caller still owns drm_fd.
bool validate(int drm_fd) {
  VADisplay display = vaGetDisplayDRM(drm_fd);
  if (!display) {
    BOOST_LOG(logging::error) << "Couldn't open a va display from DRM with device: " << path_of(drm_fd);
    return false;
  }
  route_messages(display);
  int major = 0;
  int minor = 0;
  if (const VAStatus status = vaInitialize(display, &major, &minor); status != VA_STATUS_SUCCESS) {
    BOOST_LOG(logging::error) << "Couldn't initialize va display: " << vaErrorStr(status);
    vaTerminate(display);
    return false;
  }
  // The temporary query is destroyed at the end of this statement, before the display it borrows
  // is terminated.
  const bool result = encodes_required_codecs(*make_libva_query(display), video::offered_hevc_mode);
  vaTerminate(display);
  return result;
}

} // namespace va
