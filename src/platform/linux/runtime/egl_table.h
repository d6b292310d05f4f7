// The EGL entry points of the host's GPU paths, resolved from the system's EGL
// library at run time (load_egl, gpu_libraries.h): EGL is never linked, so
// every call goes through this table. Tests swap single entries for fakes
// (src/platform/linux/graphics/testing/egl_seam.h) to script failures or to
// count imports, and put the real ones back afterwards.
#pragma once

// The native X11 types are not needed here; keep Xlib out of every includer.
#ifndef EGL_NO_X11
#define EGL_NO_X11
#endif
#include <EGL/egl.h>
#include <EGL/eglext.h>

namespace egl {

#define VT_EGL_FUNCTIONS(X)                              \
  X(PFNEGLGETERRORPROC, eglGetError)                     \
  X(PFNEGLGETPLATFORMDISPLAYPROC, eglGetPlatformDisplay) \
  X(PFNEGLINITIALIZEPROC, eglInitialize)                 \
  X(PFNEGLTERMINATEPROC, eglTerminate)                   \
  X(PFNEGLQUERYSTRINGPROC, eglQueryString)               \
  X(PFNEGLCHOOSECONFIGPROC, eglChooseConfig)             \
  X(PFNEGLBINDAPIPROC, eglBindAPI)                       \
  X(PFNEGLCREATECONTEXTPROC, eglCreateContext)           \
  X(PFNEGLDESTROYCONTEXTPROC, eglDestroyContext)         \
  X(PFNEGLMAKECURRENTPROC, eglMakeCurrent)               \
  X(PFNEGLGETPROCADDRESSPROC, eglGetProcAddress)         \
  X(PFNEGLCREATEIMAGEPROC, eglCreateImage)               \
  X(PFNEGLDESTROYIMAGEPROC, eglDestroyImage)

struct egl_table_t {
#define VT_EGL_MEMBER(type, name) type name = nullptr;
  VT_EGL_FUNCTIONS(VT_EGL_MEMBER)
#undef VT_EGL_MEMBER
};

// All null until load_egl() succeeds, then complete. Written by capture
// discovery (and by tests), which runs while no display exists.
extern egl_table_t egl_table;

} // namespace egl
