// The OpenGL entry points of the host's GPU paths. OpenGL is never linked:
// every make_context (egl.h) resolves this table through eglGetProcAddress
// once its context is current, and all GL calls go through it, on the thread
// where that context is current. Tests may swap single entries and put the
// real ones back (testing/egl_seam.h).
#pragma once

#include <GL/glcorearb.h>

namespace egl {

// GL_OES_EGL_image: binds an EGLImage as the storage of the bound texture.
using gl_egl_image_target_texture_2d_fn = void(APIENTRYP)(GLenum target, void *image);

// The one list of GL entries, each row a pointer type and the entry's name. X is a macro chosen by
// the user of the list, so the same rows can declare the members below or drive a loop of lookups
// elsewhere without the two drifting apart. The name must be spelled exactly as in OpenGL, because
// eglGetProcAddress finds entries by that text. A new entry goes in as one more row, with a
// backslash on every row but the last: a missing one ends the macro early, and an extra one pulls
// in the line that follows.
#define VT_GL_FUNCTIONS(X)                                           \
  X(PFNGLGETSTRINGPROC, glGetString)                                 \
  X(PFNGLGETERRORPROC, glGetError)                                   \
  X(PFNGLGETINTEGERVPROC, glGetIntegerv)                             \
  X(PFNGLPIXELSTOREIPROC, glPixelStorei)                             \
  X(PFNGLENABLEPROC, glEnable)                                       \
  X(PFNGLDISABLEPROC, glDisable)                                     \
  X(PFNGLISENABLEDPROC, glIsEnabled)                                 \
  X(PFNGLBLENDFUNCPROC, glBlendFunc)                                 \
  X(PFNGLVIEWPORTPROC, glViewport)                                   \
  X(PFNGLFLUSHPROC, glFlush)                                         \
  X(PFNGLFINISHPROC, glFinish)                                       \
  X(PFNGLDRAWARRAYSPROC, glDrawArrays)                               \
  X(PFNGLGENTEXTURESPROC, glGenTextures)                             \
  X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                       \
  X(PFNGLBINDTEXTUREPROC, glBindTexture)                             \
  X(PFNGLTEXPARAMETERIPROC, glTexParameteri)                         \
  X(PFNGLTEXPARAMETERFVPROC, glTexParameterfv)                       \
  X(PFNGLTEXSTORAGE2DPROC, glTexStorage2D)                           \
  X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                               \
  X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)                         \
  X(PFNGLCOPYTEXSUBIMAGE2DPROC, glCopyTexSubImage2D)                 \
  X(PFNGLGETTEXIMAGEPROC, glGetTexImage)                             \
  X(PFNGLGETTEXLEVELPARAMETERIVPROC, glGetTexLevelParameteriv)       \
  X(PFNGLGETTEXTURESUBIMAGEPROC, glGetTextureSubImage)               \
  X(gl_egl_image_target_texture_2d_fn, glEGLImageTargetTexture2DOES) \
  X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                     \
  X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)               \
  X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                     \
  X(PFNGLFRAMEBUFFERTEXTUREPROC, glFramebufferTexture)               \
  X(PFNGLDRAWBUFFERSPROC, glDrawBuffers)                             \
  X(PFNGLREADBUFFERPROC, glReadBuffer)                               \
  X(PFNGLREADPIXELSPROC, glReadPixels)                               \
  X(PFNGLCLEARBUFFERUIVPROC, glClearBufferuiv)                       \
  X(PFNGLCLEARBUFFERFVPROC, glClearBufferfv)                         \
  X(PFNGLGENBUFFERSPROC, glGenBuffers)                               \
  X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                         \
  X(PFNGLBINDBUFFERPROC, glBindBuffer)                               \
  X(PFNGLBINDBUFFERBASEPROC, glBindBufferBase)                       \
  X(PFNGLBUFFERDATAPROC, glBufferData)                               \
  X(PFNGLBUFFERSUBDATAPROC, glBufferSubData)                         \
  X(PFNGLCREATESHADERPROC, glCreateShader)                           \
  X(PFNGLDELETESHADERPROC, glDeleteShader)                           \
  X(PFNGLSHADERSOURCEPROC, glShaderSource)                           \
  X(PFNGLCOMPILESHADERPROC, glCompileShader)                         \
  X(PFNGLGETSHADERIVPROC, glGetShaderiv)                             \
  X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                   \
  X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                         \
  X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                         \
  X(PFNGLATTACHSHADERPROC, glAttachShader)                           \
  X(PFNGLDETACHSHADERPROC, glDetachShader)                           \
  X(PFNGLLINKPROGRAMPROC, glLinkProgram)                             \
  X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                           \
  X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                 \
  X(PFNGLUSEPROGRAMPROC, glUseProgram)                               \
  X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)               \
  X(PFNGLUNIFORM1FVPROC, glUniform1fv)                               \
  X(PFNGLGETUNIFORMBLOCKINDEXPROC, glGetUniformBlockIndex)           \
  X(PFNGLGETACTIVEUNIFORMBLOCKIVPROC, glGetActiveUniformBlockiv)     \
  X(PFNGLGETUNIFORMINDICESPROC, glGetUniformIndices)                 \
  X(PFNGLGETACTIVEUNIFORMSIVPROC, glGetActiveUniformsiv)

// One pointer for each row of VT_GL_FUNCTIONS, under the GL name, so that a call reads
// gl.glFlush() and keeps the usual spelling. The members are plain pointers: a test can assign a
// captureless lambda of the same signature to one of them, and the whole table can be copied and
// put back by assignment. Calls are not checked, so a call through a member that is still null is
// undefined behaviour.
struct gl_table_t {
// Turns a row into a member that starts as null. For example, X(PFNGLFLUSHPROC, glFlush) becomes
// PFNGLFLUSHPROC glFlush = nullptr; with the semicolon supplied here, since the rows themselves
// have none.
#define VT_GL_MEMBER(type, name) type name = nullptr;
  // Expands to the members in list order. The helper macro is undefined right after, so that it
  // does not spread to the files that include this header, while VT_GL_FUNCTIONS stays defined for
  // them.
  VT_GL_FUNCTIONS(VT_GL_MEMBER)
#undef VT_GL_MEMBER
};

// Null until the first make_context; refilled by every later one.
extern gl_table_t gl;

} // namespace egl
