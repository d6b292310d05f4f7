// DMA-BUF descriptors, imports and render targets. llvmpipe imports no
// DMA-BUF, so the import paths run through the EGL table: a scripted
// eglCreateImage that fails on request and otherwise makes a real EGLImage of
// a GL texture, which the code under test then binds and draws into for real.
#include "src/platform/linux/graphics/egl.h"
#include "src/platform/linux/graphics/testing/egl_seam.h"
#include "src/platform/linux/graphics/testing/gl_test_env.h"
#include "src/testing/log_capture.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using egl::testing::error_level;
using egl::testing::lines_at;
using egl::testing::warning_level;

// Follows a GPU image from its plane descriptors to its release: the attribute list built for
// eglCreateImage, the import and its retry, the textures of targets, and the closing of file
// descriptors. The first two tests work on plain data; the others share a fixture that makes a GL
// context per test and keeps the textures behind its EGLImages. In the import tests an
// image_calls_t stands in the EGL table while it is in scope. Its script has to be set before the
// import runs, and its records are afterwards compared with what the result holds and what was
// destroyed.
bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// Returns plain ints, so nothing closes them until a test hands them to an owner. They are real
// descriptors, which lets is_open observe the moment of closing.
std::array<int, 4> open_four() {
  std::array<int, 4> fds{};
  for (int &fd : fds) {
    fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  return fds;
}

TEST(make_attributes, lists_present_planes_with_their_own_numbers) {
  egl::dmabuf_descriptor_t d;
  d.width = 1920;
  d.height = 1080;
  d.fourcc = 0x34325258;  // XR24
  // A descriptor of -1 marks an absent plane. The hole at plane 1 checks that plane 2 keeps its
  // own keys (0x3278 onwards) instead of moving up into those of plane 1.
  d.fds = {10, -1, 12, -1};
  d.pitches = {7680, 0, 3840, 0};
  d.offsets = {0, 0, 4096, 0};
  d.modifier = 0x0100000000000002;
  const std::vector<EGLAttrib> head{0x3057, 1920, 0x3056, 1080, 0x3271, 0x34325258};
  // Copies the head on each call, so one expected list never leaks into the next, and closes it
  // with 0x3038, the EGL_NONE terminator.
  auto with = [&](std::vector<EGLAttrib> tail) {
    auto list = head;
    list.insert(list.end(), tail.begin(), tail.end());
    list.push_back(0x3038);
    return list;
  };
  // Each plane gives five pairs: descriptor, offset, pitch, then the modifier's low and high 32
  // bits. Here 0x0100000000000002 splits into 2 and 0x01000000, repeated for both planes present.
  EXPECT_EQ(egl::make_attributes(d), with({0x3272, 10, 0x3273, 0, 0x3274, 7680, 0x3443, 2, 0x3444, 0x01000000,  //
                                           0x3278, 12, 0x3279, 4096, 0x327A, 3840, 0x3447, 2, 0x3448, 0x01000000}));

  // The invalid modifier has to leave out the two modifier pairs altogether, leaving three pairs
  // per plane.
  d.modifier = egl::drm_format_mod_invalid;
  EXPECT_EQ(egl::make_attributes(d),
            with({0x3272, 10, 0x3273, 0, 0x3274, 7680, 0x3278, 12, 0x3279, 4096, 0x327A, 3840}));

  d.fds = {1, 2, 3, 4};
  d.pitches = {11, 21, 31, 41};
  d.offsets = {12, 22, 32, 42};
  // The high half has its top bit set and must come out as 0xFFFFFFFF, not sign-extended to -1 in
  // the signed EGLAttrib. With four planes present, the list also shows that plane 3's keys start
  // at 0x3440 and do not run on from plane 2's.
  d.modifier = 0xFFFFFFFF00000001;
  EXPECT_EQ(egl::make_attributes(d),
            with({0x3272, 1, 0x3273, 12, 0x3274, 11, 0x3443, 1, 0x3444, 0xFFFFFFFF,  //
                  0x3275, 2, 0x3276, 22, 0x3277, 21, 0x3445, 1, 0x3446, 0xFFFFFFFF,  //
                  0x3278, 3, 0x3279, 32, 0x327A, 31, 0x3447, 1, 0x3448, 0xFFFFFFFF,  //
                  0x3440, 4, 0x3441, 42, 0x3442, 41, 0x3449, 1, 0x344A, 0xFFFFFFFF}));

  // Without planes the modifier is dropped too, as it only appears within a plane's group.
  d.fds = {-1, -1, -1, -1};
  EXPECT_EQ(egl::make_attributes(d), with({}));
}

TEST(img_descriptor, reset_and_release_close_the_surface_descriptors) {
  const auto fds = open_four();
  {
    auto img = std::make_shared<egl::img_descriptor_t>();
    img->surface.fds = {fds[0], fds[1], -1, -1};
    img->reset();
    // The slots must read -1 after the reset; otherwise the destructor would close the same
    // numbers again, which may by then belong to another file.
    EXPECT_EQ(img->surface.fds, (std::array<int, 4>{-1, -1, -1, -1}));
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_FALSE(is_open(fds[1]));
    // The second pair goes into the object already reset and is left for the destructor, which
    // runs when the only shared_ptr leaves this scope.
    img->surface.fds = {-1, -1, fds[2], fds[3]};
  }
  EXPECT_FALSE(is_open(fds[2]));
  EXPECT_FALSE(is_open(fds[3]));
}

class gl_images_test : public ::testing::Test {
protected:
  // A skip or fatal failure here keeps the test body from running, so the bodies use env_ without
  // checking it.
  void SetUp() override { VT_REQUIRE_GL(env_); }

  // A real EGLImage backed by a new texture of one colour.
  EGLImage image_of_color(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    egl::testing::bgra_picture_t picture{4, 4};
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        picture.set(x, y, r, g, b, a);
      }
    }
    // The texture is stored before the image is made from it, so that it outlives this call and
    // can be read back later.
    backing_.push_back(egl::testing::texture_of(picture));
    const EGLAttrib none[] = {EGL_NONE};
    const auto name = static_cast<std::uintptr_t>(backing_.back()[0]);
    // Goes to the saved entry, because the one in the table may be the fake, which would call
    // make_image and land here again without end. The saved table is filled by constructing a
    // table_swap_t, so one has to exist before this is called.
    EGLImage image = egl::testing::table_swap_t::real_egl().eglCreateImage(
      env_->display.get(), env_->context->context(), EGL_GL_TEXTURE_2D, reinterpret_cast<EGLClientBuffer>(name), none);
    EXPECT_NE(image, EGL_NO_IMAGE);
    return image;
  }

  // Declared before backing_, so it is destroyed after it: the textures are deleted while their
  // context still exists.
  std::optional<egl::testing::gl_env_t> env_;
  std::vector<egl::gl_textures_t> backing_;  // the textures behind the images made
};

