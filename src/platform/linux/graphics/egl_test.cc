// EGL displays and OpenGL contexts on Mesa (llvmpipe): the production checks
// on a real X server, a real surfaceless context through the test entry, and
// each failure step scripted through the EGL table.
#include "src/platform/linux/graphics/egl.h"
#include "src/platform/linux/graphics/testing/egl_seam.h"
#include "src/platform/linux/graphics/testing/gl_test_env.h"
#include "src/testing/log_capture.h"
#include "support/x_server.h"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using egl::testing::debug_level;
using egl::testing::error_level;
using egl::testing::lines_at;

// What the scripted EGL entries below report; reset by each test.
struct script_t {
  // Stays 0 when make_display gives up before it asks EGL for a display.
  int platform_display_calls = 0;
  // The platform the caller asked for, not the surfaceless one that is opened in its place.
  EGLenum platform = 0;
  void *native = nullptr;
  // A one-shot error: a scripted entry sets it when it fails, and scripted_error hands it out
  // once. A scripted failure never reaches Mesa, so the real eglGetError would have nothing to
  // report.
  EGLint pending_error = EGL_SUCCESS;
  const char *extensions = nullptr;  // null: the real string
  int terminate_calls = 0;
  int destroy_context_calls = 0;
  EGLConfig config_seen = nullptr;
  // Returned as it is for GL_VERSION once scripted_proc_address is installed. Unlike extensions,
  // null here does not fall back to the real string; it is a version query that fails.
  const char *gl_version = nullptr;
};
// Global because the EGL table holds plain function pointers: the replacements have no user data
// and no captures through which to reach a test's locals.
script_t script;

// A scripted error goes first; with none pending, the real error state of Mesa is reported, so
// unscripted steps behave as usual.
EGLint EGLAPIENTRY scripted_error() {
  if (script.pending_error != EGL_SUCCESS) {
    // Reading clears the error, as in EGL itself. After EGL_BAD_MATCH has been returned once, the
    // next call asks the real library again.
    return std::exchange(script.pending_error, EGL_SUCCESS);
  }
  return egl::testing::table_swap_t::real_egl().eglGetError();
}

// Any platform opens Mesa's surfaceless display, so that the production
// checks run on a display that works here.
EGLDisplay EGLAPIENTRY surfaceless_instead(EGLenum platform, void *native, const EGLAttrib *) {
  ++script.platform_display_calls;
  script.platform = platform;
  script.native = native;
  // Goes to the real table. The entry in egl_table is this very function while a test has it
  // installed, so calling through there would recurse. The native pointer is recorded but not
  // passed on, which lets tests use the address of a plain int.
  return egl::testing::table_swap_t::real_egl().eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA,
                                                                       EGL_DEFAULT_DISPLAY, nullptr);
}

// Replaces the extension list alone; vendor, version and API strings stay Mesa's. The test is for
// null, so an empty string counts as a scripted list with no extensions in it.
const char *EGLAPIENTRY scripted_query(EGLDisplay display, EGLint name) {
  if (name == EGL_EXTENSIONS && script.extensions) {
    return script.extensions;
  }
  return egl::testing::table_swap_t::real_egl().eglQueryString(display, name);
}

// Counts and still forwards, so that the real display is terminated as well as recorded.
EGLBoolean EGLAPIENTRY counted_terminate(EGLDisplay display) {
  ++script.terminate_calls;
  return egl::testing::table_swap_t::real_egl().eglTerminate(display);
}

// Forwards after counting, so a context made by the real library in a failing case does not
// outlive that case.
EGLBoolean EGLAPIENTRY counted_destroy_context(EGLDisplay display, EGLContext context) {
  ++script.destroy_context_calls;
  return egl::testing::table_swap_t::real_egl().eglDestroyContext(display, context);
}

// Stands in for glGetString once make_context has resolved its table through
// scripted_proc_address. Names other than GL_VERSION get the real answer, so the version text is
// the one thing that differs from a normal run.
const GLubyte *APIENTRY scripted_gl_string(GLenum name) {
  if (name == GL_VERSION) {
    return reinterpret_cast<const GLubyte *>(script.gl_version);
  }
  // Looked up from the real EGL table, because the glGetString that make_context resolved is this
  // function.
  const auto real = reinterpret_cast<PFNGLGETSTRINGPROC>(
    egl::testing::table_swap_t::real_egl().eglGetProcAddress("glGetString"));
  return real(name);
}

