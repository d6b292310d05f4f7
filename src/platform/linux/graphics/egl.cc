/*
 * Opens EGL displays, creates surfaceless OpenGL contexts on them and fills the shared GL function
 * table. Both display makers go through open_display, which initialises the display and checks its
 * extensions. make_context then picks a config, creates the context, makes it current and only
 * after that resolves the GL functions through EGL. The namespace-wide table gl is replaced when a
 * load succeeds, so GL calls such as check_gl_errors need an earlier successful make_context.
 * Failed steps log their reason, and objects already made are released by their owners.
 */
#include "src/platform/linux/graphics/egl.h"

#include "src/core/logging.h"
#include "src/platform/linux/graphics/hex.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace egl {

gl_table_t gl;

namespace {

// What a display must offer. A plain substring search of the whole extension
// string, as EGL implementations have long been checked.
constexpr const char *context_extensions[] = {"EGL_KHR_create_context", "EGL_KHR_surfaceless_context"};
constexpr const char *dmabuf_extensions[] = {"EGL_EXT_image_dma_buf_import", "EGL_EXT_image_dma_buf_import_modifiers"};

// Indexed by native_display_t::index, so the order must match the native_display overloads in
// egl.h: 0 GBM, 1 Wayland, 2 X11.
constexpr EGLenum platform_of_index[] = {EGL_PLATFORM_GBM_KHR, EGL_PLATFORM_WAYLAND_KHR, EGL_PLATFORM_X11_KHR};

// EGL and GL string queries return null on failure, which neither strstr nor std::string accepts.
// An empty extension string simply fails the extension check.
const char *or_empty(const char *text) {
  return text ? text : "";
}

// Stops at the first absent name, so one failed call logs one extension even if several are
// missing.
bool has_extensions(const char *extensions, std::span<const char *const> wanted) {
  for (const char *name : wanted) {
    if (!std::strstr(extensions, name)) {
      BOOST_LOG(logging::error) << "Missing extension: [" << name << "]";
      return false;
    }
  }
  return true;
}

display_t open_display(EGLenum platform, void *native, bool need_dmabuf) {
  // Capture discovery fills the table (egl::load_egl); without EGL there is no display.
  if (!egl_table.eglGetPlatformDisplay) {
    BOOST_LOG(logging::error) << "Couldn't load EGL library";
    return nullptr;
  }
  display_t display{egl_table.eglGetPlatformDisplay(platform, native, nullptr)};
  // eglGetError reports on the latest EGL call of this thread, so no other EGL call may come
  // between it and eglGetPlatformDisplay.
  if (const EGLint err = egl_table.eglGetError(); err != EGL_SUCCESS) {
    BOOST_LOG(logging::error) << "Couldn't open EGL display: [" << hex(err) << "]";
    return nullptr;
  }
  EGLint major = 0;
  EGLint minor = 0;
  if (!egl_table.eglInitialize(display.get(), &major, &minor)) {
    BOOST_LOG(logging::error) << "Couldn't initialize EGL display: [" << hex(egl_table.eglGetError()) << "]";
    return nullptr;
  }
  const char *extensions = or_empty(egl_table.eglQueryString(display.get(), EGL_EXTENSIONS));
  const char *version = or_empty(egl_table.eglQueryString(display.get(), EGL_VERSION));
  const char *vendor = or_empty(egl_table.eglQueryString(display.get(), EGL_VENDOR));
  const char *apis = or_empty(egl_table.eglQueryString(display.get(), EGL_CLIENT_APIS));
  BOOST_LOG(logging::debug) << "EGL: [" << vendor << "]: version [" << version << "]";
  BOOST_LOG(logging::debug) << "API's supported: [" << apis << "]";
  if (!has_extensions(extensions, context_extensions) ||
      (need_dmabuf && !has_extensions(extensions, dmabuf_extensions))) {
    return nullptr;
  }
  return display;
}

// The "%d.%d" of a GL_VERSION text, after the prefix an OpenGL ES driver puts first.
bool parses_as_version(const char *text) {
  if (!text) {
    return false;
  }
  // "OpenGL ES 3.2 Mesa" matches the third prefix and leaves "3.2 Mesa", while a desktop "4.6
  // (Core Profile)" matches none and is parsed from its start.
  for (const char *prefix : {"OpenGL ES-CM ", "OpenGL ES-CL ", "OpenGL ES "}) {
    if (std::strncmp(text, prefix, std::strlen(prefix)) == 0) {
      text += std::strlen(prefix);
      break;
    }
  }
  int major = 0;
  int minor = 0;
  // The numbers themselves are discarded; two successful conversions show that the text has the
  // expected form.
  return std::sscanf(text, "%d.%d", &major, &minor) == 2;
}

// Resolves the whole GL table through EGL. Every entry the host calls must
// resolve: a null one would be called later.
bool load_gl() {
  // Filled locally so that a failed load leaves gl as it was.
  gl_table_t table;
  // A flag instead of an early return lets one run log every missing function. It is also tested
  // before glGetString is called, since that entry may itself be null.
  bool complete = true;
#define VT_GL_LOAD(type, name)                                                          \
  table.name = reinterpret_cast<type>(egl_table.eglGetProcAddress(#name));              \
  if (!table.name) {                                                                    \
    BOOST_LOG(logging::debug) << "OpenGL function missing: " #name;                     \
    complete = false;                                                                   \
  }
  VT_GL_FUNCTIONS(VT_GL_LOAD)
#undef VT_GL_LOAD
  if (!complete || !parses_as_version(reinterpret_cast<const char *>(table.glGetString(GL_VERSION)))) {
    return false;
  }
  gl = table;
  return true;
}

std::string gl_string(GLenum name) {
  return or_empty(reinterpret_cast<const char *>(gl.glGetString(name)));
}

} // namespace

void terminate_display(void *display) {
  egl_table.eglTerminate(display);
}

display_t make_display(native_display_t native) {
  if (native.index >= std::size(platform_of_index)) {
    // The cast makes the 8-bit index print as a number rather than as a character.
    BOOST_LOG(logging::error) << "egl::make_display(): Index [" << static_cast<int>(native.index)
                              << "] not implemented";
    return nullptr;
  }
  return open_display(platform_of_index[native.index], native.pointer, true);
}

display_t make_display_without_dmabuf_for_test(EGLenum platform, void *native) {
  return open_display(platform, native, false);
}

// Only context_ marks ownership: the source keeps its display handle, but its destructor then has
// nothing to release.
context_t::context_t(context_t &&other) noexcept
    : display_(other.display_), context_(std::exchange(other.context_, EGL_NO_CONTEXT)) {}

context_t &context_t::operator=(context_t &&other) noexcept {
  // Without this check a self-move would destroy the context it is meant to keep.
  if (this != &other) {
    release();
    display_ = other.display_;
    context_ = std::exchange(other.context_, EGL_NO_CONTEXT);
  }
  return *this;
}

context_t::~context_t() {
  release();
}

void context_t::release() {
  if (context_ != EGL_NO_CONTEXT) {
    // EGL defers the destruction of a context that is still current, so it is unbound first.
    egl_table.eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    egl_table.eglDestroyContext(display_, std::exchange(context_, EGL_NO_CONTEXT));
  }
}

std::optional<context_t> make_context(EGLDisplay display) {
  const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
  // Stays "no config" when none matches (Mesa's surfaceless platform has
  // none): contexts without a config are what that platform makes.
  EGLConfig config = EGL_NO_CONFIG_KHR;
  EGLint count = 0;
  if (!egl_table.eglChooseConfig(display, config_attributes, &config, 1, &count)) {
    BOOST_LOG(logging::error) << "Couldn't set config attributes: [" << hex(egl_table.eglGetError()) << "]";
    return std::nullopt;
  }
  if (count < 1) {
    config = EGL_NO_CONFIG_KHR;
  }
  // The bound API is per-thread state that eglCreateContext reads, and EGL's default is OpenGL ES,
  // so this must come before the context is created.
  if (!egl_table.eglBindAPI(EGL_OPENGL_API)) {
    BOOST_LOG(logging::error) << "Couldn't bind API: [" << hex(egl_table.eglGetError()) << "]";
    return std::nullopt;
  }
  const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  // Owned before the error check, so each later failure return destroys the context; a failed
  // creation holds EGL_NO_CONTEXT and releases nothing.
  context_t ctx{display, egl_table.eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes)};
  if (const EGLint err = egl_table.eglGetError(); err != EGL_SUCCESS) {
    BOOST_LOG(logging::error) << "Couldn't create EGL context: [" << hex(err) << "]";
    return std::nullopt;
  }
  if (!egl_table.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx.context())) {
    BOOST_LOG(logging::error) << "Couldn't make current display";
    return std::nullopt;
  }
  // Needs the context current: glGetString returns null without one, and the version check would
  // then fail.
  if (!load_gl()) {
    BOOST_LOG(logging::error) << "Couldn't load OpenGL library";
    return std::nullopt;
  }
  BOOST_LOG(logging::debug) << "GL: vendor: " << gl_string(GL_VENDOR);
  BOOST_LOG(logging::debug) << "GL: renderer: " << gl_string(GL_RENDERER);
  BOOST_LOG(logging::debug) << "GL: version: " << gl_string(GL_VERSION);
  BOOST_LOG(logging::debug) << "GL: shader: " << gl_string(GL_SHADING_LANGUAGE_VERSION);
  // Client pixels (pictures, cursors) are read with byte alignment.
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Moved into the optional, which leaves ctx empty; its destructor therefore does not unbind the
  // context just made current.
  return ctx;
}

void check_gl_errors(std::string_view tag) {
  // Each glGetError call returns and clears one recorded error, and several may be pending, hence
  // the loop until GL_NO_ERROR.
  for (GLenum err = gl.glGetError(); err != GL_NO_ERROR; err = gl.glGetError()) {
    BOOST_LOG(logging::error) << "GL: " << tag << ": [" << hex(err) << "]";
  }
}

} // namespace egl
