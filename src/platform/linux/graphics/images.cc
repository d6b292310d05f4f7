// DMA-BUF descriptors, their import as textures, and the YUV render targets.
#include "src/core/logging.h"
#include "src/platform/linux/graphics/egl.h"
#include "src/platform/linux/graphics/hex.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <unistd.h>

#include <utility>

namespace egl {

namespace {

// Turns DMA-BUF descriptors into EGL images and GL textures, and builds two-plane YUV targets to
// render into. A descriptor becomes an attribute list in make_attributes and an image in
// create_image; an image_t then owns the image, and attach_image makes it the storage of a
// texture. import_source follows this path for one RGB picture and import_target for a Y and a UV
// plane, while create_target lets GL allocate the planes. Both targets end in bind_and_clear. The
// GL work needs a table filled by make_context and its context current on the calling thread.
struct plane_attributes_t {
  EGLAttrib fd, offset, pitch, modifier_lo, modifier_hi;
};
// Indexed by plane number, so plane p of a descriptor finds its five attribute names in row p.
constexpr plane_attributes_t plane_attributes[4] = {
  {EGL_DMA_BUF_PLANE0_FD_EXT, EGL_DMA_BUF_PLANE0_OFFSET_EXT, EGL_DMA_BUF_PLANE0_PITCH_EXT,
   EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT},
  {EGL_DMA_BUF_PLANE1_FD_EXT, EGL_DMA_BUF_PLANE1_OFFSET_EXT, EGL_DMA_BUF_PLANE1_PITCH_EXT,
   EGL_DMA_BUF_PLANE1_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE1_MODIFIER_HI_EXT},
  {EGL_DMA_BUF_PLANE2_FD_EXT, EGL_DMA_BUF_PLANE2_OFFSET_EXT, EGL_DMA_BUF_PLANE2_PITCH_EXT,
   EGL_DMA_BUF_PLANE2_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE2_MODIFIER_HI_EXT},
  {EGL_DMA_BUF_PLANE3_FD_EXT, EGL_DMA_BUF_PLANE3_OFFSET_EXT, EGL_DMA_BUF_PLANE3_PITCH_EXT,
   EGL_DMA_BUF_PLANE3_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE3_MODIFIER_HI_EXT},
};

// No context is passed, as the DMA-BUF target requires; the buffer is described by the attributes
// alone. The result may be EGL_NO_IMAGE, and the caller must then read eglGetError before its next
// EGL call.
EGLImage create_image(EGLDisplay display, const dmabuf_descriptor_t &surface) {
  const auto attributes = make_attributes(surface);
  return egl_table.eglCreateImage(display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes.data());
}

// Binds the image as the storage of texture `texture`.
void attach_image(GLuint texture, EGLImage image) {
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  gl.glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, image);
}

void clear_framebuffer(GLuint framebuffer, GLenum draw_buffer, const GLfloat (&color)[4]) {
  gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  // Maps draw buffer 0 to the given attachment. The clear below counts draw buffers, not
  // attachments, so index 0 reaches GL_COLOR_ATTACHMENT1 in the second framebuffer. The mapping
  // stays with the framebuffer for later draws.
  gl.glDrawBuffers(1, &draw_buffer);
  gl.glClearBufferfv(GL_COLOR, 0, color);
}

// Attaches the two planes to the two framebuffers and clears them to black:
// Y 0, U and V 0.5.
void bind_and_clear(const nv12_target_t &target, std::string_view tag) {
  target.framebuffers.bind(std::span<const GLuint>(target.textures.begin(), target.textures.end()));
  clear_framebuffer(target.framebuffers[0], GL_COLOR_ATTACHMENT0, {0.0f, 0.0f, 0.0f, 0.0f});
  clear_framebuffer(target.framebuffers[1], GL_COLOR_ATTACHMENT1, {0.5f, 0.5f, 0.5f, 0.5f});
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  check_gl_errors(tag);
}

} // namespace

// Closes the open descriptors and marks them -1, so a second call does not close a number that has
// since been reused.
void img_descriptor_t::reset() {
  for (int &fd : surface.fds) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
}

gl_textures_t gl_textures_t::make(std::size_t n) {
  gl_textures_t textures{n};
  gl.glGenTextures(static_cast<GLsizei>(n), textures.data());
  const GLfloat border[] = {0.0f, 0.0f, 0.0f, 1.0f};
  for (GLuint texture : textures) {
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // GL's default minifying filter expects mipmaps, which these textures do not have.
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
  }
  return textures;
}

void gl_textures_t::release_names(GLsizei n, const GLuint *names) {
  gl.glDeleteTextures(n, names);
}

gl_framebuffers_t gl_framebuffers_t::make(std::size_t n) {
  gl_framebuffers_t framebuffers{n};
  gl.glGenFramebuffers(static_cast<GLsizei>(n), framebuffers.data());
  return framebuffers;
}

void gl_framebuffers_t::release_names(GLsizei n, const GLuint *names) {
  gl.glDeleteFramebuffers(n, names);
}