// The way to script a GL entry that make_context itself calls: the GL table is refilled on each
// make_context, so a pointer put into egl::gl beforehand would be overwritten.
__eglMustCastToProperFunctionPointerType EGLAPIENTRY scripted_proc_address(const char *name) {
  if (std::strcmp(name, "glGetString") == 0) {
    return reinterpret_cast<__eglMustCastToProperFunctionPointerType>(&scripted_gl_string);
  }
  return egl::testing::table_swap_t::real_egl().eglGetProcAddress(name);
}

class egl_display_test : public ::testing::Test {
protected:
  void SetUp() override {
    // The script is global, so counts and strings of an earlier test would otherwise carry over
    // into this one.
    script = {};
    std::optional<egl::testing::gl_env_t> probe;  // Mesa with llvmpipe, or a skip
    VT_REQUIRE_GL(probe);
  }
};

TEST_F(egl_display_test, an_unknown_native_kind_is_refused_before_any_egl_call) {
  egl::testing::table_swap_t swap;
  egl::egl_table.eglGetPlatformDisplay = &surfaceless_instead;
  int native = 0;
  vt::test::log_capture_t log;
  // Kinds 0 to 2 are the ones opened in the next test, so 3 is the first index past them.
  EXPECT_EQ(egl::make_display({3, &native}), nullptr);
  EXPECT_EQ(lines_at(log, error_level), std::vector<std::string>{"egl::make_display(): Index [3] not implemented"});
  EXPECT_EQ(script.platform_display_calls, 0);
}

