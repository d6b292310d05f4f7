// The seam tests of the GPU paths stand on: the process-wide EGL and GL
// tables, swapped entry by entry for fakes and put back afterwards. Load the
// real tables first (egl::load_egl, egl::make_context).
//
//   egl::testing::image_calls_t images;          // counts and scripts imports
//   images.results = {EGL_BAD_MATCH, EGL_SUCCESS};  // the first import fails
//   ... code under test ...
//   EXPECT_EQ(images.created.size(), 2u);
#pragma once

#include "src/platform/linux/graphics/gl.h"
#include "src/platform/linux/runtime/egl_table.h"

#include <cassert>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace egl::testing {

// Saves both tables and restores them when it goes; one at a time.
class table_swap_t {
public:
  table_swap_t() {
    assert(!saved_ && "one table swap at a time");
    egl_ = egl_table;
    gl_ = gl;
    saved_ = true;
  }
  ~table_swap_t() {
    egl_table = egl_;
    gl = gl_;
    saved_ = false;
  }
  table_swap_t(const table_swap_t &) = delete;
  table_swap_t &operator=(const table_swap_t &) = delete;

  // The entries in place before the swap, for fakes that delegate.
  static const egl_table_t &real_egl() { return egl_; }
  static const gl_table_t &real_gl() { return gl_; }

private:
  static inline egl_table_t egl_;
  static inline gl_table_t gl_;
  static inline bool saved_ = false;
};

// Records and scripts eglCreateImage and eglDestroyImage (and the eglGetError
// that reports a scripted failure).
class image_calls_t : public table_swap_t {
public:
  image_calls_t() {
    current_ = this;
    egl_table.eglCreateImage = &create_image;
    egl_table.eglDestroyImage = &destroy_image;
    egl_table.eglGetError = &get_error;
  }
  ~image_calls_t() { current_ = nullptr; }

  // Results of the next calls, in order: an error code fails the call with it;
  // EGL_SUCCESS, or no entry left, makes the image with `make_image`.
  std::deque<EGLint> results;
  // How a call that succeeds makes its image; by default the real call.
  std::function<EGLImage(EGLDisplay, EGLContext, EGLenum, EGLClientBuffer, const EGLAttrib *)> make_image =
    real_egl().eglCreateImage;

  // The attribute list of every call, EGL_NONE included, in call order.
  std::vector<std::vector<EGLAttrib>> created;
  // The images made, and the ones destroyed, in call order.
  std::vector<EGLImage> made;
  std::vector<EGLImage> destroyed;
  // Called inside every eglDestroyImage (for order checks); may be empty.
  std::function<void(EGLImage)> on_destroy;

private:
  static EGLImage EGLAPIENTRY create_image(EGLDisplay display, EGLContext context, EGLenum target,
                                           EGLClientBuffer buffer, const EGLAttrib *attributes) {
    auto &self = *current_;
    std::vector<EGLAttrib> list;
    for (const EGLAttrib *a = attributes; a; ++a) {
      list.push_back(*a);
      if (*a == EGL_NONE) {
        break;
      }
    }
    self.created.push_back(std::move(list));
    const EGLint result = self.results.empty() ? EGL_SUCCESS : self.results.front();
    if (!self.results.empty()) {
      self.results.pop_front();
    }
    if (result != EGL_SUCCESS) {
      self.pending_error_ = result;
      return EGL_NO_IMAGE;
    }
    EGLImage image = self.make_image(display, context, target, buffer, attributes);
    self.made.push_back(image);
    return image;
  }

  static EGLBoolean EGLAPIENTRY destroy_image(EGLDisplay display, EGLImage image) {
    auto &self = *current_;
    self.destroyed.push_back(image);
    if (self.on_destroy) {
      self.on_destroy(image);
    }
    return real_egl().eglDestroyImage(display, image);
  }

  static EGLint EGLAPIENTRY get_error() {
    auto &self = *current_;
    if (self.pending_error_ != EGL_SUCCESS) {
      return std::exchange(self.pending_error_, EGL_SUCCESS);
    }
    return real_egl().eglGetError();
  }

  static inline image_calls_t *current_ = nullptr;
  EGLint pending_error_ = EGL_SUCCESS;
};

} // namespace egl::testing