void gl_framebuffers_t::bind(std::span<const GLuint> textures) const {
  // Too many textures are refused as a whole, before any is attached; fewer leave the remaining
  // framebuffers as they were.
  if (textures.size() > size()) {
    BOOST_LOG(logging::warning) << "To many elements to bind";
    return;
  }
  for (std::size_t i = 0; i < textures.size(); ++i) {
    gl.glBindFramebuffer(GL_FRAMEBUFFER, (*this)[i]);
    gl.glBindTexture(GL_TEXTURE_2D, textures[i]);
    // The attachment number follows the index: texture 0 goes to attachment 0 of framebuffer 0,
    // texture 1 to attachment 1 of framebuffer 1. bind_and_clear relies on this.
    gl.glFramebufferTexture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i), textures[i], 0);
  }
}

// The source is left with EGL_NO_IMAGE, so one owner destroys the image.
image_t::image_t(image_t &&other) noexcept
    : display_(other.display_), image_(std::exchange(other.image_, EGL_NO_IMAGE)) {}

image_t &image_t::operator=(image_t &&other) noexcept {
  if (this != &other) {
    // The image held so far is destroyed first, on its own display, before display_ is
    // overwritten.
    release();
    display_ = other.display_;
    image_ = std::exchange(other.image_, EGL_NO_IMAGE);
  }
  return *this;
}

void image_t::release() {
  if (image_ != EGL_NO_IMAGE) {
    egl_table.eglDestroyImage(display_, std::exchange(image_, EGL_NO_IMAGE));
  }
}

owned_fds_t::owned_fds_t(owned_fds_t &&other) noexcept : fds_(std::exchange(other.fds_, {-1, -1, -1, -1})) {}

owned_fds_t &owned_fds_t::operator=(owned_fds_t &&other) noexcept {
  // Without this check, a self-move would close the very descriptors it is meant to keep.
  if (this != &other) {
    close_all();
    fds_ = std::exchange(other.fds_, {-1, -1, -1, -1});
  }
  return *this;
}

void owned_fds_t::close_all() {
  for (auto fd = fds_.rbegin(); fd != fds_.rend(); ++fd) {
    if (*fd >= 0) {
      ::close(std::exchange(*fd, -1));
    }
  }
}

// The list holds 6 entries for size and format, 6 for each plane in use, 4 more for each with a
// modifier, and the closing EGL_NONE. One plane gives 13 entries, or 17 with a modifier.
std::vector<EGLAttrib> make_attributes(const dmabuf_descriptor_t &surface) {
  std::vector<EGLAttrib> attributes{
    EGL_WIDTH, surface.width, EGL_HEIGHT, surface.height, EGL_LINUX_DRM_FOURCC_EXT, surface.fourcc,
  };
  const bool has_modifier = surface.modifier != drm_format_mod_invalid;
  for (std::size_t p = 0; p < surface.fds.size(); ++p) {
    // A negative descriptor marks an unused plane; later planes keep their own numbers.
    if (surface.fds[p] < 0) {
      continue;
    }
    const auto &names = plane_attributes[p];
    attributes.insert(attributes.end(), {names.fd, surface.fds[p], names.offset, surface.offsets[p], names.pitch,
                                         surface.pitches[p]});
    if (has_modifier) {
      // EGL takes the 64-bit modifier in halves: 0x0100000000000002 becomes low 0x00000002 and
      // high 0x01000000.
      attributes.insert(attributes.end(),
                        {names.modifier_lo, static_cast<EGLAttrib>(surface.modifier & 0xFFFFFFFFu), names.modifier_hi,
                         static_cast<EGLAttrib>(surface.modifier >> 32)});
    }
  }
  attributes.push_back(EGL_NONE);
  return attributes;
}

std::optional<rgb_image_t> import_source(EGLDisplay display, const dmabuf_descriptor_t &surface) {
  EGLImage image = create_image(display, surface);
  if (image == EGL_NO_IMAGE) {
    // Read before the retry, which would replace the error.
    const EGLint err = egl_table.eglGetError();
    // Without a modifier the retry would send the same attributes again.
    if (surface.modifier == drm_format_mod_invalid) {
      BOOST_LOG(logging::error) << "Couldn't import RGB Image (fourcc=0x" << hex(surface.fourcc) << " egl=0x"
                                << hex(err) << ")";
      return std::nullopt;
    }
    // Some drivers refuse the modifier they themselves exported; the plain
    // layout often still imports. Tried again on every import.
    auto plain = surface;
    plain.modifier = drm_format_mod_invalid;
    image = create_image(display, plain);
    if (image == EGL_NO_IMAGE) {
      const EGLint err_no_mod = egl_table.eglGetError();
      BOOST_LOG(logging::error) << "Couldn't import RGB Image (fourcc=0x" << hex(surface.fourcc) << " modifier=0x"
                                << hex(surface.modifier, 16) << " egl=0x" << hex(err) << " egl_no_mod=0x"
                                << hex(err_no_mod) << ")";
      return std::nullopt;
    }
    BOOST_LOG(logging::warning) << "DMABUF import failed with modifier (fourcc=0x" << hex(surface.fourcc)
                                << " modifier=0x" << hex(surface.modifier, 16) << " egl=0x" << hex(err)
                                << "); retry without modifier succeeded";
  }
  // From here the image belongs to rgb; the raw handle is used once more below but not destroyed.
  rgb_image_t rgb{gl_textures_t::make(1), image_t{display, image}};
  attach_image(rgb.textures[0], image);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  check_gl_errors("egl::import_source");
  return rgb;
}