TEST_F(egl_display_test, each_native_kind_opens_its_platform_and_needs_every_extension) {
  constexpr const char *all = "EGL_KHR_create_context EGL_KHR_surfaceless_context EGL_EXT_image_dma_buf_import "
                              "EGL_EXT_image_dma_buf_import_modifiers";
  // Each row gives a native kind, the platform it must ask for, the extension list to report and
  // the one extension the error must name. The last row reports none of them and still expects a
  // single error line, so the check stops at the first missing extension.
  const struct {
    std::uint8_t index;
    EGLenum platform;
    const char *extensions;
    const char *missing;  // null: the display is made
  } cases[] = {
    {0, 0x31D7, all, nullptr},
    {1, 0x31D8, all, nullptr},
    {2, 0x31D5, all, nullptr},
    // A substring search: the modifiers extension's name holds the plain one's.
    {0, 0x31D7, "EGL_KHR_create_context EGL_KHR_surfaceless_context EGL_EXT_image_dma_buf_import_modifiers", nullptr},
    {0, 0x31D7, "EGL_KHR_surfaceless_context EGL_EXT_image_dma_buf_import_modifiers", "EGL_KHR_create_context"},
    {0, 0x31D7, "EGL_KHR_create_context EGL_EXT_image_dma_buf_import_modifiers", "EGL_KHR_surfaceless_context"},
    {0, 0x31D7, "EGL_KHR_create_context EGL_KHR_surfaceless_context EGL_EXT_image_dma_buf_import",
     "EGL_EXT_image_dma_buf_import_modifiers"},
    {1, 0x31D8, "", "EGL_KHR_create_context"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.extensions);
    script = {};
    script.extensions = c.extensions;
    // Declared inside the loop so that each row starts from the real entries and installs its own
    // replacements.
    egl::testing::table_swap_t swap;
    egl::egl_table.eglGetPlatformDisplay = &surfaceless_instead;
    egl::egl_table.eglQueryString = &scripted_query;
    egl::egl_table.eglTerminate = &counted_terminate;
    int native = 0;
    vt::test::log_capture_t log;
    {
      auto display = egl::make_display({c.index, &native});
      EXPECT_EQ(script.platform, c.platform);
      EXPECT_EQ(script.native, &native);
      if (c.missing) {
        EXPECT_EQ(display, nullptr);
        EXPECT_EQ(lines_at(log, error_level),
                  std::vector<std::string>{std::string("Missing extension: [") + c.missing + "]"});
        // Read while the returned pointer is null, so the one terminate call was made inside
        // make_display, on the path that refuses the display.
        EXPECT_EQ(script.terminate_calls, 1);
      } else {
        EXPECT_NE(display, nullptr);
        EXPECT_TRUE(lines_at(log, error_level).empty());
      }
    }
    // These two lines are expected in the refused rows too, so the driver is logged before the
    // extensions are checked and a refusal can be traced to a driver.
    const auto debug = lines_at(log, debug_level);
    ASSERT_GE(debug.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the version text open.
    EXPECT_EQ(debug[0].rfind("EGL: [Mesa Project]: version [1.5", 0), 0u) << debug[0];
    EXPECT_EQ(debug[1].rfind("API's supported: [OpenGL", 0), 0u) << debug[1];
  }
}

TEST_F(egl_display_test, open_and_initialize_failures_name_the_egl_error) {
  egl::testing::table_swap_t swap;
  egl::egl_table.eglGetError = &scripted_error;
  egl::egl_table.eglTerminate = &counted_terminate;
  // eglGetPlatformDisplay that reports an error (and gives a display anyway).
  egl::egl_table.eglGetPlatformDisplay = [](EGLenum platform, void *native, const EGLAttrib *attributes) {
    // A real display is opened first, so that the terminate call that follows the error has
    // something valid to release.
    EGLDisplay display = surfaceless_instead(platform, native, attributes);
    script.pending_error = EGL_BAD_PARAMETER;
    return display;
  };
  int native = 0;
  {
    vt::test::log_capture_t log;
    EXPECT_EQ(egl::make_display({0, &native}), nullptr);
    EXPECT_EQ(lines_at(log, error_level), std::vector<std::string>{"Couldn't open EGL display: [0000300C]"});
    EXPECT_EQ(script.terminate_calls, 1);  // what was returned is released
  }
  // Clears the count of the first half; without this the terminate check below would see 2 instead
  // of 1.
  script = {};
  egl::egl_table.eglGetPlatformDisplay = &surfaceless_instead;
  // Fails without touching the display. It was opened but not initialized, and one terminate call
  // is still expected for it.
  egl::egl_table.eglInitialize = [](EGLDisplay, EGLint *, EGLint *) -> EGLBoolean {
    script.pending_error = EGL_NOT_INITIALIZED;
    return EGL_FALSE;
  };
  {
    vt::test::log_capture_t log;
    EXPECT_EQ(egl::make_display({0, &native}), nullptr);
    EXPECT_EQ(lines_at(log, error_level), std::vector<std::string>{"Couldn't initialize EGL display: [00003001]"});
    EXPECT_EQ(script.terminate_calls, 1);
  }
}

// Mesa's X11 platform under Xvfb renders with llvmpipe but imports no DMA-BUF:
// the host's own entry refuses it.
TEST_F(egl_display_test, production_display_on_xvfb_lacks_dmabuf_import) {
  std::string why;
  auto server = vt::test::x_server_t::xvfb("640x480", {}, why);
  if (!server) {
    // A missing X server fails the test where the services are required and skips it elsewhere.
    if (vt::test::services_required()) {
      FAIL() << why;
    }
    GTEST_SKIP() << why;
  }
  Display *x = XOpenDisplay(server->display().c_str());
  ASSERT_NE(x, nullptr);
  {
    vt::test::log_capture_t log;
    EXPECT_EQ(egl::make_display(egl::native_display(x)), nullptr);
    // The modifiers extension's name contains this one and the search is by substring, so this
    // error also means that the modifiers extension is absent.
    EXPECT_EQ(lines_at(log, error_level),
              std::vector<std::string>{"Missing extension: [EGL_EXT_image_dma_buf_import]"});
  }
  // Closed last, after make_display has finished with the connection; it returned null, so no EGL
  // display is left that refers to it.
  XCloseDisplay(x);
}

using gl_context_test = egl_display_test;

TEST_F(gl_context_test, surfaceless_context_logs_the_renderer_and_reports_gl_errors) {
  vt::test::log_capture_t log;
  auto display = egl::make_display_without_dmabuf_for_test(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY);
  ASSERT_NE(display, nullptr);
  auto context = egl::make_context(display.get());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->display(), display.get());

  std::vector<std::string> gl_lines;
  // The EGL lines of make_display are at debug level too, so the lines of make_context are picked
  // out by their prefix.
  for (const auto &line : lines_at(log, debug_level)) {
    if (line.rfind("GL: ", 0) == 0) {
      gl_lines.push_back(line);
    }
  }
  ASSERT_EQ(gl_lines.size(), 4u);
  EXPECT_EQ(gl_lines[0], "GL: vendor: Mesa/X.org");
  EXPECT_EQ(gl_lines[1].rfind("GL: renderer: llvmpipe", 0), 0u) << gl_lines[1];
  EXPECT_EQ(gl_lines[2].rfind("GL: version: 4.5", 0), 0u) << gl_lines[2];
  EXPECT_EQ(gl_lines[3].rfind("GL: shader: 4.", 0), 0u) << gl_lines[3];
  EXPECT_TRUE(lines_at(log, error_level).empty());

  // Client pixels are read byte by byte.
  GLint alignment = 0;
  egl::gl.glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  // GL starts with an alignment of 4, so 1 shows that make_context changed it. With 4, a row of 5
  // one-byte pixels would be read as 8 bytes and later rows would be skewed.
  EXPECT_EQ(alignment, 1);

  egl::check_gl_errors("quiet");
  egl::gl.glBindTexture(0x1234, 0);  // not a texture target: GL_INVALID_ENUM
  egl::check_gl_errors("tag");
  egl::check_gl_errors("drained");
  // One line for three calls: "quiet" finds no error, "tag" reports the bad target and clears it,
  // and "drained" finds nothing left.
  EXPECT_EQ(lines_at(log, error_level), std::vector<std::string>{"GL: tag: [00000500]"});
}

