// Run-time library loading on the system's own libraries, and the GBM loader.
#include "src/platform/linux/runtime/avahi_libraries.h"
#include "src/platform/linux/runtime/egl_table.h"
#include "src/platform/linux/runtime/gpu_libraries.h"
#include "src/platform/linux/runtime/loader.h"
#include "src/testing/log_capture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// Keeps the messages logged at exactly this severity, in the order of the capture's entries.
std::vector<std::string> lines_at(const vt::test::log_capture_t &log, int severity) {
  std::vector<std::string> out;
  for (const auto &e : log.entries()) {
    if (e.severity == severity) {
      out.push_back(e.message);
    }
  }
  return out;
}

// The severity at which the tests expect the loader's error lines.
constexpr int error_level = 4;

TEST(load_library, first_name_that_opens_wins) {
  // dlopen gives the same handle for a library that is already open, so the loader's result can be
  // compared with this one.
  void *libm = dlopen("libm.so.6", RTLD_LAZY);
  ASSERT_NE(libm, nullptr);
  const struct {
    std::vector<const char *> names;
    void *handle;
    std::vector<std::string> errors;
  } cases[] = {
    {{"libvt-missing-a.so.9", "libm.so.6"}, libm, {}},
    {{"libm.so.6", "libvt-missing-a.so.9"}, libm, {}},
    {{"libvt-missing-a.so.9", "libvt-missing-b.so"}, nullptr,
     {"Couldn't find any of the following libraries: [libvt-missing-a.so.9, libvt-missing-b.so]"}},
    {{}, nullptr, {"Couldn't find any of the following libraries: []"}},
  };
  // The first case shows that a failed name followed by one that opens leaves no error line; the
  // last, an empty list, opens nothing and logs empty brackets.
  for (const auto &c : cases) {
    vt::test::log_capture_t log;
    EXPECT_EQ(platf::load_library(c.names), c.handle) << c.names.size();
    EXPECT_EQ(lines_at(log, error_level), c.errors);
  }
  // Gives back only the test's own reference; those taken by load_library stay.
  dlclose(libm);
}

TEST(load_functions, strict_reports_every_missing_symbol_and_writes_every_slot) {
  void *libm = platf::load_library({"libm.so.6"});
  ASSERT_NE(libm, nullptr);
  for (bool strict : {true, false}) {
    double (*cos_fn)(double) = nullptr;
    void *a = &a, *b = &b;  // not null: the loader must overwrite them
    vt::test::log_capture_t log;
    // a and b are untyped pointers already, so their slots are written as plain pairs, while
    // cos_fn needs function_slot for the cast.
    const int rc = platf::load_functions(
      libm, {platf::function_slot(cos_fn, "cos"), {&a, "vt_missing_a"}, {&b, "vt_missing_b"}}, strict);
    ASSERT_NE(cos_fn, nullptr);
    // Calling it proves that the slot holds the real cos, not just some address.
    EXPECT_EQ(cos_fn(0.0), 1.0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    if (strict) {
      EXPECT_EQ(rc, -1);
      // Two lines in slot order: the first missing symbol does not stop the lookup.
      EXPECT_EQ(lines_at(log, error_level),
                (std::vector<std::string>{"Couldn't find function: vt_missing_a", "Couldn't find function: vt_missing_b"}));
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(log.entries().empty());
    }
  }
}

TEST(load_gbm, resolves_both_entry_points_once) {
  // RTLD_NOLOAD succeeds only when the library is already in the process; the second dlopen then
  // tries to load it. Both failing means that the machine lacks it under this name.
  if (!dlopen("libgbm.so.1", RTLD_LAZY | RTLD_NOLOAD) && !dlopen("libgbm.so.1", RTLD_LAZY)) {
    EXPECT_EQ(egl::load_gbm(), -1);
    EXPECT_EQ(egl::gbm_create_device, nullptr);
    GTEST_SKIP() << "no libgbm.so.1 on this machine";
  }
  ASSERT_EQ(egl::load_gbm(), 0);
  EXPECT_NE(egl::gbm_create_device, nullptr);
  EXPECT_NE(egl::gbm_device_destroy, nullptr);
  // A later call finds everything in place and logs nothing.
  vt::test::log_capture_t log;
  // The loaded flag answers this call before any library or symbol is looked up.
  EXPECT_EQ(egl::load_gbm(), 0);
  EXPECT_TRUE(log.entries().empty());
}

TEST(load_egl, fills_the_whole_table_once) {
  if (!dlopen("libEGL.so.1", RTLD_LAZY | RTLD_NOLOAD) && !dlopen("libEGL.so.1", RTLD_LAZY)) {
    EXPECT_FALSE(egl::load_egl());
    EXPECT_EQ(egl::egl_table.eglGetPlatformDisplay, nullptr);
    GTEST_SKIP() << "no libEGL.so.1 on this machine";
  }
  ASSERT_TRUE(egl::load_egl());
// Expands to one expectation for each entry of the list, so an entry added to VT_EGL_FUNCTIONS is
// checked without a change here.
#define VT_EXPECT_ENTRY(type, name) EXPECT_NE(egl::egl_table.name, nullptr) << #name;
  VT_EGL_FUNCTIONS(VT_EXPECT_ENTRY)
#undef VT_EXPECT_ENTRY
  // A later call keeps what is there (a test's fakes included) and logs nothing.
  const auto saved = egl::egl_table.eglGetError;
  // The null serves as a marker: a second load that filled the table again would overwrite it.
  egl::egl_table.eglGetError = nullptr;
  vt::test::log_capture_t log;
  EXPECT_TRUE(egl::load_egl());
  EXPECT_EQ(egl::egl_table.eglGetError, nullptr);
  EXPECT_TRUE(log.entries().empty());
  // The table is shared by the whole process, so the real entry goes back for whatever runs next.
  egl::egl_table.eglGetError = saved;
}

} // namespace

// The Avahi libraries are test dependencies here (avahi-daemon pulls them in);
// the host itself runs without them (tests/py/test_lan_mdns.py).
TEST(avahi_libraries, both_tables_fill_once_and_stay_filled) {
  if (!dlopen("libavahi-client.so.3", RTLD_LAZY | RTLD_NOLOAD) && !dlopen("libavahi-client.so.3", RTLD_LAZY)) {
    GTEST_SKIP() << "libavahi-client.so.3 is not installed";
  }
  ASSERT_EQ(avahi::init_client(), 0);
  // The first three pointers come from the common library, the last three from the client library.
  // The cast lets different function types share one list.
  for (const void *fn : {reinterpret_cast<const void *>(avahi::avahi_simple_poll_new),
                         reinterpret_cast<const void *>(avahi::avahi_strerror),
                         reinterpret_cast<const void *>(avahi::avahi_alternative_service_name),
                         reinterpret_cast<const void *>(avahi::avahi_client_new),
                         reinterpret_cast<const void *>(avahi::avahi_entry_group_add_service),
                         reinterpret_cast<const void *>(avahi::avahi_client_errno)}) {
    EXPECT_NE(fn, nullptr);
  }
  // Both calls now return on their loaded flags, init_client after passing through init_common
  // again.
  EXPECT_EQ(avahi::init_common(), 0);
  EXPECT_EQ(avahi::init_client(), 0);
  // What the host renames a taken name to.
  char *next = avahi::avahi_alternative_service_name("Twin-Host");
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next, "Twin-Host #2");
  // The new name was allocated by Avahi, so it goes back through Avahi's own free function.
  avahi::avahi_free(next);
}