TEST_F(gl_images_test, framebuffers_refuse_more_textures_than_they_have) {
  auto textures = egl::gl_textures_t::make(2);
  auto framebuffers = egl::gl_framebuffers_t::make(1);
  vt::test::log_capture_t log;
  framebuffers.bind(std::span<const GLuint>(textures.begin(), textures.end()));
  EXPECT_EQ(lines_at(log, warning_level), std::vector<std::string>{"To many elements to bind"});
  // Starts at a value no binding has, so a query that writes nothing cannot pass for 0.
  GLint bound = -1;
  egl::gl.glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);  // nothing was touched
}

TEST_F(gl_images_test, fresh_targets_hold_black_in_planes_of_the_format) {
  const struct {
    int pix_fmt;
    GLint y_format, uv_format;
    bool wide;
  } cases[] = {
    {AV_PIX_FMT_NV12, GL_R8, GL_RG8, false},
    {AV_PIX_FMT_P010, GL_R16, GL_RG16, true},
    {AV_PIX_FMT_P016, GL_R16, GL_RG16, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pix_fmt);
    auto target = egl::create_target(64, 36, c.pix_fmt);
    ASSERT_TRUE(target);
    // A target made here wraps no outside memory, so it holds neither descriptors nor an EGLImage.
    EXPECT_EQ(target->fds.get(), (std::array<int, 4>{-1, -1, -1, -1}));
    EXPECT_EQ(target->y_image.get(), EGL_NO_IMAGE);
    const GLuint y = target->textures[0];
    const GLuint uv = target->textures[1];
    EXPECT_EQ(egl::testing::texture_parameter(y, GL_TEXTURE_INTERNAL_FORMAT), c.y_format);
    EXPECT_EQ(egl::testing::texture_parameter(uv, GL_TEXTURE_INTERNAL_FORMAT), c.uv_format);
    EXPECT_EQ(egl::testing::texture_parameter(y, GL_TEXTURE_WIDTH), 64);
    EXPECT_EQ(egl::testing::texture_parameter(y, GL_TEXTURE_HEIGHT), 36);
    // Chroma is halved both ways: 64x36 luma gives 32x18.
    EXPECT_EQ(egl::testing::texture_parameter(uv, GL_TEXTURE_WIDTH), 32);
    EXPECT_EQ(egl::testing::texture_parameter(uv, GL_TEXTURE_HEIGHT), 18);

    const auto luma = egl::testing::read_texture(y, 1, c.wide);
    EXPECT_TRUE(std::all_of(luma.begin(), luma.end(), [](auto v) { return v == 0; }));
    // 0.5 as the nearest value of the plane's depth.
    const int half = c.wide ? 32768 : 128;
    // 0.5 falls between two steps (127.5 of 255, 32767.5 of 65535), so rounding either way is
    // accepted.
    const auto chroma = egl::testing::read_texture(uv, 2, c.wide);
    EXPECT_TRUE(std::all_of(chroma.begin(), chroma.end(), [&](int v) { return std::abs(v - half) <= 1; }))
      << chroma[0];
  }
  egl::check_gl_errors("test");
}