TEST_F(gl_context_test, check_gl_errors_drains_in_the_order_gl_reports) {
  std::optional<egl::testing::gl_env_t> env;
  VT_REQUIRE_GL(env);
  egl::testing::table_swap_t swap;
  // Static so that the lambda below can use it without a capture; a lambda with captures does not
  // convert to the function pointer in the table. It outlives the test, hence the fresh assignment
  // on the next line.
  static std::vector<GLenum> pending;
  pending = {GL_INVALID_VALUE, GL_OUT_OF_MEMORY, GL_INVALID_FRAMEBUFFER_OPERATION};
  egl::gl.glGetError = []() -> GLenum {
    if (pending.empty()) {
      return GL_NO_ERROR;
    }
    const GLenum err = pending.front();
    // Each read removes one error, so the queue ends in GL_NO_ERROR. A front that stayed would
    // keep check_gl_errors looping.
    pending.erase(pending.begin());
    return err;
  };
  vt::test::log_capture_t log;
  egl::check_gl_errors("x.cc:7");
  EXPECT_EQ(lines_at(log, error_level),
            (std::vector<std::string>{"GL: x.cc:7: [00000501]", "GL: x.cc:7: [00000505]", "GL: x.cc:7: [00000506]"}));
  EXPECT_TRUE(pending.empty());
}