// The texture has one level of fixed-size storage, which can be updated but not resized. There is
// no EGL image behind it, so that member stays empty.
rgb_image_t create_blank_texture(const platf::img_t &img) {
  rgb_image_t rgb{gl_textures_t::make(1), {}};
  gl.glBindTexture(GL_TEXTURE_2D, rgb.textures[0]);
  gl.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, img.width, img.height);
  gl.glBindTexture(GL_TEXTURE_2D, 0);

  auto framebuffer = gl_framebuffers_t::make(1);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer[0]);
  gl.glFramebufferTexture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, rgb.textures[0], 0);
  const GLenum draw_buffer = GL_COLOR_ATTACHMENT0;
  gl.glDrawBuffers(1, &draw_buffer);
  const GLuint transparent_black[] = {0, 0, 0, 0};
  gl.glClearBufferuiv(GL_COLOR, 0, transparent_black);
  check_gl_errors("egl::create_blank_texture");
  return rgb;  // deleting the framebuffer unbinds it
}

std::optional<nv12_target_t> import_target(EGLDisplay display, std::array<int, 4> &fds,
                                           const dmabuf_descriptor_t &y, const dmabuf_descriptor_t &uv) {
  // Both imports are tried, so that the log tells about both planes.
  image_t y_image{display, create_image(display, y)};
  // Read before the second import, whose own result would overwrite it.
  const EGLint err_y = y_image.get() == EGL_NO_IMAGE ? egl_table.eglGetError() : EGL_SUCCESS;
  image_t uv_image{display, create_image(display, uv)};
  const EGLint err_uv = uv_image.get() == EGL_NO_IMAGE ? egl_table.eglGetError() : EGL_SUCCESS;
  if (y_image.get() == EGL_NO_IMAGE || uv_image.get() == EGL_NO_IMAGE) {
    BOOST_LOG(logging::error) << "Couldn't import YUV target (egl_y=0x" << hex(err_y) << " egl_uv=0x" << hex(err_uv)
                              << ")";
    return std::nullopt;  // the image that was made goes with its owner
  }
  nv12_target_t target{gl_textures_t::make(2), gl_framebuffers_t::make(2), owned_fds_t{fds}, std::move(uv_image),
                       std::move(y_image)};
  // The target owns the descriptors now; left in place, the caller's copies could be closed a
  // second time. On the failure path above they are untouched and remain the caller's.
  fds = {-1, -1, -1, -1};
  attach_image(target.textures[0], target.y_image.get());
  attach_image(target.textures[1], target.uv_image.get());
  bind_and_clear(target, "egl::import_target");
  return target;
}

std::optional<nv12_target_t> create_target(int width, int height, int pix_fmt) {
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pix_fmt));
  // An unknown format gets depth 0 and is refused by the range check, so desc is not null further
  // down.
  const int depth = desc ? desc->comp[0].depth : 0;
  if (depth < 1 || depth > 16) {
    BOOST_LOG(logging::error) << "Unsupported target pixel format: " << pix_fmt;
    return std::nullopt;
  }
  nv12_target_t target{gl_textures_t::make(2), gl_framebuffers_t::make(2), {}, {}, {}};
  // Formats of 9 to 16 bits share 16-bit channels: 8 bits give GL_R8, 10 bits give GL_R16.
  const bool wide = depth > 8;
  gl.glBindTexture(GL_TEXTURE_2D, target.textures[0]);
  gl.glTexStorage2D(GL_TEXTURE_2D, 1, wide ? GL_R16 : GL_R8, width, height);
  gl.glBindTexture(GL_TEXTURE_2D, target.textures[1]);
  // U and V share one two-channel texture, shrunk by the format's chroma shifts: 1920x1080 with
  // shifts of 1 gives 960x540, with shifts of 0 the full size.
  gl.glTexStorage2D(GL_TEXTURE_2D, 1, wide ? GL_RG16 : GL_RG8, width >> desc->log2_chroma_w,
                    height >> desc->log2_chroma_h);
  bind_and_clear(target, "egl::create_target");
  return target;
}

} // namespace egl

namespace platf {

void free_frame(AVFrame *frame) {
  // Clears the local parameter only, so the caller's pointer must not be used afterwards. A null
  // frame is accepted.
  av_frame_free(&frame);
}

} // namespace platf
