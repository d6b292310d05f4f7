// The OpenGL colour converter: one captured RGB picture into the two planes of
// an NV12 or P010 encoder frame. It copies (and crops) the captured texture
// into its input texture where needed, blends the cursor into it, and renders
// the Y plane and the half-size UV plane into an nv12_target_t (egl.h), scaled
// to fit the frame with its aspect ratio kept and centred between black bars.
//
// The programs come from five installed GLSL files in the data directory's
// "shaders/opengl/": Scene.vert and ConvertY.frag (Y), ConvertUV.vert and
// ConvertUV.frag (UV, with the uniform "width_i" = 1 / picture width), Scene.vert
// and Scene.frag (the cursor); the colour matrix lives in the uniform block
// "ColorMatrix" (color_vec_y, color_vec_u, color_vec_v, range_y, range_uv).
//
// Everything here runs on the thread whose context (egl::make_context) is
// current, and belongs to one encode device.
#pragma once

#include "src/core/utility.h"
#include "src/platform/linux/graphics/egl.h"
#include "src/video/colorspace.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace egl {

// An owned shader object (0: none).
class gl_shader_t {
public:
  gl_shader_t(gl_shader_t &&other) noexcept : name_(std::exchange(other.name_, 0)) {}
  gl_shader_t &operator=(gl_shader_t &&other) noexcept;
  ~gl_shader_t();

  // The compiled shader, or its compile log (possibly empty) when it failed.
  static util::expected_t<gl_shader_t> compile(std::string_view source, GLenum type);
  GLuint name() const { return name_; }

private:
  explicit gl_shader_t(GLuint name) : name_(name) {}
  GLuint name_ = 0;
};

// An owned program object (0: none).
class gl_program_t {
public:
  gl_program_t() = default;
  gl_program_t(gl_program_t &&other) noexcept : name_(std::exchange(other.name_, 0)) {}
  gl_program_t &operator=(gl_program_t &&other) noexcept;
  ~gl_program_t();

  // The linked program, or its link log when it failed. The shaders stay
  // the caller's (they are detached again).
  static util::expected_t<gl_program_t> link(const gl_shader_t &vertex, const gl_shader_t &fragment);
  GLuint name() const { return name_; }

private:
  explicit gl_program_t(GLuint name) : name_(name) {}
  GLuint name_ = 0;
};

// The buffer behind one named uniform block, laid out as the program says.
class gl_uniform_buffer_t {
public:
  // A member's name and its bytes.
  using member_t = std::pair<const char *, std::span<const std::byte>>;

  gl_uniform_buffer_t(gl_uniform_buffer_t &&other) noexcept;
  gl_uniform_buffer_t &operator=(gl_uniform_buffer_t &&other) noexcept;
  ~gl_uniform_buffer_t();

  // The buffer filled with the members, or empty (each missing block or
  // member is logged). `block` must outlive the buffer.
  static std::optional<gl_uniform_buffer_t> make(GLuint program, const char *block,
                                                 const std::vector<member_t> &members);

  // Rewrites the members' bytes (in the order given to make).
  void update(const std::vector<std::span<const std::byte>> &members);
  // Binds the buffer to the program's block of that name.
  void bind(GLuint program) const;

private:
  gl_uniform_buffer_t(const char *block, GLint size, std::vector<GLint> offsets, GLuint buffer)
      : block_(block), size_(size), offsets_(std::move(offsets)), buffer_(buffer) {}
  std::vector<std::byte> image(const std::vector<std::span<const std::byte>> &members) const;

  const char *block_;
  GLint size_;
  std::vector<GLint> offsets_;
  GLuint buffer_;
};

class color_converter_t {
public:
  color_converter_t(color_converter_t &&) noexcept = default;
  color_converter_t &operator=(color_converter_t &&) noexcept = default;
  ~color_converter_t() = default;

  // A converter for an encoder pixel format (an AVPixelFormat): its input
  // texture holds the picture at 8, 10, 12 or 16 bits as the format's depth
  // says; any other depth: "Unsupported pixel format for EGL frame: " N, empty.
  static std::optional<color_converter_t> make_for_format(int in_width, int in_height, int out_width, int out_height,
                                                          int pix_fmt);
  // A converter on two given textures: [0] the input picture (of in_width x
  // in_height, storage already made), [1] the cursor. Empty when a shader does
  // not compile or link or a uniform is missing (each reason logged).
  static std::optional<color_converter_t> make(int in_width, int in_height, int out_width, int out_height,
                                               gl_textures_t &&textures);

  // Loads the matrix and range of the colour space. Starts as Rec. 601, limited.
  void apply_colorspace(const video::colorspace_t &colorspace);

  // Uploads a picture in system memory (B, G, R, A bytes, rows tightly
  // packed, in_width x in_height) as the next picture to convert.
  void load_ram(const platf::img_t &img);

  // Takes an imported picture (texture 0 of an rgb_image_t) as the next one:
  // sampled directly when it has the input size at offset 0 and no cursor,
  // else copied from (offset_x, offset_y), with the image's cursor blended in
  // (its texture is uploaded again only when its serial changed).
  void load_vram(const img_descriptor_t &img, int offset_x, int offset_y, GLuint texture);

  // Renders the loaded picture into the target's two planes: bars Y 0, U and
  // V 0.5 around the scaled picture. Always 0.
  int convert(const gl_framebuffers_t &target);

  // Tests only: the input texture ([0]).
  GLuint input_texture_for_test() const { return textures_[0]; }

private:
  color_converter_t() = default;

  enum program_e { y_program = 0, uv_program = 1, cursor_program = 2 };

  // Members in the order that releases the uniform buffer first, then the
  // programs (cursor, UV, Y), the framebuffer and the textures.
  gl_textures_t textures_;  // [0] the input picture, [1] the cursor image
  gl_framebuffers_t input_framebuffer_;  // texture [0] at colour attachment 0
  std::array<gl_program_t, 3> programs_;
  std::optional<gl_uniform_buffer_t> matrix_buffer_;

  int picture_width_ = 0;  // the scaled picture in the output frame
  int picture_height_ = 0;
  int input_width_ = 0;
  int input_height_ = 0;
  int picture_x_ = 0;  // its offset: the bars
  int picture_y_ = 0;
  GLuint sampled_texture_ = 0;   // what the next convert reads
  std::uint64_t cursor_serial_ = ~std::uint64_t{0};  // of the image in texture [1]
};

// The directory the shaders are read from: the data directory's
// "shaders/opengl/" unless a test pointed it elsewhere (with a trailing "/").
std::string shader_dir();
void set_shader_dir_for_test(std::string dir);

} // namespace egl