TEST_F(gl_context_test, each_failing_step_is_named_and_leaves_nothing_behind) {
  auto display = egl::make_display_without_dmabuf_for_test(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY);
  ASSERT_NE(display, nullptr);
  using setup_fn = void (*)();
  // One row for each step of make_context that can fail, in setup, with the exact error line and
  // the number of contexts to be destroyed. That number is 0 while no context exists and 1 once
  // eglCreateContext has returned one.
  const struct {
    const char *name;
    setup_fn setup;
    std::string error;
    int destroyed;  // contexts destroyed on the way out
  } cases[] = {
    {"config", [] {
       egl::egl_table.eglChooseConfig = [](EGLDisplay, const EGLint *, EGLConfig *, EGLint, EGLint *) -> EGLBoolean {
         script.pending_error = EGL_BAD_ATTRIBUTE;
         return EGL_FALSE;
       };
     }, "Couldn't set config attributes: [00003004]", 0},
    {"bind", [] {
       egl::egl_table.eglBindAPI = [](EGLenum) -> EGLBoolean {
         script.pending_error = EGL_BAD_PARAMETER;
         return EGL_FALSE;
       };
     }, "Couldn't bind API: [0000300C]", 0},
    {"create", [] {
       egl::egl_table.eglCreateContext = [](EGLDisplay, EGLConfig, EGLContext, const EGLint *) -> EGLContext {
         script.pending_error = EGL_BAD_MATCH;
         return EGL_NO_CONTEXT;
       };
     }, "Couldn't create EGL context: [00003009]", 0},
    {"create with a context", [] {
       // An error reported beside a context: the context is released.
       egl::egl_table.eglCreateContext = [](EGLDisplay d, EGLConfig c, EGLContext s, const EGLint *a) -> EGLContext {
         EGLContext ctx = egl::testing::table_swap_t::real_egl().eglCreateContext(d, c, s, a);
         script.pending_error = EGL_BAD_CONFIG;
         return ctx;
       };
     }, "Couldn't create EGL context: [00003005]", 1},
    {"make current", [] {
       // Refuses to bind a context but lets an unbind through, so cleanup that releases the
       // current context still works. No error code is scripted, as the expected message carries
       // none.
       egl::egl_table.eglMakeCurrent = [](EGLDisplay d, EGLSurface r, EGLSurface w, EGLContext c) -> EGLBoolean {
         if (c != EGL_NO_CONTEXT) {
           return EGL_FALSE;
         }
         return egl::testing::table_swap_t::real_egl().eglMakeCurrent(d, r, w, c);
       };
     }, "Couldn't make current display", 1},
    {"no version", [] {
       // A null version string, as glGetString gives when it fails.
       script.gl_version = nullptr;
       egl::egl_table.eglGetProcAddress = &scripted_proc_address;
     }, "Couldn't load OpenGL library", 1},
    {"no number", [] {
       // An accepted prefix with no digits after it, so there is no version to parse.
       script.gl_version = "OpenGL ES Mesa";
       egl::egl_table.eglGetProcAddress = &scripted_proc_address;
     }, "Couldn't load OpenGL library", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    script = {};
    // The order matters: script is cleared before setup because setup may write to it, and the
    // swap exists before setup so that the entries a row replaces do not leak into the next row.
    egl::testing::table_swap_t swap;
    egl::egl_table.eglGetError = &scripted_error;
    egl::egl_table.eglDestroyContext = &counted_destroy_context;
    c.setup();
    vt::test::log_capture_t log;
    EXPECT_FALSE(egl::make_context(display.get()));
    // Compares the whole list, so a second error line from a later step or from cleanup would fail
    // the row too.
    EXPECT_EQ(lines_at(log, error_level), std::vector<std::string>{c.error});
    EXPECT_EQ(script.destroy_context_calls, c.destroyed);
  }
}

TEST_F(gl_context_test, version_texts_of_desktop_and_es_drivers) {
  auto display = egl::make_display_without_dmabuf_for_test(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY);
  ASSERT_NE(display, nullptr);
  // A text loads when major.minor stands at its start or after one of the three OpenGL ES
  // prefixes. "OpenGL 4.5" has another prefix, "4" has no minor number and the empty text has
  // neither, so those three are refused.
  const struct {
    const char *version;
    bool loads;
  } cases[] = {
    {"4.5 (Compatibility Profile) Mesa 22.3.6", true},
    {"OpenGL ES 3.2 Mesa 22.3.6", true},
    {"OpenGL ES-CM 1.1 Mesa", true},
    {"OpenGL ES-CL 1.1", true},
    {"3.0", true},
    {"OpenGL 4.5", false},
    {"4", false},
    {"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version);
    script = {};
    script.gl_version = c.version;
    egl::testing::table_swap_t swap;
    egl::egl_table.eglGetProcAddress = &scripted_proc_address;
    EXPECT_EQ(egl::make_context(display.get()).has_value(), c.loads);
  }
}

// Mesa's surfaceless platform has no config at all: the context is made
// without one, whatever eglChooseConfig left in its output.
TEST_F(gl_context_test, no_matching_config_means_no_config) {
  auto display = egl::make_display_without_dmabuf_for_test(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY);
  ASSERT_NE(display, nullptr);
  // The first round leaves the output config untouched, the second writes a bogus handle into it.
  // Both report success with a count of 0, so the count must decide, not the handle.
  for (bool scribble : {false, true}) {
    script = {};
    egl::testing::table_swap_t swap;
    static bool write_garbage;
    write_garbage = scribble;
    egl::egl_table.eglChooseConfig = [](EGLDisplay, const EGLint *, EGLConfig *configs, EGLint, EGLint *count) {
      if (write_garbage) {
        *configs = reinterpret_cast<EGLConfig>(0xdead);
      }
      *count = 0;
      return EGLBoolean{EGL_TRUE};
    };
    egl::egl_table.eglCreateContext = [](EGLDisplay d, EGLConfig c, EGLContext s, const EGLint *a) {
      // Noted before the real call, so the handle is on record even if Mesa refuses it.
      script.config_seen = c;
      return egl::testing::table_swap_t::real_egl().eglCreateContext(d, c, s, a);
    };
    EXPECT_TRUE(egl::make_context(display.get()));
    EXPECT_EQ(script.config_seen, EGL_NO_CONFIG_KHR);
  }
}

} // namespace
