// A real OpenGL context for tests: Mesa's surfaceless EGL platform (llvmpipe
// here), reached through the test entry that skips the DMA-BUF checks, made
// current on the test's thread; plus small helpers to fill and read textures.
#pragma once

#include "src/platform/linux/graphics/egl.h"
#include "src/platform/linux/runtime/gpu_libraries.h"
#include "src/testing/log_capture.h"
#include "support/x_server.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace egl::testing {

constexpr int debug_level = 1;
constexpr int warning_level = 3;
constexpr int error_level = 4;

inline std::vector<std::string> lines_at(const vt::test::log_capture_t &log, int severity) {
  std::vector<std::string> out;
  for (const auto &e : log.entries()) {
    if (e.severity == severity) {
      out.push_back(e.message);
    }
  }
  return out;
}

// Keeps every shared object loaded so far in memory for the rest of the
// process. eglTerminate unloads Mesa's driver, whose globals still point at
// blocks it allocated; once unloaded, the leak checker takes those for leaks.
inline void pin_loaded_libraries() {
  dl_iterate_phdr(
    [](dl_phdr_info *info, std::size_t, void *) {
      if (info->dlpi_name && *info->dlpi_name) {
        dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
      }
      return 0;
    },
    nullptr);
}

// Display first, context second: the context goes first.
struct gl_env_t {
  display_t display;
  std::optional<context_t> context;
};

// A surfaceless display with a current context, or empty with the reason.
inline std::optional<gl_env_t> make_gl_env(std::string &why) {
  if (!load_egl()) {
    why = "no EGL library";
    return std::nullopt;
  }
  gl_env_t env;
  env.display = make_display_without_dmabuf_for_test(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY);
  if (!env.display) {
    why = "no surfaceless EGL display (is libegl-mesa0 installed?)";
    return std::nullopt;
  }
  env.context = make_context(env.display.get());
  if (!env.context) {
    why = "no desktop OpenGL context on the surfaceless display (is libgl1-mesa-dri installed?)";
    return std::nullopt;
  }
  pin_loaded_libraries();
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  return env;
}

// Makes `env` (a std::optional<gl_env_t>) or skips the test; fails it under REQUIRE_SERVICES=1.
#define VT_REQUIRE_GL(env)                                                                                            \
  do {                                                                                                               \
    std::string why;                                                                                                 \
    env = ::egl::testing::make_gl_env(why);                                                                          \
    if (!env) {                                                                                                      \
      if (vt::test::services_required()) {                                                                           \
        FAIL() << why;                                                                                               \
      }                                                                                                              \
      GTEST_SKIP() << why;                                                                                           \
    }                                                                                                                \
  } while (0)

// A BGRA picture in system memory, as the capture back-ends hand it over.
struct bgra_picture_t : platf::img_t {
  bgra_picture_t(int w, int h) : pixels(static_cast<std::size_t>(w) * h * 4) {
    width = w;
    height = h;
    pixel_pitch = 4;
    row_pitch = w * 4;
    data = pixels.data();
  }
  void set(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    auto *p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = a;
  }
  std::vector<std::uint8_t> pixels;
};

// A texture of RGBA8 storage holding the picture.
inline gl_textures_t texture_of(const bgra_picture_t &picture) {
  auto textures = gl_textures_t::make(1);
  gl.glBindTexture(GL_TEXTURE_2D, textures[0]);
  gl.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, picture.width, picture.height);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, picture.width, picture.height, GL_BGRA, GL_UNSIGNED_BYTE,
                     picture.data);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  return textures;
}

// Level 0 of a texture, `channels` values per pixel, as 8-bit or 16-bit
// values, rows in texture order (row 0 first).
inline std::vector<std::uint16_t> read_texture(GLuint texture, int channels, bool wide) {
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  GLint w = 0;
  GLint h = 0;
  gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  const GLenum format = channels == 1 ? GL_RED : channels == 2 ? GL_RG : GL_RGBA;
  const std::size_t count = static_cast<std::size_t>(w) * h * channels;
  std::vector<std::uint16_t> out(count);
  if (wide) {
    gl.glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_SHORT, out.data());
  } else {
    std::vector<std::uint8_t> bytes(count);
    gl.glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, bytes.data());
    out.assign(bytes.begin(), bytes.end());
  }
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  return out;
}

inline GLint texture_parameter(GLuint texture, GLenum parameter) {
  GLint value = 0;
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, parameter, &value);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  return value;
}

} // namespace egl::testing