TEST_F(gl_images_test, deeper_or_unknown_target_formats_are_refused) {
  // The casts give the braced list a single type, int; the enum values and plain ints would not
  // deduce together.
  for (int pix_fmt : {static_cast<int>(AV_PIX_FMT_GRAYF32LE), static_cast<int>(AV_PIX_FMT_GBRPF32LE), -1, 100000}) {
    vt::test::log_capture_t log;
    EXPECT_FALSE(egl::create_target(64, 36, pix_fmt));
    EXPECT_EQ(lines_at(log, error_level),
              std::vector<std::string>{"Unsupported target pixel format: " + std::to_string(pix_fmt)});
  }
}

TEST_F(gl_images_test, blank_texture_is_transparent_black_of_the_image_size) {
  egl::testing::bgra_picture_t img{24, 10};
  const auto blank = egl::create_blank_texture(img);
  EXPECT_EQ(blank.image.get(), EGL_NO_IMAGE);
  ASSERT_EQ(blank.textures.size(), 1u);
  EXPECT_EQ(egl::testing::texture_parameter(blank.textures[0], GL_TEXTURE_WIDTH), 24);
  EXPECT_EQ(egl::testing::texture_parameter(blank.textures[0], GL_TEXTURE_HEIGHT), 10);
  const auto pixels = egl::testing::read_texture(blank.textures[0], 4, false);
  EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](auto v) { return v == 0; }));
}

