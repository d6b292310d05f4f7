// GPU interop on EGL, the base of every GPU path of the host: an EGL display
// on a native display (a GBM device, a Wayland or an X11 connection), a
// surfaceless desktop OpenGL context on it, the description of DMA-BUF
// surfaces, their import as textures, and the two-plane YUV render targets
// the colour converter (color_converter.h) draws into.
//
// Threads: a display may be made anywhere; a context is current on the
// thread that made it, and every other call here (images, targets, textures,
// GL error checks) runs on that thread. Failures are logged at error level and
// returned as an empty result; nothing throws.
//
// Release order: images and targets before their display, contexts before
// their display.
#pragma once

#include "src/core/utility.h"
#include "src/platform/display.h"
#include "src/platform/linux/graphics/gl.h"
#include "src/platform/linux/runtime/egl_table.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct AVFrame;
struct gbm_device;
struct wl_display;
struct _XDisplay;

namespace egl {

// ---------------------------------------------------------------------------
// Display and context

// The native display an EGL display is opened on.
struct native_display_t {
  std::uint8_t index = 0;  // 0: gbm_device, 1: wl_display, 2: X11 Display; others are refused
  void *pointer = nullptr;
};
inline native_display_t native_display(gbm_device *device) {
  return {0, device};
}
inline native_display_t native_display(wl_display *display) {
  return {1, display};
}
inline native_display_t native_display(_XDisplay *display) {
  return {2, display};
}

void terminate_display(void *display);
// An initialised EGLDisplay (get()); releasing it calls eglTerminate. Null: no display.
using display_t = util::uniq_ptr<void, terminate_display>;

// An initialised display whose EGL offers contexts without surfaces and the
// import of DMA-BUFs with modifiers, or null (the reason is logged). The EGL
// table must have been loaded (egl::load_egl, done by capture discovery).
display_t make_display(native_display_t native);

// Tests and benchmarks only: an EGL display of any platform (Mesa's
// surfaceless one too) that skips the two DMA-BUF checks, so the GL paths can
// run on a renderer that imports no DMA-BUF. Nothing in the host calls it.
display_t make_display_without_dmabuf_for_test(EGLenum platform, void *native);

// A desktop OpenGL context and the display it was made on (not owned).
// Releasing it makes no context current on the calling thread and destroys it.
class context_t {
public:
  context_t(EGLDisplay display, EGLContext context) : display_(display), context_(context) {}
  context_t(context_t &&other) noexcept;
  context_t &operator=(context_t &&other) noexcept;
  ~context_t();

  EGLDisplay display() const { return display_; }
  EGLContext context() const { return context_; }

private:
  void release();

  EGLDisplay display_;
  EGLContext context_;
};

// A desktop OpenGL context (3.0 or later) made current on the calling thread
// with the GL table (gl.h) loaded, or empty (the reason is logged).
std::optional<context_t> make_context(EGLDisplay display);

// Drains every pending GL error, logging each as "GL: " tag ": [XXXXXXXX]".
// The tag names the call site.
void check_gl_errors(std::string_view tag);

// ---------------------------------------------------------------------------
// DMA-BUF surfaces and captured images

// DRM_FORMAT_MOD_INVALID: the surface has no format modifier.
constexpr std::uint64_t drm_format_mod_invalid = (std::uint64_t{1} << 56) - 1;

// One DMA-BUF surface of up to four planes. The record closes nothing: its
// holder owns the descriptors.
struct dmabuf_descriptor_t {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::array<int, 4> fds{-1, -1, -1, -1};  // -1: the plane is absent
  std::uint32_t fourcc = 0;                 // DRM format code
  std::uint64_t modifier = drm_format_mod_invalid;
  std::array<std::uint32_t, 4> pitches{};  // bytes per row
  std::array<std::uint32_t, 4> offsets{};  // bytes
};

// The mouse cursor of a captured frame. Of the base, `data` points at `pixels`
// when a cursor is to be drawn (null: none) and `width` x `height` is the
// rectangle it is drawn into, scaled from the image.
struct cursor_t : platf::img_t {
  int x = 0;  // top-left corner in the captured picture, from the left and the top
  int y = 0;
  int image_width = 0;
  int image_height = 0;
  std::uint64_t serial = 0;          // changes whenever the image changes
  std::vector<std::uint8_t> pixels;  // B, G, R, A per pixel, rows top first
};

// The image the KMS and Wayland back-ends hand the GPU encode devices (always
// held by std::shared_ptr). It owns the descriptors of `surface`.
struct img_descriptor_t : cursor_t {
  ~img_descriptor_t() override { reset(); }

  // Closes every descriptor of `surface` and sets it to -1; the producer calls
  // it before it fills in a new surface.
  void reset();

  dmabuf_descriptor_t surface;
  // 0: no DMA-BUF frame yet (consumers use a blank texture of width x height).
  // Every new surface gets a larger value; a consumer imports again only when
  // it grew past the one it imported last.
  std::uint64_t sequence = 0;
};

// ---------------------------------------------------------------------------
// GL objects

namespace detail {
// An owning array of GL names; Owner::release_names deletes them.
template <class Owner>
class gl_names_t {
public:
  gl_names_t() = default;
  gl_names_t(gl_names_t &&other) noexcept : names_(std::move(other.names_)) { other.names_.clear(); }
  gl_names_t &operator=(gl_names_t &&other) noexcept {
    if (this != &other) {
      release();
      names_ = std::move(other.names_);
      other.names_.clear();
    }
    return *this;
  }
  ~gl_names_t() { release(); }

  std::size_t size() const { return names_.size(); }
  GLuint operator[](std::size_t i) const { return names_[i]; }
  const GLuint *begin() const { return names_.data(); }
  const GLuint *end() const { return names_.data() + names_.size(); }

protected:
  explicit gl_names_t(std::size_t n) : names_(n, 0) {}
  GLuint *data() { return names_.data(); }

private:
  void release() {
    if (!names_.empty()) {
      Owner::release_names(static_cast<GLsizei>(names_.size()), names_.data());
      names_.clear();
    }
  }
  std::vector<GLuint> names_;
};
} // namespace detail

// Texture names. make(n) gives each GL_CLAMP_TO_EDGE wrapping, GL_LINEAR
// filtering and an opaque black border; the last one stays bound.
class gl_textures_t : public detail::gl_names_t<gl_textures_t> {
public:
  gl_textures_t() = default;
  static gl_textures_t make(std::size_t n);
  static void release_names(GLsizei n, const GLuint *names);

private:
  using gl_names_t::gl_names_t;
};

// Framebuffer names.
class gl_framebuffers_t : public detail::gl_names_t<gl_framebuffers_t> {
public:
  gl_framebuffers_t() = default;
  static gl_framebuffers_t make(std::size_t n);
  static void release_names(GLsizei n, const GLuint *names);

  // Attaches texture i to framebuffer i at GL_COLOR_ATTACHMENT0 + i. More
  // textures than framebuffers: the warning "To many elements to bind" and
  // nothing is bound.
  void bind(std::span<const GLuint> textures) const;

private:
  using gl_names_t::gl_names_t;
};

// An owned EGLImage of a display (not owned); eglDestroyImage on release.
class image_t {
public:
  image_t() = default;
  image_t(EGLDisplay display, EGLImage image) : display_(display), image_(image) {}
  image_t(image_t &&other) noexcept;
  image_t &operator=(image_t &&other) noexcept;
  ~image_t() { release(); }

  EGLDisplay display() const { return display_; }
  EGLImage get() const { return image_; }

private:
  void release();

  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLImage image_ = EGL_NO_IMAGE;
};

// Four owned file descriptors (-1: none), closed from the last to the first.
class owned_fds_t {
public:
  owned_fds_t() = default;
  explicit owned_fds_t(const std::array<int, 4> &fds) : fds_(fds) {}
  owned_fds_t(owned_fds_t &&other) noexcept;
  owned_fds_t &operator=(owned_fds_t &&other) noexcept;
  ~owned_fds_t() { close_all(); }

  const std::array<int, 4> &get() const { return fds_; }

private:
  void close_all();
  std::array<int, 4> fds_{-1, -1, -1, -1};
};

// An imported (or blank) RGB picture: texture 0 holds it. Members are
// declared so that the image goes before the texture.
struct rgb_image_t {
  gl_textures_t textures;  // one texture
  image_t image;           // empty for a blank texture
};

// A two-plane 4:2:0 YUV render target (NV12 with 8-bit planes, P010 with
// 16-bit ones): texture 0 the Y plane (one channel) on framebuffer 0 at
// colour attachment 0, texture 1 the interleaved UV plane (two channels) on
// framebuffer 1 at colour attachment 1. Members are declared so that release
// destroys the Y image, then the UV image, closes the descriptors, then deletes
// the framebuffers and the textures.
struct nv12_target_t {
  gl_textures_t textures;
  gl_framebuffers_t framebuffers;
  owned_fds_t fds;  // the imported surface's descriptors; all -1 for an allocated target
  image_t uv_image;
  image_t y_image;  // both empty for an allocated target
};

// The attribute list of eglCreateImage for the surface: size and format, then
// each present plane's descriptor, offset, pitch and (unless the modifier is
// DRM_FORMAT_MOD_INVALID) modifier halves, closed by EGL_NONE.
std::vector<EGLAttrib> make_attributes(const dmabuf_descriptor_t &surface);

// The captured surface as a texture, or empty (logged). An import that fails
// with a modifier is tried once more without it (a warning when that works).
std::optional<rgb_image_t> import_source(EGLDisplay display, const dmabuf_descriptor_t &surface);

// A texture of the image's width x height holding transparent black, for
// images that carry no surface yet (sequence 0). Never fails.
rgb_image_t create_blank_texture(const platf::img_t &img);

// The two layers of an exported encoder surface as a render target, cleared to
// black. On success the target owns the four descriptors and `fds` holds -1;
// on failure (logged, empty) the caller keeps them.
std::optional<nv12_target_t> import_target(EGLDisplay display, std::array<int, 4> &fds,
                                           const dmabuf_descriptor_t &y, const dmabuf_descriptor_t &uv);

// A render target of plain textures for an FFmpeg pixel format (an
// AVPixelFormat: 8-bit planes up to depth 8, 16-bit ones up to depth 16),
// cleared to black; empty (logged) for deeper or unknown formats.
std::optional<nv12_target_t> create_target(int width, int height, int pix_fmt);

} // namespace egl

namespace platf {

// The deleter of the encode devices' FFmpeg frames (av_frame_free).
void free_frame(AVFrame *frame);

} // namespace platf