TEST_F(gl_images_test, source_import_retries_without_the_modifier) {
  egl::dmabuf_descriptor_t surface;
  surface.width = 4;
  surface.height = 4;
  surface.fourcc = 0x34325241;  // AR24
  surface.fds = {7, -1, -1, -1};
  surface.pitches = {16, 0, 0, 0};
  surface.modifier = 0x0100000000000002;
  // Differs from surface in the modifier alone, so its attribute list is what the second attempt
  // should ask for.
  auto plain = surface;
  plain.modifier = egl::drm_format_mod_invalid;

  const std::string retried = "DMABUF import failed with modifier (fourcc=0x34325241 modifier=0x0100000000000002 "
                              "egl=0x00003009); retry without modifier succeeded";
  const struct {
    const char *name;
    std::uint64_t modifier;
    // Consumed one per call, and a call past the end succeeds. {EGL_BAD_MATCH} therefore fails the
    // first attempt and lets the retry through, while an empty list succeeds at once.
    std::deque<EGLint> results;
    std::vector<std::vector<EGLAttrib>> lists;  // what eglCreateImage is asked, in order
    std::vector<std::string> warnings, errors;
    bool imported;
  } cases[] = {
    {"first try", surface.modifier, {}, {egl::make_attributes(surface)}, {}, {}, true},
    {"retry", surface.modifier, {EGL_BAD_MATCH}, {egl::make_attributes(surface), egl::make_attributes(plain)},
     {retried}, {}, true},
    // Nothing is remembered: the next import with the modifier tries it again.
    {"retry again", surface.modifier, {EGL_BAD_MATCH},
     {egl::make_attributes(surface), egl::make_attributes(plain)}, {retried}, {}, true},
    {"both fail", surface.modifier, {EGL_BAD_MATCH, EGL_BAD_ALLOC},
     {egl::make_attributes(surface), egl::make_attributes(plain)}, {},
     {"Couldn't import RGB Image (fourcc=0x34325241 modifier=0x0100000000000002 egl=0x00003009 "
      "egl_no_mod=0x00003003)"}, false},
    {"no modifier", egl::drm_format_mod_invalid, {EGL_BAD_ALLOC}, {egl::make_attributes(plain)}, {},
     {"Couldn't import RGB Image (fourcc=0x34325241 egl=0x00003003)"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto d = surface;
    d.modifier = c.modifier;
    // Declared before rgb and so destroyed after it: even on an early exit the image is released
    // through the recording entry.
    egl::testing::image_calls_t images;
    images.results = c.results;
    // Checks the arguments that the recorder does not keep; the attribute list is left out here
    // because it is compared through images.created.
    images.make_image = [&](EGLDisplay display, EGLContext context, EGLenum target, EGLClientBuffer,
                            const EGLAttrib *) {
      EXPECT_EQ(display, env_->display.get());
      EXPECT_EQ(context, EGL_NO_CONTEXT);
      EXPECT_EQ(target, static_cast<EGLenum>(EGL_LINUX_DMA_BUF_EXT));
      return image_of_color(10, 20, 30, 40);
    };
    vt::test::log_capture_t log;
    auto rgb = egl::import_source(env_->display.get(), d);
    EXPECT_EQ(images.created, c.lists);
    EXPECT_EQ(lines_at(log, warning_level), c.warnings);
    EXPECT_EQ(lines_at(log, error_level), c.errors);
    // Has to be fatal, since the lines below dereference rgb when an import was expected.
    ASSERT_EQ(rgb.has_value(), c.imported);
    if (!rgb) {
      continue;
    }
    // One image even after a retry, as a scripted failure adds nothing to made.
    ASSERT_EQ(images.made.size(), 1u);
    EXPECT_EQ(rgb->image.get(), images.made[0]);
    // The texture shows the imported surface (R, G, B, A).
    const auto pixels = egl::testing::read_texture(rgb->textures[0], 4, false);
    EXPECT_EQ(std::vector<std::uint16_t>(pixels.begin(), pixels.begin() + 4),
              (std::vector<std::uint16_t>{10, 20, 30, 40}));
    // Released by hand while the recorder is still there to compare; equal lists mean the image
    // was destroyed exactly once.
    rgb.reset();
    EXPECT_EQ(images.destroyed, images.made);
  }
}

TEST_F(gl_images_test, target_import_takes_the_descriptors_only_when_both_planes_import) {
  egl::dmabuf_descriptor_t y;
  y.width = 8;
  y.height = 8;
  y.fourcc = 0x20203852;  // R8
  y.fds = {3, -1, -1, -1};
  egl::dmabuf_descriptor_t uv = y;
  uv.width = 4;
  uv.height = 4;
  uv.fourcc = 0x38384752;  // GR88

  const struct {
    const char *name;
    std::deque<EGLint> results;
    const char *error;  // null: imported
    // Indices count successful calls, not planes. When Y fails, made[0] is the UV image; when UV
    // fails, it is the Y image; when both fail, there is nothing to destroy.
    std::vector<int> destroyed;  // indices into the images made
  } failures[] = {
    {"Y fails", {EGL_BAD_MATCH, EGL_SUCCESS}, "Couldn't import YUV target (egl_y=0x00003009 egl_uv=0x00003000)", {0}},
    {"UV fails", {EGL_SUCCESS, EGL_BAD_PARAMETER},
     "Couldn't import YUV target (egl_y=0x00003000 egl_uv=0x0000300C)", {0}},
    {"both fail", {EGL_BAD_MATCH, EGL_BAD_ALLOC},
     "Couldn't import YUV target (egl_y=0x00003009 egl_uv=0x00003003)", {}},
  };
  auto fds = open_four();
  // Kept apart because a successful import overwrites fds with -1, and the old numbers are needed
  // later to see whether they were closed.
  const auto original = fds;
  for (const auto &c : failures) {
    SCOPED_TRACE(c.name);
    egl::testing::image_calls_t images;
    images.results = c.results;
    images.make_image = [&](auto...) { return image_of_color(1, 2, 3, 4); };
    vt::test::log_capture_t log;
    EXPECT_FALSE(egl::import_target(env_->display.get(), fds, y, uv));
    // Both planes are attempted even when Y has already failed, which is how the message can
    // report an error code for each.
    EXPECT_EQ(images.created, (std::vector<std::vector<EGLAttrib>>{egl::make_attributes(y), egl::make_attributes(uv)}));
    EXPECT_EQ(lines_at(log, error_level), std::vector<std::string>{c.error});
    std::vector<EGLImage> expected;
    for (int i : c.destroyed) {
      expected.push_back(images.made.at(i));
    }
    // The plane that did import must not outlive the failed target.
    EXPECT_EQ(images.destroyed, expected);
    EXPECT_EQ(fds, original);  // still the caller's
    EXPECT_TRUE(std::all_of(fds.begin(), fds.end(), is_open));
  }

  egl::testing::image_calls_t images;
  // No channel is 0 or near 128, so the clear to either value shows up in the pixels read back.
  images.make_image = [&](auto...) { return image_of_color(200, 100, 50, 25); };
  auto target = egl::import_target(env_->display.get(), fds, y, uv);
  ASSERT_TRUE(target);
  EXPECT_EQ(fds, (std::array<int, 4>{-1, -1, -1, -1}));
  EXPECT_EQ(target->fds.get(), original);
  ASSERT_EQ(images.made.size(), 2u);
  EXPECT_EQ(target->y_image.get(), images.made[0]);
  EXPECT_EQ(target->uv_image.get(), images.made[1]);
  // The planes are the imported surfaces: clearing the target cleared them.
  const auto y_pixels = egl::testing::read_texture(backing_[backing_.size() - 2][0], 4, false);
  // The failed rounds left two textures in backing_, so the planes are found from the end: Y at
  // index 2, UV at index 3.
  const auto uv_pixels = egl::testing::read_texture(backing_.back()[0], 4, false);
  EXPECT_TRUE(std::all_of(y_pixels.begin(), y_pixels.end(), [](int v) { return v == 0; }));
  // The backing texture is RGBA8 and is read with four channels, so alpha too has to hold the
  // cleared 0.5.
  EXPECT_TRUE(std::all_of(uv_pixels.begin(), uv_pixels.end(), [](int v) { return std::abs(v - 128) <= 1; }));

  // Release: the images go while the descriptors are still open, Y first.
  bool open_at_destroy = true;
  images.on_destroy = [&](EGLImage) {
    // Once false it stays false, so a descriptor closed before either of the two destroy calls is
    // caught.
    open_at_destroy = open_at_destroy && std::all_of(original.begin(), original.end(), is_open);
  };
  target.reset();
  // made lists Y before UV, so equality checks the order of release as well as its completeness.
  EXPECT_EQ(images.destroyed, images.made);
  EXPECT_TRUE(open_at_destroy);
  EXPECT_TRUE(std::none_of(original.begin(), original.end(), is_open));
  egl::check_gl_errors("test");
}

} // namespace
